/*
 * Gets a PIN or unlock code for the tool from exactly one source and returns it in a Secret whose
 * bytes are wiped when it is destroyed or moved from. ObtainSecret tries, in order, the named
 * file, the option value (with a warning on stderr), a non-empty environment variable, and then a
 * prompt read without echo. The text it holds is wiped on every path: after the copy into the
 * Secret, and before each UsageError about a mismatch or a wrong length.
 */
#include "secrets.h"

#include <algorithm>
#include <iostream>

#include "data.h"
#include "output.h"
#include "platform.h"
#include "platform/wipe.h"

namespace tessera::tool {
namespace {

// Wipes text that held a secret, with the wipe the compiler may not drop.
void Wipe(std::string& text) {
    ::tessera::platform::Wipe(text.data(), text.size());
    text.clear();
}

// `what` must not be empty. Only a leading 'u' takes "an", so "unlock code" gives "an unlock code"
// and "PIN" gives "a PIN".
std::string Article(const std::string& what) {
    return (what.front() == 'u' ? "an " : "a ") + what;
}

}  // namespace

// Copies the array and then wipes the source, so only the new object keeps the bytes.
Secret::Secret(Secret&& other) noexcept : bytes_(other.bytes_) {
    ::tessera::platform::Wipe(other.bytes_.data(), other.bytes_.size());
}

Secret::~Secret() {
    ::tessera::platform::Wipe(bytes_.data(), bytes_.size());
}

// Copies at most kSecretSize bytes, and shorter text leaves the rest zero. ObtainSecret only
// passes text of exactly that length.
Secret Secret::FromText(const std::string& text) {
    Secret secret;
    std::copy_n(text.begin(), std::min(text.size(), kSecretSize), secret.bytes_.begin());
    return secret;
}

Secret ObtainSecret(const SecretRequest& request) {
    std::string text;
    std::string source;
    if (!request.file.empty()) {
        Bytes data = ReadInput(request.file, request.what + " file");
        text.assign(data.begin(), data.end());
        // Zeroes the read buffer as soon as its bytes are in `text`.
        std::fill(data.begin(), data.end(), 0);
        // One line ending is the file's, not the secret's.
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
            if (!text.empty() && text.back() == '\r') {
                text.pop_back();
            }
        }
        source = "the file " + request.file;
    } else if (request.value_given) {
        std::cerr << "tessera-tool: warning: " << request.option << " shows the " << request.what
                  << " to anyone who can list processes or read the shell history; prefer "
                  << request.option << "-file or " << request.environment << "\n";
        text = request.value;
        source = request.option;
    } else if (auto value = platform::GetEnv(request.environment); value && !value->empty()) {
        text = *value;
        Wipe(*value);
        source = request.environment;
    } else {
        const std::string prompt = "Enter the " + request.what + " (8 characters): ";
        auto first = platform::ReadSecretLine(prompt);
        if (!first) {
            throw UsageError("no " + request.what + " given: use " + request.option +
                             "-file FILE or " + request.environment + ", or run on a terminal");
        }
        text = std::move(*first);
        Wipe(*first);
        source = "the terminal";
        // The second prompt comes only after a first entry of the right length. A wrong length
        // goes straight to the length error below.
        if (request.confirm && text.size() == kSecretSize) {
            auto again = platform::ReadSecretLine("Enter the " + request.what + " again: ");
            // A second read that fails counts as a mismatch.
            const bool same = again && *again == text;
            if (again) {
                Wipe(*again);
            }
            if (!same) {
                Wipe(text);
                throw UsageError("the two entries of the " + request.what + " differ");
            }
        }
    }
    if (text.size() != kSecretSize) {
        const size_t size = text.size();
        Wipe(text);
        throw UsageError(Article(request.what) +
                         " has exactly 8 characters (bytes); the one from " + source + " has " +
                         std::to_string(size));
    }
    Secret secret = Secret::FromText(text);
    Wipe(text);
    return secret;
}

}  // namespace tessera::tool

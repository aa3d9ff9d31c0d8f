/*
 * Supplies the byte-level helpers behind the tool's input and output: hex text, reading and
 * writing files or standard input, PEM armour through the product's Base64 calls, and a small DER
 * reader and writer for RSA public keys. A minimal TLV reader (ReadTlv) underlies DerElementSize,
 * RequireDer, LoadCertificateFile and ParseRsaPublicKey. Its counterparts Element and Integer
 * build the encodings. Large inputs that are to be hashed are either opened as a view capped at
 * kMaxHashedData or, from standard input, streamed through a libgcrypt SHA-1 handle while their
 * size is counted against the same limit.
 */
#include "data.h"

#include <gcrypt.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "Tessera_Results.h"
#include "output.h"
#include "platform.h"
#include "product.h"
#include "tessera/card/crypto.h"

namespace tessera::tool {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool IsBase64Character(char c) {
    // std::strchr also finds the string's terminating null, so '\0' has to be excluded explicitly
    // or it would count as Base64.
    return c != '\0' && std::strchr(kBase64Alphabet, c) != nullptr;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// tag is the single identifier byte, header is the tag plus the length bytes, and length is the
// size of the content that follows the header.
struct Tlv {
    uint8_t tag = 0;
    size_t header = 0;
    size_t length = 0;
};

std::optional<Tlv> ReadTlv(const uint8_t* p, size_t available) {
    if (available < 2) {
        return std::nullopt;
    }
    Tlv tlv;
    tlv.tag = p[0];
    const uint8_t first = p[1];
    // A short-form length is the byte itself; in long form the low seven bits count the length
    // bytes, so 30 82 01 0A gives header 4 and length 266.
    if (first < 0x80) {
        tlv.header = 2;
        tlv.length = first;
    } else {
        const size_t count = first & 0x7F;
        // The indefinite form (0x80) and lengths of more than four bytes are refused, as are
        // length bytes that run past the data.
        if (count == 0 || count > 4 || available < 2 + count) {
            return std::nullopt;
        }
        tlv.header = 2 + count;
        for (size_t i = 0; i < count; ++i) {
            tlv.length = tlv.length << 8 | p[2 + i];
        }
    }
    // The content must fit in what is left; header never exceeds available at this point, so the
    // subtraction cannot wrap.
    if (tlv.length > available - tlv.header) {
        return std::nullopt;
    }
    return tlv;
}

Bytes EncodeLength(size_t length) {
    // The long form writes big-endian digits without leading zeros: 300 becomes 82 01 2C.
    if (length < 0x80) {
        return {static_cast<uint8_t>(length)};
    }
    Bytes digits;
    for (size_t rest = length; rest != 0; rest >>= 8) {
        digits.insert(digits.begin(), static_cast<uint8_t>(rest & 0xFF));
    }
    Bytes out{static_cast<uint8_t>(0x80 | digits.size())};
    out.insert(out.end(), digits.begin(), digits.end());
    return out;
}

Bytes Element(uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    const Bytes length = EncodeLength(content.size());
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Integer(const Bytes& magnitude) {
    // Leading zeros are dropped first, and one 00 is added back only when the top bit would
    // otherwise read as negative.
    Bytes content(
        std::find_if(magnitude.begin(), magnitude.end(), [](uint8_t b) { return b != 0; }),
        magnitude.end());
    // An all-zero or empty magnitude still encodes as 02 01 00.
    if (content.empty() || (content[0] & 0x80) != 0) {
        content.insert(content.begin(), 0x00);
    }
    return Element(0x02, content);
}

// Drops the sign padding that DER integers carry, so moduli and exponents compare by magnitude
// alone.
Bytes StripZeros(const uint8_t* p, size_t n) {
    size_t start = 0;
    while (start < n && p[start] == 0) {
        ++start;
    }
    return Bytes(p + start, p + n);
}

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
std::optional<RsaPublicKey> ParsePkcs1(const uint8_t* p, size_t available) {
    const auto outer = ReadTlv(p, available);
    if (!outer || outer->tag != 0x30) {
        return std::nullopt;
    }
    // Only the first two elements inside the SEQUENCE are read; anything that follows the exponent
    // is not checked.
    const uint8_t* at = p + outer->header;
    size_t left = outer->length;
    const auto modulus = ReadTlv(at, left);
    if (!modulus || modulus->tag != 0x02) {
        return std::nullopt;
    }
    RsaPublicKey key;
    key.modulus = StripZeros(at + modulus->header, modulus->length);
    at += modulus->header + modulus->length;
    left -= modulus->header + modulus->length;
    const auto exponent = ReadTlv(at, left);
    if (!exponent || exponent->tag != 0x02) {
        return std::nullopt;
    }
    key.exponent = StripZeros(at + exponent->header, exponent->length);
    if (key.modulus.empty() || key.exponent.empty()) {
        return std::nullopt;
    }
    return key;
}

// The whole AlgorithmIdentifier SEQUENCE, written as-is by EncodeSubjectPublicKeyInfo;
// ParseRsaPublicKey compares only the OID part starting at offset 2.
const Bytes kRsaAlgorithm = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                             0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};

}  // namespace

std::string ToHex(const Bytes& bytes) {
    // Uppercase digits with no separators: {0x0A, 0xFF} becomes "0AFF".
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

std::optional<Bytes> ParseHex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        // Whitespace and colons are skipped anywhere in the text, so "0a:1B" and "0A 1B" both give
        // {0x0A, 0x1B}.
        if (IsSpace(c) || c == ':') {
            continue;
        }
        int value = -1;
        if (c >= '0' && c <= '9') {
            value = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            value = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            value = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        if (high < 0) {
            high = value;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    // An odd number of digits is rejected; text made only of separators gives an empty result,
    // which callers check for.
    if (high >= 0) {
        return std::nullopt;
    }
    return out;
}

Bytes ReadInput(const std::string& path, const std::string& what) {
    if (path == "-") {
        if (platform::StdinIsTerminal()) {
            std::cerr << "tessera-tool: reading the " << what
                      << " from the terminal; end with Ctrl-D (or give a file)\n";
        }
        // Without noskipws, whitespace bytes would be lost from binary input read with get.
        std::cin >> std::noskipws;
        Bytes data;
        char c = 0;
        while (std::cin.get(c)) {
            data.push_back(static_cast<uint8_t>(c));
        }
        return data;
    }
    std::error_code ec;
    // A folder is checked for first so that it gets its own message instead of an error from
    // opening the stream.
    if (std::filesystem::is_directory(path, ec)) {
        throw UsageError("cannot read " + what + " " + path + ": it is a folder");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw UsageError("cannot read " + what + " " + path + ": " + std::strerror(errno));
    }
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only bad() counts as a failure here, because reaching end-of-file is how the iterator read
    // finishes.
    if (in.bad()) {
        throw UsageError("cannot read " + what + " " + path);
    }
    return data;
}

namespace {

void SayWhenReadingTheTerminal(const std::string& what) {
    if (platform::StdinIsTerminal()) {
        std::cerr << "tessera-tool: reading the " << what
                  << " from the terminal; end with Ctrl-D (or give a file)\n";
    }
}

// `size` 0: not known, only that it is more than the library takes.
UsageError TooLargeToHash(const std::string& what, const std::string& name, uint64_t size) {
    return UsageError(
        "cannot take the " + what + " " + name + ": " +
        (size != 0 ? "it has " + std::to_string(size) + " bytes"
                   : std::string("it has more than ") + std::to_string(kMaxHashedData) + " bytes") +
        ", and the library takes at most " + std::to_string(kMaxHashedData) +
        " bytes (4 GiB - 1) in one call (its SHA-1 digest can be signed with "
        "--digest)");
}

}  // namespace

std::unique_ptr<platform::InputView> OpenHashedInput(const std::string& path,
                                                     const std::string& what) {
    const bool from_stdin = path == "-";
    if (from_stdin) {
        SayWhenReadingTheTerminal(what);
    }
    const std::string name = from_stdin ? "standard input" : path;
    // The limit is passed down, so a file larger than kMaxHashedData is reported as too large and
    // not opened.
    platform::OpenedInput opened = platform::OpenInput(path, kMaxHashedData);
    switch (opened.status) {
        case platform::OpenedInput::Status::kOk:
            return std::move(opened.view);
        case platform::OpenedInput::Status::kTooLarge:
            throw TooLargeToHash(what, name, opened.size);
        case platform::OpenedInput::Status::kError:
            break;
    }
    throw UsageError("cannot read " + what + " " + name + ": " + opened.error);
}

StreamDigest Sha1OfStdinStream(const std::string& what) {
    SayWhenReadingTheTerminal(what);
    card::crypto::EnsureInitialised();
    gcry_md_hd_t opened = nullptr;
    if (gcry_md_open(&opened, GCRY_MD_SHA1, 0) != 0) {
        throw Failure("cannot start a SHA-1 digest");
    }
    // The handle is closed on every way out, including the throws in the loop below.
    const std::unique_ptr<gcry_md_handle, decltype(&gcry_md_close)> hash(opened, gcry_md_close);
    std::vector<uint8_t> buffer(size_t(1) << 20);
    StreamDigest out;
    std::string error;
    while (true) {
        const int64_t n = platform::ReadStdin(buffer.data(), buffer.size(), error);
        if (n < 0) {
            throw UsageError("cannot read " + what + " standard input: " + error);
        }
        if (n == 0) {
            break;
        }
        out.size += uint64_t(n);
        // The total is checked after each chunk, so hashing stops at the first megabyte that
        // passes the limit, and the final size is not known (it is passed as 0).
        if (out.size > kMaxHashedData) {
            throw TooLargeToHash(what, "standard input", 0);
        }
        gcry_md_write(hash.get(), buffer.data(), size_t(n));
    }
    // The returned pointer belongs to the handle, so the digest is copied before hash is closed on
    // return.
    const unsigned char* value = gcry_md_read(hash.get(), GCRY_MD_SHA1);
    out.digest.assign(value, value + kSha1Size);
    return out;
}

void WriteOutput(const std::string& path, const Bytes& data, const std::string& what) {
    if (path == "-") {
        std::cout.write(reinterpret_cast<const char*>(data.data()),
                        static_cast<std::streamsize>(data.size()));
        std::cout.flush();
        return;
    }
    // An existing file is truncated and overwritten.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw UsageError("cannot write " + what + " to " + path + ": " + std::strerror(errno));
    }
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    // The check after close also catches a write that failed only when the buffered data was
    // flushed.
    out.close();
    if (!out) {
        throw UsageError("cannot write " + what + " to " + path);
    }
}

bool FileExists(const std::string& path) {
    // Any error while checking, such as a permission error, counts as not existing.
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

bool LooksLikePem(const Bytes& data) {
    static constexpr std::string_view kBegin = "-----BEGIN ";
    // The marker may appear anywhere in the data, so text before the PEM block does not hide it.
    return std::search(data.begin(), data.end(), kBegin.begin(), kBegin.end()) != data.end();
}

std::string PemArmour(const Product& product, const std::string& label, const Bytes& der) {
    uint32_t needed = 0;
    // The first call has no buffer and only asks for the size needed; both NO_ROOM and OK are
    // accepted as answers.
    int32_t result =
        product.EncodePem(der.data(), static_cast<uint32_t>(der.size()), nullptr, &needed);
    if (result != TESSERA_PEM_NO_ROOM && result != TESSERA_OK) {
        throw Failure("encoding Base64 failed", TESSERA_FAMILY_PEM, result);
    }
    std::string body(needed, '\0');
    uint32_t length = needed;
    result = product.EncodePem(der.data(), static_cast<uint32_t>(der.size()), body.data(), &length);
    if (result != TESSERA_OK) {
        throw Failure("encoding Base64 failed", TESSERA_FAMILY_PEM, result);
    }
    body.resize(length);
    std::string text = "-----BEGIN " + label + "-----\n";
    // The Base64 body is cut into lines of 64 characters, with a shorter last line.
    for (size_t at = 0; at < body.size(); at += 64) {
        text += body.substr(at, 64) + "\n";
    }
    text += "-----END " + label + "-----\n";
    return text;
}

PemBlock PemDearmour(const Product& product, const std::string& text, const std::string& what) {
    PemBlock block;
    std::string body;
    const size_t begin = text.find("-----BEGIN ");
    if (begin != std::string::npos) {
        // 11 is the length of "-----BEGIN "; only the first BEGIN line in the text is used.
        const size_t label_end = text.find("-----", begin + 11);
        if (label_end == std::string::npos) {
            throw UsageError(what + ": damaged PEM header line");
        }
        block.label = text.substr(begin + 11, label_end - begin - 11);
        const size_t end = text.find("-----END " + block.label + "-----", label_end);
        if (end == std::string::npos) {
            throw UsageError(what + ": the PEM block \"" + block.label + "\" has no END line");
        }
        // The +5 skips the "-----" that closes the BEGIN line.
        body = text.substr(label_end + 5, end - label_end - 5);
        // Header fields are written as "Name: value", so any colon in the body means headers or
        // encryption.
        if (body.find(':') != std::string::npos) {
            throw UsageError(what +
                             ": encrypted or annotated PEM (header fields) is not supported");
        }
    } else {
        // Text without a BEGIN line is taken whole as bare Base64.
        body = text;
    }
    body.erase(std::remove_if(body.begin(), body.end(), IsSpace), body.end());
    // The library's decoder reads any character as some value; check the text first so that
    // damage is reported instead of decoded.
    const size_t padding_start = body.find('=');
    const std::string_view data_part = std::string_view(body).substr(0, padding_start);
    const std::string_view padding_part = padding_start == std::string::npos
                                              ? std::string_view()
                                              : std::string_view(body).substr(padding_start);
    const bool alphabet_ok = std::all_of(data_part.begin(), data_part.end(), IsBase64Character);
    const bool padding_ok =
        padding_part.size() <= 2 &&
        std::all_of(padding_part.begin(), padding_part.end(), [](char c) { return c == '='; });
    // '=' may appear only as one or two trailing characters, and the total length must be a
    // multiple of four: "QUJD" passes, "QU=J" fails.
    if (!alphabet_ok || !padding_ok || body.size() % 4 != 0) {
        throw UsageError(what + ": not valid Base64 text");
    }
    uint32_t needed = 0;
    int32_t result =
        product.DecodePem(body.data(), static_cast<uint32_t>(body.size()), nullptr, &needed);
    if (result != TESSERA_PEM_NO_ROOM && result != TESSERA_OK) {
        throw Failure(what + ": decoding Base64 failed", TESSERA_FAMILY_PEM, result);
    }
    block.data.assign(needed, 0);
    uint32_t length = needed;
    result = product.DecodePem(body.data(), static_cast<uint32_t>(body.size()), block.data.data(),
                               &length);
    if (result != TESSERA_OK) {
        throw Failure(what + ": decoding Base64 failed", TESSERA_FAMILY_PEM, result);
    }
    block.data.resize(length);
    return block;
}

size_t DerElementSize(const Bytes& data) {
    const auto tlv = ReadTlv(data.data(), data.size());
    // Returns 0 when no complete element can be read, which callers treat as not DER.
    return tlv ? tlv->header + tlv->length : 0;
}

void RequireDer(const Bytes& data, const std::string& what) {
    if (LooksLikePem(data)) {
        throw UsageError(what +
                         " holds PEM text, but DER is needed here; convert it with "
                         "\"tessera-tool pem decode <file> -o <file.der>\"");
    }
    // Only the first element must be a complete SEQUENCE; trailing bytes after it are allowed.
    if (data.empty() || data[0] != 0x30 || DerElementSize(data) == 0) {
        throw UsageError(what + " is not a DER object (it must start with a complete SEQUENCE)");
    }
}

Bytes LoadCertificateFile(const Product& product, const std::string& path) {
    const Bytes data = ReadInput(path, "certificate");
    Bytes der;
    if (LooksLikePem(data)) {
        der = PemDearmour(product, std::string(data.begin(), data.end()), path).data;
    } else {
        der = data;
    }
    const size_t size = DerElementSize(der);
    if (der.empty() || der[0] != 0x30 || size == 0) {
        throw UsageError(path + " is not a certificate (neither DER nor PEM)");
    }
    // Anything after the certificate's own element, such as a second PEM-decoded object or
    // padding, is cut off.
    der.resize(size);
    return der;
}

std::optional<RsaPublicKey> ParseRsaPublicKey(const Bytes& der) {
    const auto outer = ReadTlv(der.data(), der.size());
    if (!outer || outer->tag != 0x30) {
        return std::nullopt;
    }
    const uint8_t* inner = der.data() + outer->header;
    const auto first = ReadTlv(inner, outer->length);
    if (!first) {
        return std::nullopt;
    }
    // An INTEGER as the first inner element means bare PKCS#1; in that case the whole input is
    // parsed again from its start.
    if (first->tag == 0x02) {
        return ParsePkcs1(der.data(), der.size());
    }
    // SubjectPublicKeyInfo: the rsaEncryption algorithm, then a BIT STRING holding RSAPublicKey.
    const size_t algorithm_size = first->header + first->length;
    constexpr size_t kOidSize = 11;  // 06 09 and the nine bytes of rsaEncryption
    // The algorithm SEQUENCE must begin with the rsaEncryption OID; any parameters after it are
    // not checked.
    if (first->tag != 0x30 || first->length < kOidSize ||
        !std::equal(kRsaAlgorithm.begin() + 2, kRsaAlgorithm.begin() + 2 + kOidSize,
                    inner + first->header)) {
        return std::nullopt;
    }
    const uint8_t* bits_at = inner + algorithm_size;
    const auto bits = ReadTlv(bits_at, outer->length - algorithm_size);
    // The BIT STRING's first content byte counts unused bits and must be 0; the RSAPublicKey
    // starts right after it.
    if (!bits || bits->tag != 0x03 || bits->length < 2 || bits_at[bits->header] != 0x00) {
        return std::nullopt;
    }
    return ParsePkcs1(bits_at + bits->header + 1, bits->length - 1);
}

Bytes EncodeRsaPublicKey(const RsaPublicKey& key) {
    Bytes content = Integer(key.modulus);
    const Bytes exponent = Integer(key.exponent);
    content.insert(content.end(), exponent.begin(), exponent.end());
    return Element(0x30, content);
}

Bytes EncodeSubjectPublicKeyInfo(const RsaPublicKey& key) {
    // The leading 00 is the unused-bits count that a BIT STRING needs before the wrapped key.
    Bytes bit_string{0x00};
    const Bytes pkcs1 = EncodeRsaPublicKey(key);
    bit_string.insert(bit_string.end(), pkcs1.begin(), pkcs1.end());
    Bytes content = kRsaAlgorithm;
    const Bytes bits = Element(0x03, bit_string);
    content.insert(content.end(), bits.begin(), bits.end());
    return Element(0x30, content);
}

Bytes ExponentF4() {
    // Big-endian 65537 without a leading zero, matching the zero-stripped exponents produced by
    // ParsePkcs1.
    return {0x01, 0x00, 0x01};
}

}  // namespace tessera::tool

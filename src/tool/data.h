// Bytes in and out of the tool: files and standard streams, hex, PEM armour around the
// library's Base64 codec, and the few DER shapes of RSA public keys and certificates the tool
// needs to hand keys to other programs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::tool {

namespace platform {
class InputView;
}

struct Product;

using Bytes = std::vector<uint8_t>;

std::string ToHex(const Bytes& bytes);
// Hex digits with optional spaces, line breaks and colons; nullopt for anything else or an odd
// number of digits.
std::optional<Bytes> ParseHex(std::string_view text);

// Reads a whole file, "-" meaning standard input.  `what` names the input in messages.
// Throws UsageError when it cannot be read.
Bytes ReadInput(const std::string& path, const std::string& what);
// The most data the library hashes in one call: it takes 32-bit lengths.
inline constexpr uint64_t kMaxHashedData = 0xFFFFFFFF;
// The data of sign and verify, whole, "-" meaning standard input: a file is mapped, not copied,
// so that the library's hash reads it once.  Throws UsageError when it cannot be read or holds
// more than kMaxHashedData bytes.
std::unique_ptr<platform::InputView> OpenHashedInput(const std::string& path,
                                                     const std::string& what);
inline constexpr size_t kSha1Size = 20;
struct StreamDigest {
    Bytes digest;       // SHA-1, kSha1Size bytes
    uint64_t size = 0;  // of the data
};
// The SHA-1 digest of standard input read as it comes, for standard input that is a stream
// (platform::StdinIsStream): the data are never held whole.  Throws UsageError as
// OpenHashedInput does, so that the same data give the same answer from a file or a pipe.
StreamDigest Sha1OfStdinStream(const std::string& what);
// Writes a whole file, "-" meaning standard output.  Throws UsageError.
void WriteOutput(const std::string& path, const Bytes& data, const std::string& what);
bool FileExists(const std::string& path);

// PEM text: "-----BEGIN <label>-----", Base64 lines, "-----END <label>-----".
bool LooksLikePem(const Bytes& data);
// Encodes with the library's EncodePEMBlock1, in lines of 64 characters.  Throws Failure.
std::string PemArmour(const Product& product, const std::string& label, const Bytes& der);
// Decodes the first PEM block (or, without armour lines, the whole text as Base64) with the
// library's DecodePEMBlock1.  Throws UsageError for text that is not Base64, Failure when the
// library refuses it.
struct PemBlock {
    std::string label;
    Bytes data;
};
PemBlock PemDearmour(const Product& product, const std::string& text, const std::string& what);

// The size of the DER element at the start of `data` (tag, length field and content), or 0
// when the data do not start with a complete definite-length element.
size_t DerElementSize(const Bytes& data);
// Throws UsageError unless `data` is one DER element starting with a SEQUENCE; a PEM file gets
// a message that says how to convert it.
void RequireDer(const Bytes& data, const std::string& what);

// A certificate file, DER or PEM, returned as DER (decoded by the library).  Throws UsageError.
Bytes LoadCertificateFile(const Product& product, const std::string& path);

// RSA public keys.  `modulus` is big-endian without leading zero bytes.
struct RsaPublicKey {
    Bytes modulus;
    Bytes exponent;
};
// Reads a SubjectPublicKeyInfo or a PKCS #1 RSAPublicKey (DER).
std::optional<RsaPublicKey> ParseRsaPublicKey(const Bytes& der);
Bytes EncodeRsaPublicKey(const RsaPublicKey& key);  // PKCS #1 RSAPublicKey
Bytes EncodeSubjectPublicKeyInfo(const RsaPublicKey& key);
Bytes ExponentF4();  // 65537

}  // namespace tessera::tool

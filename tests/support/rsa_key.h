// A real 1024-bit RSA key for tests (libgcrypt), with the raw operations a card performs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessera::test {

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A DER element: tag, definite length, content.
Bytes DerTlv(uint8_t tag, const Bytes& content);

class RsaKey;
// One key for the whole test program: generating one takes a while.
const RsaKey& SharedRsaKey();

class RsaKey {
  public:
    // Generates a fresh 1024-bit key with exponent 65537.
    RsaKey();
    ~RsaKey();
    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;

    const Bytes& Modulus() const { return modulus_; }  // 128 bytes, big-endian
    // 30 81 89 02 81 81 00 <modulus> 02 03 01 00 01
    Bytes DerPublicKey() const;
    // SubjectPublicKeyInfo in DER, as `openssl pkey -pubin -inform DER` reads it.
    Bytes SubjectPublicKeyInfo() const;

    // x^d mod n on a 128-byte big-endian value, result as 128 bytes.
    Bytes PrivateOperation(const Bytes& value) const;
    // x^e mod n.
    Bytes PublicOperation(const Bytes& value) const;
    // PKCS #1 v1.5 signature over a SHA-1 digest.
    Bytes SignDigest(const Bytes& digest) const;

  private:
    void* n_ = nullptr;
    void* e_ = nullptr;
    void* d_ = nullptr;
    Bytes modulus_;
};

// SubjectPublicKeyInfo (DER) around a DER RSAPublicKey.
Bytes SpkiFromDerPublicKey(const Bytes& rsa_public_key);

Bytes Sha1(const Bytes& data);
Bytes Reversed(Bytes bytes);
Bytes RandomBytes(size_t n);
// The PKCS #1 v1.5 type-1 block over the SHA-1 DigestInfo of `digest`.
Bytes SignatureBlock(const Bytes& digest);

// A temporary directory removed with its contents at the end of the test program.
std::string TempDir(const std::string& tag);
void WriteFile(const std::string& path, const Bytes& data);
Bytes ReadFile(const std::string& path);
// Runs a shell command; returns its exit status.  On Windows there is no shell: the command is
// a program and its arguments (CreateProcess), and the exit status -1 when it cannot start.
int RunCommand(const std::string& command);

}  // namespace tessera::test

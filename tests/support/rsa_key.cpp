/*
 * Supplies 1024-bit RSA keys generated by libgcrypt and raw modular exponentiation with them. It
 * also builds the PKCS#1 v1.5 SHA-1 signature block and DER and SubjectPublicKeyInfo encodings,
 * and provides file, temporary-folder and command helpers. Key-operation results are fixed at 128
 * bytes, so the code assumes 1024-bit moduli throughout. EnsureGcrypt sets libgcrypt up once; key
 * generation, Sha1 and RandomBytes call it before their first gcrypt use.
 */
#include "rsa_key.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <span>
#include <stdexcept>

#include "portable.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tessera::test {
namespace {

gcry_mpi_t Mpi(void* p) {
    return static_cast<gcry_mpi_t>(p);
}

void EnsureGcrypt() {
    static const bool ready = [] {
        // gcry_check_version must be the first libgcrypt call; the static local makes this block
        // run once per process.
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    (void)ready;
}

Bytes ToBytes(gcry_mpi_t value, size_t width) {
    unsigned char buffer[512];
    size_t n = 0;
    // Prints unsigned big-endian and left-pads with zeros to `width`. A value longer than `width`
    // or the 512-byte buffer throws. A 127-byte result with width 128 gets one leading 0x00.
    if (gcry_mpi_print(GCRYMPI_FMT_USG, buffer, sizeof buffer, &n, value) != 0 || n > width) {
        throw std::runtime_error("mpi print");
    }
    Bytes out(width - n, 0);
    out.insert(out.end(), buffer, buffer + n);
    return out;
}

gcry_mpi_t FromBytes(const Bytes& bytes) {
    gcry_mpi_t value = nullptr;
    if (gcry_mpi_scan(&value, GCRYMPI_FMT_USG, bytes.data(), bytes.size(), nullptr) != 0) {
        throw std::runtime_error("mpi scan");
    }
    return value;
}

Bytes Power(const Bytes& value, gcry_mpi_t exponent, gcry_mpi_t modulus) {
    gcry_mpi_t x = FromBytes(value);
    gcry_mpi_t y = gcry_mpi_new(1024);
    // Raw exponentiation with no padding: the input is read as an unsigned big-endian number, and
    // the output is always 128 bytes.
    gcry_mpi_powm(y, x, exponent, modulus);
    Bytes out = ToBytes(y, 128);
    gcry_mpi_release(x);
    gcry_mpi_release(y);
    return out;
}

// DER length of `n` content bytes.
Bytes DerLength(size_t n) {
    // Short form below 0x80, otherwise one or two length bytes: 137 gives 81 89, and 300 gives 82
    // 01 2C.
    if (n < 0x80)
        return {static_cast<uint8_t>(n)};
    if (n < 0x100)
        return {0x81, static_cast<uint8_t>(n)};
    return {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

// The parts one after another, in one buffer of the final size.  Growing a short vector with
// insert() sends GCC 12 at -O3 down a reallocation path it then reports as out of bounds
// (-Warray-bounds), a false report that -Werror would turn into a failed Release build.
Bytes Joined(std::initializer_list<std::span<const uint8_t>> parts) {
    size_t total = 0;
    for (const std::span<const uint8_t> part : parts) {
        total += part.size();
    }
    Bytes out(total);
    auto at = out.begin();
    for (const std::span<const uint8_t> part : parts) {
        at = std::copy(part.begin(), part.end(), at);
    }
    return out;
}

}  // namespace

Bytes DerTlv(uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    const Bytes length = DerLength(content.size());
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

RsaKey::RsaKey() {
    EnsureGcrypt();
    gcry_sexp_t params = nullptr;
    gcry_sexp_t key = nullptr;
    // A failed build or generation throws before any member is set.
    if (gcry_sexp_build(&params, nullptr, "(genkey (rsa (nbits 4:1024) (rsa-use-e 5:65537)))") ||
        gcry_pk_genkey(&key, params)) {
        throw std::runtime_error("rsa genkey");
    }
    gcry_sexp_t priv = gcry_sexp_find_token(key, "private-key", 0);
    gcry_sexp_t n = gcry_sexp_find_token(priv, "n", 0);
    gcry_sexp_t e = gcry_sexp_find_token(priv, "e", 0);
    gcry_sexp_t d = gcry_sexp_find_token(priv, "d", 0);
    // Only n, e and d are kept, as MPIs this object owns and its destructor releases. Every
    // S-expression is released here.
    n_ = gcry_sexp_nth_mpi(n, 1, GCRYMPI_FMT_USG);
    e_ = gcry_sexp_nth_mpi(e, 1, GCRYMPI_FMT_USG);
    d_ = gcry_sexp_nth_mpi(d, 1, GCRYMPI_FMT_USG);
    gcry_sexp_release(n);
    gcry_sexp_release(e);
    gcry_sexp_release(d);
    gcry_sexp_release(priv);
    gcry_sexp_release(key);
    gcry_sexp_release(params);
    // Padded to 128 bytes, so the fixed header in DerPublicKey always matches the modulus.
    modulus_ = ToBytes(Mpi(n_), 128);
}

RsaKey::~RsaKey() {
    gcry_mpi_release(Mpi(n_));
    gcry_mpi_release(Mpi(e_));
    gcry_mpi_release(Mpi(d_));
}

Bytes RsaKey::DerPublicKey() const {
    static constexpr uint8_t kHeader[] = {0x30, 0x81, 0x89, 0x02, 0x81, 0x81, 0x00};
    static constexpr uint8_t kExponent[] = {0x02, 0x03, 0x01, 0x00, 0x01};
    return Joined({kHeader, modulus_, kExponent});
}

Bytes RsaKey::SubjectPublicKeyInfo() const {
    return SpkiFromDerPublicKey(DerPublicKey());
}

Bytes SpkiFromDerPublicKey(const Bytes& key) {
    const Bytes rsa_oid{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                        0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
    // The BIT STRING's leading 0x00 counts unused bits; VerifiedElsewhere drops it when parsing
    // this layout.
    Bytes bit_string{0x00};
    bit_string.insert(bit_string.end(), key.begin(), key.end());
    Bytes content = DerTlv(0x30, rsa_oid);
    const Bytes bits = DerTlv(0x03, bit_string);
    content.insert(content.end(), bits.begin(), bits.end());
    return DerTlv(0x30, content);
}

Bytes RsaKey::PrivateOperation(const Bytes& value) const {
    return Power(value, Mpi(d_), Mpi(n_));
}
Bytes RsaKey::PublicOperation(const Bytes& value) const {
    return Power(value, Mpi(e_), Mpi(n_));
}

Bytes RsaKey::SignDigest(const Bytes& digest) const {
    return PrivateOperation(SignatureBlock(digest));
}

Bytes SignatureBlock(const Bytes& digest) {
    static constexpr uint8_t kStart[] = {0x00, 0x01};
    static constexpr uint8_t kSeparator[] = {0x00};
    static constexpr uint8_t kPrefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                          0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    constexpr size_t kBlock = 128;
    const size_t fixed = sizeof kStart + sizeof kSeparator + sizeof kPrefix;
    // fixed is 18 bytes, so digests of up to 102 bytes fit with at least eight 0xFF padding bytes.
    // A 20-byte SHA-1 digest gets 90.
    if (digest.size() > kBlock - fixed - 8) {
        throw std::invalid_argument("digest too long for a 1024-bit signature block");
    }
    const Bytes padding(kBlock - fixed - digest.size(), 0xFF);
    return Joined({kStart, padding, kSeparator, kPrefix, digest});
}

Bytes Sha1(const Bytes& data) {
    EnsureGcrypt();
    Bytes digest(20);
    gcry_md_hash_buffer(GCRY_MD_SHA1, digest.data(), data.data(), data.size());
    return digest;
}

Bytes Reversed(Bytes bytes) {
    return Bytes(bytes.rbegin(), bytes.rend());
}

Bytes RandomBytes(size_t n) {
    EnsureGcrypt();
    Bytes out(n);
    // Drawn from libgcrypt's nonce generator, not its key-strength one.
    gcry_create_nonce(out.data(), n);
    return out;
}

std::string TempDir(const std::string& tag) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("tessera-" + tag + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp");
    }
    // Constructed before the atexit registration, so this vector is destroyed only after the
    // handler that reads it has run.
    static std::vector<std::string> made;
    static const bool registered = [] {
        std::atexit([] {
            for (const std::string& dir : made) {
                std::error_code ignored;
#if defined(_WIN32)
                // Card files are named like serial ports (COM1.card); only extended-length paths
                // reach them as files.
                std::filesystem::remove_all("\\\\?\\" + dir, ignored);
#else
                // Removal errors are ignored, so one undeletable folder does not stop the rest.
                std::filesystem::remove_all(dir, ignored);
#endif
            }
        });
        return true;
    }();
    (void)registered;
    made.push_back(pattern);
    return pattern;
}

void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives empty Bytes, not an error.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#if defined(_WIN32)

int RunCommand(const std::string& command) {
    // The inheritable NUL handle becomes the child's standard streams. The parent's copy is closed
    // whether or not the child started.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE null =
        CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null;
    startup.hStdOutput = null;
    startup.hStdError = null;
    PROCESS_INFORMATION process{};
    // CreateProcessA may write into its command line, so it gets a mutable copy.
    std::string line = command;
    const BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    if (null != INVALID_HANDLE_VALUE) {
        CloseHandle(null);
    }
    if (!started) {
        return -1;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    const BOOL got = GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // -1 when the process could not start or its exit code could not be read.
    return got ? static_cast<int>(code) : -1;
}

#else

int RunCommand(const std::string& command) {
    // The parentheses make the redirection cover the whole command, pipes and sequences included.
    // Death by a signal gives -1.
    const int status = std::system(("(" + command + ") >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif

const RsaKey& SharedRsaKey() {
    // One key per process for tests that need any key, sparing a generation each time.
    static const RsaKey key;
    return key;
}

}  // namespace tessera::test

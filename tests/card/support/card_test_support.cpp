/*
 * Recomputes with libgcrypt, apart from the card's own code, the DES, MAC and RSA values that the
 * product's card commands carry, and replays the product's multi-command card sequences through a
 * Transport. Hex and byte helpers build the commands. Each crypto helper calls InitGcrypt first,
 * so the helpers can be called in any order. Flows holds a Transport and the derived CardKeys.
 * SendSecure fetches a fresh challenge, turns it into a session key with Des and sends the command
 * through Wrap, which encrypts the data and appends Mac4; the init and write flows chain such
 * steps and return the first status they do not accept.
 */
#include "card_test_support.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tessera::card::test {

// Spaces are dropped before digits are paired, so H("0A ff") gives {0x0A, 0xFF} and upper and
// lower case both work. Any other character aborts through digit, which prints the whole literal
// first.
Bytes H(std::string_view hex) {
    Bytes out;
    auto digit = [&](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        std::fprintf(stderr, "bad hex literal: %.*s\n", static_cast<int>(hex.size()), hex.data());
        std::abort();
    };
    std::string compact;
    for (char c : hex) {
        if (c != ' ')
            compact.push_back(c);
    }
    // The length check runs on the compacted string, so spaces never make a literal odd, but "0A
    // f" aborts here.
    if (compact.size() % 2 != 0) {
        std::fprintf(stderr, "odd hex literal: %s\n", compact.c_str());
        std::abort();
    }
    for (size_t i = 0; i < compact.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(digit(compact[i]) * 16 + digit(compact[i + 1])));
    }
    return out;
}

// Each byte becomes two uppercase digits with no separator, e.g. {0x0A, 0xFF} gives "0AFF", and
// empty input gives an empty string.
std::string Hex(const Bytes& bytes) {
    std::string out;
    // Holds two digits plus the terminating NUL that snprintf writes.
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X", b);
        out += two;
    }
    return out;
}

// a is taken by value, so the caller's vector is untouched and the result is a followed by b.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Reverse(Bytes bytes) {
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// Each character is copied as one byte with no terminator, so Text("AB") has two bytes.
Bytes Text(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The finished-flag test makes every call after the first a no-op. On the first call,
// gcry_check_version must run before the other controls, and secure memory is switched off before
// initialisation is marked finished.
void InitGcrypt() {
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
}

// Encrypts exactly one 8-byte block with single DES in ECB mode; a failure to open the cipher or
// to encrypt aborts the test program.
Key8 Des(const Key8& key, const Key8& block) {
    InitGcrypt();
    gcry_cipher_hd_t h = nullptr;
    if (gcry_cipher_open(&h, GCRY_CIPHER_DES, GCRY_CIPHER_MODE_ECB, 0) != 0)
        std::abort();
    // Makes setkey accept DES weak keys instead of rejecting them, so any derived or literal test
    // key still encrypts.
    gcry_cipher_ctl(h, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
    gcry_cipher_setkey(h, key.data(), 8);
    Key8 out{};
    if (gcry_cipher_encrypt(h, out.data(), 8, block.data(), 8) != 0)
        std::abort();
    gcry_cipher_close(h);
    return out;
}

// block must hold at least 8 bytes; only the first 8 are used, so an 8-byte challenge answer can
// be passed straight in.
Key8 Des(const Key8& key, const Bytes& block) {
    Key8 b{};
    std::copy_n(block.begin(), 8, b.begin());
    return Des(key, b);
}

// CBC-MAC with an all-zero starting chain: each 8-byte block is XORed into chain and then
// encrypted. 0x80 is always appended, so 3 data bytes pad to 8 and take one DES round, while 8
// data bytes pad to 16 and take two.
Bytes Mac4(const Key8& key, const Bytes& data) {
    Bytes padded = data;
    padded.push_back(0x80);
    while (padded.size() % 8 != 0)
        padded.push_back(0);
    Key8 chain{};
    for (size_t i = 0; i < padded.size(); i += 8) {
        for (size_t j = 0; j < 8; ++j)
            chain[j] ^= padded[i + j];
        chain = Des(key, chain);
    }
    // Only the first four bytes of the last chain value form the MAC.
    return Bytes(chain.begin(), chain.begin() + 4);
}

// plain_command must hold at least the 5 header bytes. Example: 7 data bytes give the block [07,
// d0..d6] of exactly 8 bytes, no padding, one DES block and Lc 8 + 4 = 0x0C. 8 data bytes give 9
// bytes, padded with 0x80 and six zeros to 16, and Lc 16 + 4 = 0x14.
Bytes Wrap(const Bytes& plain_command, const Key8& session_key) {
    Bytes header(plain_command.begin(), plain_command.begin() + 5);
    const Bytes data(plain_command.begin() + 5, plain_command.end());
    Bytes encrypted;
    if (!data.empty()) {
        // The plain command's own Lc is not used. The prepended length byte is data.size(), and
        // header[4] is overwritten below with the encrypted length.
        Bytes block = {static_cast<uint8_t>(data.size())};
        block.insert(block.end(), data.begin(), data.end());
        if (block.size() % 8 != 0) {
            block.push_back(0x80);
            while (block.size() % 8 != 0)
                block.push_back(0);
        }
        // Each 8-byte block is encrypted on its own under the session key (ECB), with no chaining
        // between blocks.
        for (size_t i = 0; i < block.size(); i += 8) {
            const Key8 c = Des(session_key, Bytes(block.begin() + i, block.begin() + i + 8));
            encrypted.insert(encrypted.end(), c.begin(), c.end());
        }
        header[4] = static_cast<uint8_t>(encrypted.size());
    }
    // With empty data, header[4] keeps its incoming value and only gains the 4 MAC bytes.
    header[4] = static_cast<uint8_t>(header[4] + 4);
    Bytes wrapped = Concat(header, encrypted);
    // The MAC covers the header with its final Lc plus the ciphertext, so the result is 5 + Lc
    // bytes long.
    return Concat(wrapped, Mac4(session_key, wrapped));
}

namespace {

// Builds an RSA public key from the modulus as an unsigned big-endian integer with exponent 01 00
// 01. The caller must release the returned s-expression.
gcry_sexp_t PublicKey(const Bytes& modulus) {
    gcry_sexp_t key = nullptr;
    const uint8_t e[] = {0x01, 0x00, 0x01};
    if (gcry_sexp_build(&key, nullptr, "(public-key (rsa (n %b) (e %b)))",
                        static_cast<int>(modulus.size()), modulus.data(), 3, e) != 0) {
        std::abort();
    }
    return key;
}

}  // namespace

// With the pkcs1 flag, libgcrypt builds the PKCS#1 v1.5 block with the SHA-1 DigestInfo around
// digest and compares it with the signature raised to e mod n. The result is true only when
// gcry_pk_verify returns 0, and all three s-expressions are released first.
bool VerifySha1Signature(const Bytes& modulus, const Bytes& digest, const Bytes& signature) {
    InitGcrypt();
    gcry_sexp_t key = PublicKey(modulus);
    gcry_sexp_t data = nullptr;
    gcry_sexp_t sig = nullptr;
    gcry_sexp_build(&data, nullptr, "(data (flags pkcs1) (hash sha1 %b))",
                    static_cast<int>(digest.size()), digest.data());
    gcry_sexp_build(&sig, nullptr, "(sig-val (rsa (s %b)))", static_cast<int>(signature.size()),
                    signature.data());
    const bool ok = gcry_pk_verify(sig, data, key) == 0;
    gcry_sexp_release(key);
    gcry_sexp_release(data);
    gcry_sexp_release(sig);
    return ok;
}

// The raw flag applies no padding: block is read as an unsigned integer and raised to e mod n
// directly.
Bytes RawPublicEncrypt(const Bytes& modulus, const Bytes& block) {
    InitGcrypt();
    gcry_sexp_t key = PublicKey(modulus);
    gcry_sexp_t data = nullptr;
    gcry_sexp_t result = nullptr;
    gcry_sexp_build(&data, nullptr, "(data (flags raw) (value %b))", static_cast<int>(block.size()),
                    block.data());
    if (gcry_pk_encrypt(&result, data, key) != 0)
        std::abort();
    // The ciphertext is element 1 of the "a" sub-list; element 0 is the token itself.
    gcry_sexp_t a = gcry_sexp_find_token(result, "a", 0);
    gcry_mpi_t c = gcry_sexp_nth_mpi(a, 1, GCRYMPI_FMT_USG);
    Bytes out(modulus.size(), 0);
    size_t n = 0;
    unsigned char buffer[512];
    // The MPI prints as minimal big-endian bytes with leading zeros dropped, so memcpy
    // right-aligns it into out. Example: a 128-byte modulus and a result that prints as 127 bytes
    // leave out[0] zero, and out stays 128 bytes.
    gcry_mpi_print(GCRYMPI_FMT_USG, buffer, sizeof buffer, &n, c);
    std::memcpy(out.data() + (out.size() - n), buffer, n);
    gcry_mpi_release(c);
    gcry_sexp_release(a);
    gcry_sexp_release(result);
    gcry_sexp_release(data);
    gcry_sexp_release(key);
    return out;
}

// Returns the 20-byte SHA-1 digest; empty input is hashed as well.
Bytes Sha1(const Bytes& data) {
    InitGcrypt();
    Bytes digest(20);
    gcry_md_hash_buffer(GCRY_MD_SHA1, digest.data(), data.data(), data.size());
    return digest;
}

// room stands for the caller's answer buffer. Answer data longer than room is replaced by status
// 0x6700 with no data, and the card's own status is dropped. The default is 200, and
// CommonInitSteps passes 2.
Answer CardOsTransport::Send(const Bytes& command, uint8_t room) {
    const Response r = card_.Transmit(command);
    if (r.data.size() > room) {
        return Answer{0x6700, {}};
    }
    return Answer{r.status, r.data};
}

// Bytes 4..11 of the reset data form one block, which is encrypted under each of the three master
// keys. Example: 10 bytes of reset data fill block[0..5] with bytes 4..9.
CardKeys DeriveCardKeys(const Bytes& reset_data, const MasterKeys& masters) {
    // Short reset data (a card in a card state) leave the rest of the block zero.
    Bytes block(8, 0);
    for (size_t i = 4; i < std::min<size_t>(reset_data.size(), 12); ++i)
        block[i - 4] = reset_data[i];
    return CardKeys{Des(masters.issuing, block), Des(masters.authentication, block),
                    Des(masters.pin_change, block)};
}

// Returns the challenge status when it is not 0x9000. Otherwise it returns the status of the
// second command, whose data is DES_key(challenge).
uint16_t Flows::ExternalAuthenticate(const Key8& key) {
    const Answer challenge = t_.Send("0084000008");
    if (challenge.sw != 0x9000)
        return challenge.sw;
    // challenge.data must hold at least 8 bytes for Des.
    const Key8 cryptogram = Des(key, challenge.data);
    return t_.Send(Concat(H("0082000008"), Bytes(cryptogram.begin(), cryptogram.end()))).sw;
}

// Every call asks for a fresh challenge, so each secure command costs two exchanges and uses a new
// session key. A failed challenge answer is returned unchanged.
Answer Flows::SendSecure(const Bytes& plain_command, const Key8& challenge_key) {
    const Answer challenge = t_.Send("0084000008");
    if (challenge.sw != 0x9000)
        return challenge;
    return t_.Send(Wrap(plain_command, Des(challenge_key, challenge.data)));
}

// P1 and P2 carry the offset, high byte then low byte, and P3 carries the chunk length. Example:
// 300 bytes go out at offsets 0, 128 and 256 with lengths 128, 128 and 44. Empty data sends
// nothing and returns 0x9000. Secure chunks use class 0x04 and go through SendSecure under the
// issuing key.
uint16_t Flows::WriteChunks(const Bytes& data, bool secure) {
    for (size_t offset = 0; offset < data.size(); offset += 128) {
        const size_t n = std::min<size_t>(128, data.size() - offset);
        Bytes command = {static_cast<uint8_t>(secure ? 0x04 : 0x00), 0xD6,
                         static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
                         static_cast<uint8_t>(n)};
        command.insert(command.end(), data.begin() + offset, data.begin() + offset + n);
        const uint16_t sw = secure ? SendSecure(command, keys_.issuing).sw : t_.Send(command).sw;
        if (sw != 0x9000)
            return sw;
    }
    return 0x9000;
}

// Reads at offset out.size() in 128-byte requests and repeats while the status is 0x9000, so the
// read ends on the first other status. A 6Cxx status gives, in its low byte, a length for one
// repeated read. Any other status is returned as is, with out holding what was read so far.
Answer Flows::ReadCertificate(bool token_edition, Bytes& out) {
    out.clear();
    Bytes command = H("00B0000080");
    for (int guard = 0; guard < 100; ++guard) {
        command[2] = static_cast<uint8_t>(out.size() >> 8);
        command[3] = static_cast<uint8_t>(out.size());
        command[4] = 0x80;
        Answer a = t_.Send(command);
        if (a.sw == 0x9000) {
            out.insert(out.end(), a.data.begin(), a.data.end());
            continue;
        }
        if ((a.sw & 0xFF00) != 0x6C00)
            return a;
        // For the token edition, exactly 0x6C00 ends the read as a success with empty answer data,
        // and out keeps what was already read.
        if (token_edition && a.sw == 0x6C00)
            return Answer{0x9000, {}};
        command[4] = static_cast<uint8_t>(a.sw & 0xFF);
        a = t_.Send(command);
        if (a.sw == 0x9000)
            out.insert(out.end(), a.data.begin(), a.data.end());
        return a;
    }
    // After 100 rounds, up to 12800 bytes, without an ending status, 0xFFFF reports that the loop
    // gave up.
    return Answer{0xFFFF, {}};
}

// The first data byte of the state answer must be 1 or 2, or 0xFFFE is returned; at() throws if
// the answer has no data. The issuing key is sent in plain before the common steps, which reset
// the card again.
uint16_t Flows::InitBlankCard(Bytes* public_key_answer) {
    t_.Reset();
    const Answer state = t_.Send("BFC8000009");
    if (state.sw != 0x9000)
        return state.sw;
    if (state.data.at(0) != 1 && state.data.at(0) != 2)
        return 0xFFFE;
    if (uint16_t sw = t_.Send("00CA80F002A000").sw; sw != 0x9000)
        return sw;
    const Bytes install =
        Concat(Concat(H("00CA804009"), Bytes(keys_.issuing.begin(), keys_.issuing.end())), H("0F"));
    if (uint16_t sw = t_.Send(install).sw; sw != 0x9000)
        return sw;
    return CommonInitSteps(public_key_answer);
}

// The select accepts 0x9000 and any 61xx. The re-issue command is wrapped under the pin_change
// key, with the issuer code bytes as its data. The card is reset again before the configuration
// read and the common steps.
uint16_t Flows::InitIssuedCard(const std::string& issuer_code, Bytes* public_key_answer) {
    t_.Reset();
    if (uint16_t sw = t_.Send("00A4000000").sw; sw != 0x9000 && (sw >> 8) != 0x61)
        return sw;
    if (uint16_t sw = ExternalAuthenticate(keys_.authentication); sw != 0x9000)
        return sw;
    const Answer reissue = SendSecure(Concat(H("0404008408"), Text(issuer_code)), keys_.pin_change);
    if (reissue.sw != 0x9000)
        return reissue.sw;
    if (uint16_t sw = t_.Send("000580500300B000").sw; sw != 0x9000)
        return sw;
    t_.Reset();
    if (uint16_t sw = t_.Send("00CA80F002A000").sw; sw != 0x9000)
        return sw;
    return CommonInitSteps(public_key_answer);
}

// Each step stops at the first failing status. The authentication key is written in plain and then
// used at once for authentication, before the secure key writes under the issuing key. A room of 2
// for 80D06263 turns any longer answer into 0x6700. The public-key answer is copied only on
// success and only when the pointer is non-null.
uint16_t Flows::CommonInitSteps(Bytes* public_key_answer) {
    t_.Reset();
    if (uint16_t sw = ExternalAuthenticate(keys_.issuing); sw != 0x9000)
        return sw;
    for (std::string_view create : cmd::kCreateFiles) {
        if (uint16_t sw = t_.Send(create).sw; sw != 0x9000)
            return sw;
    }
    if (uint16_t sw = t_.Send("00A4000000").sw; sw != 0x9000 && (sw >> 8) != 0x61)
        return sw;
    const Bytes install_auth =
        Concat(H("80D4010008"), Bytes(keys_.authentication.begin(), keys_.authentication.end()));
    if (uint16_t sw = t_.Send(install_auth).sw; sw != 0x9000)
        return sw;
    if (uint16_t sw = ExternalAuthenticate(keys_.authentication); sw != 0x9000)
        return sw;
    for (std::string_view fixed : cmd::kFixedKeys) {
        if (uint16_t sw = SendSecure(H(fixed), keys_.issuing).sw; sw != 0x9000)
            return sw;
    }
    const Bytes pin_change_key =
        Concat(H(cmd::kWritePinChangeKey), Bytes(keys_.pin_change.begin(), keys_.pin_change.end()));
    if (uint16_t sw = SendSecure(pin_change_key, keys_.issuing).sw; sw != 0x9000)
        return sw;
    if (uint16_t sw = t_.Send(H("80D06263"), 2).sw; sw != 0x9000)
        return sw;
    const Answer key = t_.Send("80D8620084");
    if (key.sw != 0x9000)
        return key.sw;
    if (public_key_answer != nullptr)
        *public_key_answer = key.data;
    return 0x9000;
}

// Authenticates under the issuing key and then the authentication key before any write. The unlock
// code is appended to both unlock commands. Files are written in the listed order, each selected
// and then chunked, and the status of the final command is returned.
uint16_t Flows::WriteCard(const Bytes& certificate, const Bytes& unlock_code,
                          const Bytes& object1004, const Bytes& card_info) {
    t_.Reset();
    if (uint16_t sw = ExternalAuthenticate(keys_.issuing); sw != 0x9000)
        return sw;
    if (uint16_t sw = ExternalAuthenticate(keys_.authentication); sw != 0x9000)
        return sw;
    const Bytes writes[] = {H(cmd::kWriteAppPin), H(cmd::kWriteUserPin),
                            Concat(H(cmd::kWriteUnlock3), unlock_code),
                            Concat(H(cmd::kWriteUnlock4), unlock_code)};
    for (const Bytes& write : writes) {
        if (uint16_t sw = SendSecure(write, keys_.issuing).sw; sw != 0x9000)
            return sw;
    }
    // One file to personalise: its select command, the bytes to write and whether the chunks go
    // secure.
    struct Plain {
        const char* select;
        Bytes data;
        bool secure;
    };
    // FakeDer gives the other files certificate-shaped content of fixed lengths; only 1004 is
    // written securely.
    const Plain files[] = {
        {"00A40000021007", certificate, false},     {"00A40000021006", FakeDer(300, 6), false},
        {"00A40000021002", FakeDer(200, 2), false}, {"00A40000021005", FakeDer(131, 5), false},
        {"00A40000021004", object1004, true},       {"00A40000021008", card_info, false},
    };
    for (const Plain& file : files) {
        if (uint16_t sw = t_.Send(file.select).sw; sw != 0x9000 && (sw >> 8) != 0x61)
            return sw;
        if (uint16_t sw = WriteChunks(file.data, file.secure); sw != 0x9000)
            return sw;
    }
    return t_.Send("00030000").sw;
}

// total_length counts the 4 header bytes, so 300 gives 30 82 01 28 followed by 296 bytes. Body
// byte i is i*7 + seed truncated to 8 bits, so different seeds give different content of the same
// length.
Bytes FakeDer(size_t total_length, uint8_t seed) {
    Bytes der = {0x30, 0x82, static_cast<uint8_t>((total_length - 4) >> 8),
                 static_cast<uint8_t>(total_length - 4)};
    for (size_t i = 4; i < total_length; ++i) {
        der.push_back(static_cast<uint8_t>(i * 7 + seed));
    }
    return der;
}

}  // namespace tessera::card::test

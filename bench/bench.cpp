// The library's own host cryptography and PEM codec next to OpenSSL's, same inputs, same
// sizes.  Pairs of benchmarks are named Ours/... and OpenSSL/...; bench/ratios.py prints the
// ratio of each pair from the JSON output (docs/performance.md).
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level SHA1_* and DES_* calls are the fastest
#include <benchmark/benchmark.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "Tessera_Dozadu1.h"
#include "crypto/des.h"
#include "sha1_paths.h"
#include "sign/sha1.h"

namespace {

// Seeds the generator with the size itself, so each run and both benchmarks of a pair get the same
// bytes for a given size; each generator word is cut to its low byte.
std::vector<std::uint8_t> RandomBytes(std::size_t n) {
    std::mt19937 rng(static_cast<std::uint32_t>(n));
    std::vector<std::uint8_t> out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng());
    return out;
}

// ---- SHA-1: one whole message per iteration --------------------------------------------

void Sha1Ours(benchmark::State& state) {
    // The input is built before the timed loop, so only hashing is measured.
    const auto data = RandomBytes(static_cast<std::size_t>(state.range(0)));
    std::uint8_t digest[20];
    for (auto _ : state) {
        // Reset on every pass because DigestData receives the length by pointer.
        std::uint32_t length = sizeof digest;
        tessera::DigestData(data.data(), static_cast<std::uint32_t>(data.size()), digest, &length);
        // Keeps the compiler from dropping a hash whose result is otherwise unused.
        benchmark::DoNotOptimize(digest);
    }
    // Throughput from iterations times message size: 1000 iterations of 1024 bytes report
    // 1,024,000 bytes.
    state.SetBytesProcessed(state.iterations() * state.range(0));
    // Labels the result with the path the library reports choosing, so SHA-NI and portable figures
    // are not mixed up.
    state.SetLabel(tessera::testing::Sha1ChosenPath() == tessera::testing::Sha1Path::kShaNi
                       ? "SHA-NI"
                       : "portable");
}

// Pins the portable path, giving a baseline against Sha1Ours on any CPU.
void Sha1OursPortable(benchmark::State& state) {
    const auto data = RandomBytes(static_cast<std::size_t>(state.range(0)));
    std::uint8_t digest[20];
    for (auto _ : state) {
        tessera::testing::Sha1OnPath(tessera::testing::Sha1Path::kPortable, data.data(),
                                     static_cast<std::uint32_t>(data.size()), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetLabel("portable");
}

void Sha1OpenSsl(benchmark::State& state) {
    const auto data = RandomBytes(static_cast<std::size_t>(state.range(0)));
    std::uint8_t digest[20];
    for (auto _ : state) {
        // A fresh context on each pass, so every iteration is a full init, update and final, like
        // one DigestData call.
        SHA_CTX context;
        SHA1_Init(&context);
        SHA1_Update(&context, data.data(), data.size());
        SHA1_Final(digest, &context);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ---- DES: one block under a fresh key per call ------------------------------------------
// Each call's key and input depend on the previous output, so neither side can keep a key
// schedule or overlap calls.

void DesOurs(benchmark::State& state) {
    // The constants only fix the first call; every later key and block come from the chain below.
    std::uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    std::uint8_t block[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    for (auto _ : state) {
        // In place, so the next call encrypts this call's output.
        tessera::DesEncryptBlock(block, block, key);
        // The low three bits of block[0] pick a key byte 0..7 and block[1] is XORed into it:
        // block[0] = 0x2A changes key[2].
        key[block[0] & 7] ^= block[1];
    }
    // The final block depends on every iteration, so keeping it alive keeps them all.
    benchmark::DoNotOptimize(block);
    // Counted in blocks, not bytes: one block per iteration.
    state.SetItemsProcessed(state.iterations());
}

void DesOpenSsl(benchmark::State& state) {
    DES_cblock key = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    DES_cblock block = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    for (auto _ : state) {
        DES_key_schedule schedule;
        // The schedule is rebuilt each pass since the key changes; the unchecked variant skips
        // OpenSSL's parity and weak-key checks.
        DES_set_key_unchecked(&key, &schedule);
        DES_ecb_encrypt(&block, &block, &schedule, DES_ENCRYPT);
        key[block[0] & 7] ^= block[1];
    }
    benchmark::DoNotOptimize(block);
    state.SetItemsProcessed(state.iterations());
}

// ---- Base64 (PEM body) ----------------------------------------------------------------
// Sizes are of the binary data; decoding reads its encoding.

void EncodeOurs(benchmark::State& state) {
    const auto data = RandomBytes(static_cast<std::size_t>(state.range(0)));
    // Room for 4 * (n / 3 + 1) characters: 1024 bytes give 4 * 342 = 1368, exactly the encoded
    // length.
    std::vector<char> text(4 * (data.size() / 3 + 1));
    for (auto _ : state) {
        // Reset on every pass because EncodePEMBlock1 receives the room by pointer.
        std::uint32_t room = static_cast<std::uint32_t>(text.size());
        EncodePEMBlock1(data.data(), static_cast<std::uint32_t>(data.size()), text.data(), &room);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void EncodeOpenSsl(benchmark::State& state) {
    const auto data = RandomBytes(static_cast<std::size_t>(state.range(0)));
    // One extra byte for the NUL that EVP_EncodeBlock writes after the text.
    std::vector<unsigned char> text(4 * (data.size() / 3 + 1) + 1);
    for (auto _ : state) {
        EVP_EncodeBlock(text.data(), data.data(), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Both decoders read the same text made by OpenSSL; it is trimmed to the returned length, which
// excludes the NUL.
std::vector<unsigned char> EncodedText(std::size_t n) {
    const auto data = RandomBytes(n);
    std::vector<unsigned char> text(4 * (n / 3 + 1) + 1);
    const int length = EVP_EncodeBlock(text.data(), data.data(), static_cast<int>(n));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

void DecodeOurs(benchmark::State& state) {
    const auto text = EncodedText(static_cast<std::size_t>(state.range(0)));
    // Sized to the text, which is more than the roughly three quarters of it that decoding yields.
    std::vector<std::uint8_t> data(text.size());
    for (auto _ : state) {
        std::uint32_t room = static_cast<std::uint32_t>(data.size());
        DecodePEMBlock1(reinterpret_cast<const char*>(text.data()),
                        static_cast<std::uint32_t>(text.size()), data.data(), &room);
        benchmark::DoNotOptimize(data.data());
    }
    // Counting binary bytes here too makes encode and decode rates at one size directly
    // comparable.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void DecodeOpenSsl(benchmark::State& state) {
    const auto text = EncodedText(static_cast<std::size_t>(state.range(0)));
    std::vector<std::uint8_t> data(text.size());
    for (auto _ : state) {
        EVP_DecodeBlock(data.data(), text.data(), static_cast<int>(text.size()));
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

// Sizes are 64 bytes, 1 KiB and 1 << 20 = 1,048,576 bytes.
BENCHMARK(Sha1Ours)->Name("Ours/SHA1")->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK(Sha1OpenSsl)->Name("OpenSSL/SHA1")->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK(Sha1OursPortable)->Name("Ours/SHA1_portable")->Arg(64)->Arg(1024)->Arg(1 << 20);
// No argument: each iteration is one key and one block.
BENCHMARK(DesOurs)->Name("Ours/DES_key_and_block");
BENCHMARK(DesOpenSsl)->Name("OpenSSL/DES_key_and_block");
BENCHMARK(EncodeOurs)->Name("Ours/Base64_encode")->Arg(1024)->Arg(1 << 20);
BENCHMARK(EncodeOpenSsl)->Name("OpenSSL/Base64_encode")->Arg(1024)->Arg(1 << 20);
BENCHMARK(DecodeOurs)->Name("Ours/Base64_decode")->Arg(1024)->Arg(1 << 20);
BENCHMARK(DecodeOpenSsl)->Name("OpenSSL/Base64_decode")->Arg(1024)->Arg(1 << 20);

// Provides main, which parses the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();

// The misuse sweep: every export of both editions called the ways an application gets it
// wrong (null pointers, handle 0, handles never opened, handles already closed, lengths and
// capacities of 0xFFFFFFFF, rooms one byte short), on an issued virtual card.  Each call must
// return its documented code, and write nothing outside the caller's buffers: every buffer is
// a heap block of exactly the size the call may use, so that AddressSanitizer (the sanitize
// build) stops at the first byte written or read past it.  A failure leaves an in/out length
// unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Tessera_Results.h"
#include "pki.h"
#include "sweep_support.h"

namespace tessera::test::sweep {
namespace {

// A heap block of exactly `size` bytes (none at all for 0: a pointer to nothing).
class Exact {
  public:
    // Fills every byte with `fill`, so a buffer that an export returns without writing still holds
    // a fixed pattern and is never read uninitialised. For size 0, new[] still returns a distinct
    // pointer that has no usable bytes, so AddressSanitizer reports any access through it as past
    // the end.
    explicit Exact(size_t size, uint8_t fill = 0xA5) : size_(size), bytes_(new uint8_t[size]) {
        std::memset(bytes_.get(), fill, size);
    }
    // Copies `content` into a block of exactly its length. A key, certificate or signature handed
    // to an export then ends where its allocation ends, so reading one byte past the stated data
    // is caught.
    explicit Exact(const Bytes& content) : Exact(content.size()) {
        std::memcpy(bytes_.get(), content.data(), content.size());
    }
    uint8_t* data() { return bytes_.get(); }
    // Gives the same bytes as char*, for exports that take or return text (PEM text, certificate
    // values, the decrypted "misuse!").
    char* text() { return reinterpret_cast<char*>(bytes_.get()); }
    size_t size() const { return size_; }
    // Copies at most the block's size. If an export sets a length too large (say 0xFFFFFFFF),
    // Content(length) returns the whole block instead of reading past it, and the comparison that
    // follows fails instead of crashing.
    Bytes Content(size_t n) const { return Bytes(bytes_.get(), bytes_.get() + std::min(n, size_)); }

  private:
    size_t size_;
    // Owns the block; it is freed when the case's lambda returns, after the export has been called
    // and checked.
    std::unique_ptr<uint8_t[]> bytes_;
};

// What the call gets as its handle.
enum class Handle {
    kOpen,     // a session opened with InitEnv1 and Reset1 on the card
    kZero,     // 0
    // HandlesFor makes three calls of one case from this kind, one per number, all on the card
    // that was restored once for the case.
    kUnknown,  // numbers never handed out: -1, INT32_MIN, INT32_MAX
    // HandlesFor closes the session with ClearEnv1 and expects 0 from that close before the call
    // uses the number.
    kClosed,   // opened and closed again, so the call is a use (or a close) after close
    // HandlesFor passes 0 here as well, and the case's lambda ignores it.
    kNone,     // the export takes no handle; the call runs once
};

// SweepMisuse skips a case before making any handle or call when the edition's expected result is
// this value.
constexpr int32_t kAbsent = INT32_MIN;  // the export does not exist in this edition

// The card, its key and certificate, and data the cases share.
struct Fixture {
    // Picks the key form used by the GetUsrPubKey1 cases: the 128-byte modulus for the token
    // edition, the 140-byte DER key for the issuing edition.
    bool token = false;
    Bytes public_key;  // DER RSAPublicKey
    // Big-endian modulus of the card's key. It is used to encrypt `ciphertext` on the host and to
    // check signatures made by the card.
    Bytes modulus;
    Bytes certificate;
    Bytes ciphertext;  // of "misuse" under the card's key
    // SHA-1 of `data`, 20 bytes. The digest-taking signers and VerifyNoHash1 get it directly.
    Bytes digest;
    Bytes signature;  // over digest, by the card
    // 64 random bytes. The VerifyProc1 cases pass their length as the literal 64.
    Bytes data;       // the data whose SHA-1 is `digest`
};

struct Case {
    // Shown in the failure trace together with the handle kind and number. The bad-handle signing
    // cases use the bare export name, because SweepMisuse adds the handle kind itself.
    std::string name;
    Handle handle;
    // Template that Restore writes to the virtual card before HandlesFor opens any session for the
    // case.
    Template card;
    // Family passed to Tessera_ResultFind, which must know a sentence for every non-zero result
    // the case gets.
    int32_t family;
    int32_t issuing;  // expected result in each edition (kAbsent: not exported there)
    int32_t token;
    // Receives the edition's API, one handle from HandlesFor (0 for kNone) and the shared Fixture.
    // It returns the export's result after checking the outputs the case cares about.
    std::function<int32_t(const Api&, int32_t handle, const Fixture&)> call;
};

// Builds each edition's Fixture once per test program and keeps it in a static map. Later calls
// return the stored entry, and the reference stays valid because std::map does not move its
// elements.
const Fixture& Shared(Edition edition) {
    static std::map<Edition, Fixture> made;
    auto it = made.find(edition);
    if (it != made.end()) {
        return it->second;
    }
    const Cards& cards = Templates(edition);
    Fixture f;
    f.token = edition == Edition::kToken;
    f.public_key = cards.public_key;
    f.modulus = cards.modulus();
    f.certificate = cards.certificate;
    // A type-2 block for the 128-byte modulus: 00 02 at indices 0–1, filler 0x33 at 2–119, the 00
    // separator at 120, and the 7 bytes of "misuse!" at 121–127 (121 + 7 = 128). The decryption
    // case with room 0xFFFFFFFF expects exactly these 7 bytes back.
    Bytes block(128, 0x33);
    block[0] = 0x00;
    block[1] = 0x02;
    block[120] = 0x00;
    std::memcpy(block.data() + 121, "misuse!", 7);
    // Encrypted on the host with the public key only. The card's private key is reached only by
    // the decryption cases.
    f.ciphertext = PublicOperation(f.modulus, block);
    // Random each run. The signing cases check their signature against `digest`, not against a
    // fixed value, so any data works.
    f.data = RandomBytes(64);
    f.digest = Sha1(f.data);
    // The reference signature comes from the card itself, so the issued template must be on the
    // card before a session is opened on it.
    Restore(edition, Template::kIssued);
    const Api& api = EditionApi(edition);
    const int32_t handle = OpenCard(api);
    f.signature.assign(128, 0);
    uint32_t length = 128;
    // Only an expectation: if signing fails, the Fixture is still stored, holding 128 zero bytes
    // as its signature, and the verification cases run with those.
    EXPECT_EQ(
        api.SignDigest1(handle, 0, f.digest.data(), 20, f.signature.data(), &length, kDefaultPin),
        0);
    // `handle` is const, and ClearEnv1 takes a pointer to a handle it may change, so a modifiable
    // copy is passed.
    int32_t closing = handle;
    EXPECT_EQ(api.ClearEnv1(&closing), 0);
    // emplace stores a copy of `f`, and the returned reference points into the map, not to the
    // local.
    return made.emplace(edition, f).first->second;
}

// In/out lengths keep their value when the call fails.
int32_t Unchanged(int32_t result, uint32_t length, uint32_t before) {
    if (result != 0) {
        EXPECT_EQ(length, before) << "a failed call changed its in/out length";
    }
    return result;
}

// Signs with one of the four signing exports; `what` picks the misuse.
enum class SignMisuse {
    kNoData,
    kEmpty,
    kHugeDigest,
    kNoSignature,
    kNoLength,
    kHugeRoom,
    kRoomShort,
    kNoPin
};
// Calls one signing export with exactly one argument spoiled, chosen by `what`. The other
// arguments are those of a good call, so the expected code belongs to that one argument. Every
// case built in Cases for the four signers runs through here.
int32_t SignMisused(decltype(Api::SignDigest1) sign, bool hash, int32_t handle, SignMisuse what,
                    const Fixture& f) {
    // Hashing signers get the 64 data bytes and hash them; the others get the 20-byte digest. Both
    // are exact blocks, so reading past the input length is caught.
    Exact input(hash ? f.data : f.digest);
    const uint32_t input_length = static_cast<uint32_t>(input.size());
    // kRoomShort gives a 127-byte block with length 127, one byte less than a 1024-bit signature
    // needs. Every other misuse gets exactly 128.
    const uint32_t room = what == SignMisuse::kRoomShort ? 127 : 128;
    Exact signature(room);
    // kHugeRoom claims 0xFFFFFFFF bytes of room around a block of exactly 128. The export may only
    // succeed if it writes no more than the signature's 128 bytes.
    uint32_t length = what == SignMisuse::kHugeRoom ? 0xFFFFFFFFu : room;
    // Saved before the call so that Unchanged can compare it with the length after a failure.
    const uint32_t before = length;
    // The second argument is 0xFFFFFFFF in every misuse, where the fault sweep passes 0. A spoiled
    // data length is 0 for kEmpty and 0xFFFFFFFF for kHugeDigest.
    const int32_t result = sign(
        handle, 0xFFFFFFFFu, what == SignMisuse::kNoData ? nullptr : input.data(),
        what == SignMisuse::kEmpty ? 0
                                   : (what == SignMisuse::kHugeDigest ? 0xFFFFFFFFu : input_length),
        what == SignMisuse::kNoSignature ? nullptr : signature.data(),
        what == SignMisuse::kNoLength ? nullptr : &length,
        what == SignMisuse::kNoPin ? nullptr : kDefaultPin);
    // Only a successful run has a signature to check. For the hashing signers the input is `data`,
    // whose SHA-1 is `digest`, so the same check serves all four exports.
    if (result == 0) {
        EXPECT_EQ(length, 128u);
        // Content(128) reads the whole block, which for kHugeRoom is exactly the 128 bytes the
        // export was allowed to fill.
        EXPECT_TRUE(SignatureMatches(f.modulus, f.digest, signature.Content(128)));
    }
    return Unchanged(result, length, before);
}

std::vector<Case> Cases() {
    using F = const Fixture&;
    using A = const Api&;
    // Each entry gives the name, handle kind, card template, result family, expected result in the
    // issuing edition and in the token edition, and the call. Cases() is called once per
    // SweepMisuse, so every lambda is built afresh.
    std::vector<Case> cases = {
        // ---- session
        {"InitEnv1 without a handle variable", Handle::kNone, Template::kIssued,
         TESSERA_FAMILY_SESSION, 2, 2,
         [](A api, int32_t, F) { return api.InitEnv1(kPort, nullptr); }},
        {"Init1 without a handle variable", Handle::kNone, Template::kIssued,
         TESSERA_FAMILY_SESSION, 2, 2, [](A api, int32_t, F) { return api.Init1(kPort, nullptr); }},
        {"InitEnv1 on port 0xFFFFFFFF (COM4, no card)", Handle::kNone, Template::kIssued,
         TESSERA_FAMILY_SESSION, 2, 2,
         [](A api, int32_t, F) {
             // Starts non-zero to show that a failed InitEnv1 writes 0 to the handle variable
             // instead of leaving it as it was.
             int32_t handle = -5;
             const int32_t result = api.InitEnv1(0xFFFFFFFFu, &handle);
             EXPECT_EQ(handle, 0);
             return result;
         }},
        {"ClearEnv1 without a handle variable", Handle::kNone, Template::kIssued,
         TESSERA_FAMILY_SESSION, 9, 9, [](A api, int32_t, F) { return api.ClearEnv1(nullptr); }},
        {"ClearEnv1", Handle::kZero, Template::kIssued, TESSERA_FAMILY_SESSION, 9, 9,
         [](A api, int32_t handle, F) { return api.ClearEnv1(&handle); }},
        {"ClearEnv1", Handle::kUnknown, Template::kIssued, TESSERA_FAMILY_SESSION, 40, 740,
         [](A api, int32_t handle, F) { return api.ClearEnv1(&handle); }},
        {"ClearEnv1 (a second close)", Handle::kClosed, Template::kIssued, TESSERA_FAMILY_SESSION,
         40, 740, [](A api, int32_t handle, F) { return api.ClearEnv1(&handle); }},
        {"Reset1", Handle::kZero, Template::kIssued, TESSERA_FAMILY_SESSION, 9, 9,
         [](A api, int32_t handle, F) { return api.Reset1(handle); }},
        // The issuing edition asks the reader, which answers 6F00 for a handle it never hands out.
        {"Reset1", Handle::kUnknown, Template::kIssued, TESSERA_FAMILY_SESSION, 0x6F00, 740,
         [](A api, int32_t handle, F) { return api.Reset1(handle); }},
        {"Reset1", Handle::kClosed, Template::kIssued, TESSERA_FAMILY_SESSION, 0x6F00, 740,
         [](A api, int32_t handle, F) { return api.Reset1(handle); }},
        {"IdentifyCard1 on port 0xFFFFFFFF (COM4, no card)", Handle::kNone, Template::kIssued,
         TESSERA_FAMILY_SESSION, 2, 2,
         [](A api, int32_t, F) { return api.IdentifyCard1(0xFFFFFFFFu); }},

        // ---- random bytes and card information
        {"GetRanum1 without output or length", Handle::kOpen, Template::kIssued,
         TESSERA_FAMILY_RANDOM_INFO, 20, 20,
         [](A api, int32_t handle, F) { return api.GetRanum1(handle, nullptr, nullptr); }},
        {"GetRanum1 of 8 bytes without output", Handle::kOpen, Template::kIssued,
         TESSERA_FAMILY_RANDOM_INFO, 20, 20,
         [](A api, int32_t handle, F) {
             // An input only: GetRanum1 takes the count through a const pointer. With a null
             // output it must fail with 20 before drawing anything.
             const uint32_t n = 8;
             return api.GetRanum1(handle, nullptr, &n);
         }},
        // 11 bytes take two answers of 10: the second may fill only one byte.
        {"GetRanum1 of 11 bytes into exactly 11", Handle::kOpen, Template::kIssued,
         TESSERA_FAMILY_RANDOM_INFO, 0, 0,
         [](A api, int32_t handle, F) {
             // Worked example: the first answer fills bytes 0–9, and the second must copy only 1
             // of its 10 bytes. Copying all 10 would write 9 bytes past the exact block, and
             // AddressSanitizer would stop the test.
             Exact out(11);
             const uint32_t n = 11;
             return api.GetRanum1(handle, out.data(), &n);
         }},
        {"GetRanum1 of 0 bytes into nothing", Handle::kOpen, Template::kIssued,
         TESSERA_FAMILY_RANDOM_INFO, 0, 0,
         [](A api, int32_t handle, F) {
             // A request for nothing succeeds even with a null output, because no byte is to be
             // written.
             const uint32_t n = 0;
             return api.GetRanum1(handle, nullptr, &n);
         }},
        {"GetRanum1", Handle::kZero, Template::kIssued, TESSERA_FAMILY_RANDOM_INFO, 9, 9,
         [](A api, int32_t handle, F) {
             Exact out(8);
             const uint32_t n = 8;
             return api.GetRanum1(handle, out.data(), &n);
         }},
        // A length no buffer has: the failed first draw must write nothing.
        {"GetRanum1 of 0xFFFFFFFF bytes into 8", Handle::kUnknown, Template::kIssued,
         TESSERA_FAMILY_RANDOM_INFO, 50, 740,
         [](A api, int32_t handle, F) {
             // The length check cannot reject the call before the card is asked, so the draw fails
             // on the handle (50 or 740), and the 8-byte block must receive nothing.
             Exact out(8);
             const uint32_t n = 0xFFFFFFFFu;
             return api.GetRanum1(handle, out.data(), &n);
         }},
        {"GetRanum1 of 0xFFFFFFFF bytes into 8", Handle::kClosed, Template::kIssued,
         TESSERA_FAMILY_RANDOM_INFO, 50, 740,
         [](A api, int32_t handle, F) {
             Exact out(8);
             const uint32_t n = 0xFFFFFFFFu;
             return api.GetRanum1(handle, out.data(), &n);
         }},
        {"GetCardInfo1 without output", Handle::kOpen, Template::kIssued,
         TESSERA_FAMILY_RANDOM_INFO, 20, 20,
         [](A api, int32_t handle, F) {
             // A null output with a non-zero length is refused with 20, and the length must stay
             // 3.
             uint32_t length = 3;
             return Unchanged(api.GetCardInfo1(handle, nullptr, &length), length, 3);
         }},
        {"GetCardInfo1 without length", Handle::kOpen, Template::kIssued,
         TESSERA_FAMILY_RANDOM_INFO, 20, 20,
         [](A api, int32_t handle, F) {
             Exact out(200);
             return api.GetCardInfo1(handle, out.data(), nullptr);
         }},
        {"GetCardInfo1 into exactly 200 bytes, length 0xFFFFFFFF", Handle::kOpen,
         Template::kIssued, TESSERA_FAMILY_RANDOM_INFO, 0, 0,
         [](A api, int32_t handle, F) {
             // A room of 0xFFFFFFFF around exactly 200 bytes. The holder's name must fit, and the
             // length that comes back is its strlen, with no terminator counted.
             Exact out(200);
             uint32_t length = 0xFFFFFFFFu;
             const int32_t result = api.GetCardInfo1(handle, out.data(), &length);
             EXPECT_EQ(length, std::strlen(kHolder));
             return result;
         }},
        {"GetCardInfo1", Handle::kZero, Template::kIssued, TESSERA_FAMILY_RANDOM_INFO, 450, 740,
         [](A api, int32_t handle, F) {
             Exact out(200);
             // 3 is smaller than the holder's name. The call must fail on the handle (450 or 740)
             // before it looks at the room.
             uint32_t length = 3;
             return Unchanged(api.GetCardInfo1(handle, out.data(), &length), length, 3);
         }},
        {"GetCardInfo1", Handle::kUnknown, Template::kIssued, TESSERA_FAMILY_RANDOM_INFO, 450, 740,
         [](A api, int32_t handle, F) {
             Exact out(200);
             uint32_t length = 3;
             return Unchanged(api.GetCardInfo1(handle, out.data(), &length), length, 3);
         }},

        // ---- PIN
        {"LocalVerify1", Handle::kZero, Template::kIssued, TESSERA_FAMILY_PIN, 2, 740,
         [](A api, int32_t handle, F) { return api.LocalVerify1(handle); }},
        {"LocalVerify1", Handle::kUnknown, Template::kIssued, TESSERA_FAMILY_PIN, 2, 740,
         [](A api, int32_t handle, F) { return api.LocalVerify1(handle); }},
        {"LocalVerify1", Handle::kClosed, Template::kIssued, TESSERA_FAMILY_PIN, 2, 740,
         [](A api, int32_t handle, F) { return api.LocalVerify1(handle); }},
        {"VerifyPin1", Handle::kZero, Template::kIssued, TESSERA_FAMILY_PIN, 2, 740,
         [](A api, int32_t handle, F) { return api.VerifyPin1(handle, 0, kDefaultPin, 0); }},
        {"VerifyPin1 without a PIN, reserved 0xFFFFFFFF", Handle::kOpen, Template::kIssued,
         TESSERA_FAMILY_PIN, 3, 3,
         [](A api, int32_t handle, F) {
             // Every argument but the handle is spoiled: both 32-bit arguments are all ones and
             // the PIN is null. The call must fail with 3 instead of sending a PIN to the card.
             return api.VerifyPin1(handle, 0xFFFFFFFFu, nullptr, 0xFFFFFFFFu);
         }},
        {"VerifyPin1", Handle::kUnknown, Template::kIssued, TESSERA_FAMILY_PIN, 2, 740,
         [](A api, int32_t handle, F) { return api.VerifyPin1(handle, 0, kDefaultPin, 0); }},
        {"UnlockPin1 without an unlock code", Handle::kOpen, Template::kIssued,
         TESSERA_FAMILY_PIN, 120, 120,
         [](A api, int32_t handle, F) { return api.UnlockPin1(handle, nullptr, kDefaultPin); }},
        {"UnlockPin1 without a new PIN", Handle::kOpen, Template::kIssued, TESSERA_FAMILY_PIN, 120,
         120, [](A api, int32_t handle, F) { return api.UnlockPin1(handle, kUnlockCode, nullptr); }},
        {"UnlockPin1", Handle::kZero, Template::kIssued, TESSERA_FAMILY_PIN, 2, 740,
         [](A api, int32_t handle, F) {
             // Handle 0 fails with 2 in the issuing edition, as LocalVerify1 and VerifyPin1 do,
             // while ChangeUsePin1 with handle 0 fails with 9.
             return api.UnlockPin1(handle, kUnlockCode, kDefaultPin);
         }},
        {"ChangeUsePin1 without the current PIN", Handle::kOpen, Template::kIssued,
         TESSERA_FAMILY_PIN, 110, 110,
         [](A api, int32_t handle, F) { return api.ChangeUsePin1(handle, nullptr, kOtherPin); }},
        {"ChangeUsePin1 without a new PIN", Handle::kOpen, Template::kIssued, TESSERA_FAMILY_PIN,
         110, 110,
         [](A api, int32_t handle, F) { return api.ChangeUsePin1(handle, kDefaultPin, nullptr); }},
        {"ChangeUsePin1", Handle::kZero, Template::kIssued, TESSERA_FAMILY_PIN, 9, 9,
         [](A api, int32_t handle, F) {
             return api.ChangeUsePin1(handle, kDefaultPin, kOtherPin);
         }},
        {"ChangeUsePin1", Handle::kUnknown, Template::kIssued, TESSERA_FAMILY_PIN, 0x6F00, 740,
         [](A api, int32_t handle, F) {
             // The issuing edition passes on the 6F00 that its reset gets from the reader, just as
             // Reset1 does for an unknown handle.
             return api.ChangeUsePin1(handle, kDefaultPin, kOtherPin);
         }},

        // ---- signing: see SigningCases

        // ---- verification (no card)
        {"VerifyProc1 without a key", Handle::kNone, Template::kIssued, TESSERA_FAMILY_VERIFY, 5,
         5,
         [](A api, int32_t, F f) {
             Exact data(f.data), signature(f.signature);
             // A key length of 140 is claimed with a null key: the null is checked first, and the
             // call returns 5.
             return api.VerifyProc1(0, 0, nullptr, 140, data.data(), 64, signature.data(), 128);
         }},
        {"VerifyProc1 with a key length of 0xFFFFFFFF", Handle::kNone, Template::kIssued,
         TESSERA_FAMILY_VERIFY, 20, 20,
         [](A api, int32_t, F f) {
             Exact key(f.public_key), data(f.data), signature(f.signature);
             // The key block holds the real DER key, but its length is claimed as 0xFFFFFFFF. The
             // call must reject it with 20 without parsing past the block.
             return api.VerifyProc1(0, 0, key.data(), 0xFFFFFFFFu, data.data(), 64,
                                    signature.data(), 128);
         }},
        {"VerifyProc1 without data", Handle::kNone, Template::kIssued, TESSERA_FAMILY_VERIFY, 6, 6,
         [](A api, int32_t, F f) {
             Exact key(f.public_key), signature(f.signature);
             return api.VerifyProc1(0, 0, key.data(), static_cast<uint32_t>(key.size()), nullptr,
                                    64, signature.data(), 128);
         }},
        {"VerifyProc1 with a signature length of 0xFFFFFFFF", Handle::kNone, Template::kIssued,
         TESSERA_FAMILY_VERIFY, 20, 20,
         [](A api, int32_t, F f) {
             Exact key(f.public_key), data(f.data), signature(f.signature);
             return api.VerifyProc1(0, 0, key.data(), static_cast<uint32_t>(key.size()),
                                    data.data(), 64, signature.data(), 0xFFFFFFFFu);
         }},
        {"VerifyProc1 without a signature", Handle::kNone, Template::kIssued,
         TESSERA_FAMILY_VERIFY, 20, 20,
         [](A api, int32_t, F f) {
             Exact key(f.public_key), data(f.data);
             return api.VerifyProc1(0, 0, key.data(), static_cast<uint32_t>(key.size()),
                                    data.data(), 64, nullptr, 128);
         }},
        {"VerifyNoHash1 with a digest length of 0xFFFFFFFF", Handle::kNone, Template::kIssued,
         TESSERA_FAMILY_VERIFY, kAbsent, 20,
         [](A api, int32_t, F f) {
             Exact modulus(f.modulus), digest(f.digest), signature(f.signature);
             // VerifyNoHash1 exists only in the token edition, so this case and the next two are
             // skipped in the issuing edition.
             return api.VerifyNoHash1(0, 0, modulus.data(), 128, digest.data(), 0xFFFFFFFFu,
                                      signature.data(), 128);
         }},
        {"VerifyNoHash1 with a modulus length of 0xFFFFFFFF", Handle::kNone, Template::kIssued,
         TESSERA_FAMILY_VERIFY, kAbsent, 20,
         [](A api, int32_t, F f) {
             Exact modulus(f.modulus), digest(f.digest), signature(f.signature);
             return api.VerifyNoHash1(0, 0, modulus.data(), 0xFFFFFFFFu, digest.data(), 20,
                                      signature.data(), 128);
         }},
        {"VerifyNoHash1 without a signature", Handle::kNone, Template::kIssued,
         TESSERA_FAMILY_VERIFY, kAbsent, 20,
         [](A api, int32_t, F f) {
             Exact modulus(f.modulus), digest(f.digest);
             return api.VerifyNoHash1(0, 0, modulus.data(), 128, digest.data(), 20, nullptr, 128);
         }},

        // ---- RSA (token)
        {"rsaPubkeyEncrypt1 with a plaintext length of 0xFFFFFFFF", Handle::kOpen,
         Template::kIssued, TESSERA_FAMILY_RSA, kAbsent, 20,
         [](A api, int32_t handle, F f) {
             // The plaintext block is 16 bytes of the 0xA5 fill. The call must refuse the
             // 0xFFFFFFFF length with 20 before reading it.
             Exact modulus(f.modulus), plaintext(16), out(128);
             uint32_t length = 128;
             return Unchanged(api.RsaEncrypt1(modulus.data(), plaintext.data(), 0xFFFFFFFFu,
                                              out.data(), &length, handle),
                              length, 128);
         }},
        {"rsaPubkeyEncrypt1 without output", Handle::kOpen, Template::kIssued, TESSERA_FAMILY_RSA,
         kAbsent, 20,
         [](A api, int32_t handle, F f) {
             Exact modulus(f.modulus), plaintext(16);
             uint32_t length = 128;
             return Unchanged(
                 api.RsaEncrypt1(modulus.data(), plaintext.data(), 16, nullptr, &length, handle),
                 length, 128);
         }},
        {"rsaPubkeyEncrypt1 without an output length", Handle::kOpen, Template::kIssued,
         TESSERA_FAMILY_RSA, kAbsent, 20,
         [](A api, int32_t handle, F f) {
             Exact modulus(f.modulus), plaintext(16), out(128);
             return api.RsaEncrypt1(modulus.data(), plaintext.data(), 16, out.data(), nullptr,
                                    handle);
         }},
        {"rsaPubkeyEncrypt1 into 127 bytes", Handle::kOpen, Template::kIssued, TESSERA_FAMILY_RSA,
         kAbsent, 20,
         [](A api, int32_t handle, F f) {
             // A 1024-bit result needs 128 bytes, so a room of 127 is refused with 20, leaving the
             // length 127 and the block unwritten.
             Exact modulus(f.modulus), plaintext(16), out(127);
             uint32_t length = 127;
             return Unchanged(api.RsaEncrypt1(modulus.data(), plaintext.data(), 16, out.data(),
                                              &length, handle),
                              length, 127);
         }},
        {"rsaPubkeyEncrypt1 into exactly 128 bytes, room 0xFFFFFFFF", Handle::kOpen,
         Template::kIssued, TESSERA_FAMILY_RSA, kAbsent, 0,
         [](A api, int32_t handle, F f) {
             // 117 bytes is the most a 128-byte PKCS #1 v1.5 type-2 block holds: 128 minus the 11
             // bytes taken by 00 02, at least eight padding bytes and the 00 separator. So this is
             // the longest plaintext that must still succeed.
             Exact modulus(f.modulus), plaintext(117), out(128);
             uint32_t length = 0xFFFFFFFFu;
             const int32_t result = api.RsaEncrypt1(modulus.data(), plaintext.data(), 117,
                                                    out.data(), &length, handle);
             // The length returned is the ciphertext's 128 bytes, not the 0xFFFFFFFF the room was
             // said to be.
             EXPECT_EQ(length, 128u);
             return result;
         }},
        {"rsaPubkeyEncrypt1", Handle::kZero, Template::kIssued, TESSERA_FAMILY_RSA, kAbsent, 9,
         [](A api, int32_t handle, F f) {
             Exact modulus(f.modulus), plaintext(16), out(128);
             uint32_t length = 128;
             return Unchanged(api.RsaEncrypt1(modulus.data(), plaintext.data(), 16, out.data(),
                                              &length, handle),
                              length, 128);
         }},
        {"rsaPubkeyEncrypt1", Handle::kClosed, Template::kIssued, TESSERA_FAMILY_RSA, kAbsent, 740,
         [](A api, int32_t handle, F f) {
             Exact modulus(f.modulus), plaintext(16), out(128);
             uint32_t length = 128;
             return Unchanged(api.RsaEncrypt1(modulus.data(), plaintext.data(), 16, out.data(),
                                              &length, handle),
                              length, 128);
         }},
        {"rsaPrikeyDecrypt1 without a ciphertext", Handle::kOpen, Template::kIssued,
         TESSERA_FAMILY_RSA, kAbsent, 540,
         [](A api, int32_t handle, F) {
             Exact out(128);
             uint32_t length = 128;
             // A null ciphertext with a claimed length of 128 gives 540, the code the signing
             // exports also use for a missing buffer.
             return Unchanged(api.RsaDecrypt1(0, nullptr, 128, out.data(), &length, handle),
                              length, 128);
         }},
        {"rsaPrikeyDecrypt1 with a ciphertext length of 0xFFFFFFFF", Handle::kOpen,
         Template::kIssued, TESSERA_FAMILY_RSA, kAbsent, 20,
         [](A api, int32_t handle, F f) {
             Exact ciphertext(f.ciphertext), out(128);
             uint32_t length = 128;
             return Unchanged(
                 api.RsaDecrypt1(0, ciphertext.data(), 0xFFFFFFFFu, out.data(), &length, handle),
                 length, 128);
         }},
        {"rsaPrikeyDecrypt1 into 127 bytes", Handle::kOpen, Template::kIssued, TESSERA_FAMILY_RSA,
         kAbsent, 20,
         [](A api, int32_t handle, F f) {
             Exact ciphertext(f.ciphertext), out(127);
             uint32_t length = 127;
             return Unchanged(
                 api.RsaDecrypt1(0, ciphertext.data(), 128, out.data(), &length, handle), length,
                 127);
         }},
        {"rsaPrikeyDecrypt1 without an output length", Handle::kOpen, Template::kIssued,
         TESSERA_FAMILY_RSA, kAbsent, 20,
         [](A api, int32_t handle, F f) {
             Exact ciphertext(f.ciphertext), out(128);
             return api.RsaDecrypt1(0, ciphertext.data(), 128, out.data(), nullptr, handle);
         }},
        // The plaintext (7 bytes) is all that is written, however large the room is said to be.
        {"rsaPrikeyDecrypt1 into exactly 128 bytes, room 0xFFFFFFFF", Handle::kOpen,
         Template::kIssued, TESSERA_FAMILY_RSA, kAbsent, 0,
         [](A api, int32_t handle, F f) {
             Exact ciphertext(f.ciphertext), out(128);
             uint32_t length = 0xFFFFFFFFu;
             // Decrypts the Fixture's ciphertext. Any write past the 7 plaintext bytes stays
             // inside the 128-byte block, and the length check catches it instead.
             const int32_t result =
                 api.RsaDecrypt1(0, ciphertext.data(), 128, out.data(), &length, handle);
             EXPECT_EQ(length, 7u);
             EXPECT_EQ(std::string(out.text(), 7), "misuse!");
             return result;
         }},
        {"rsaPrikeyDecrypt1", Handle::kUnknown, Template::kIssued, TESSERA_FAMILY_RSA, kAbsent,
         740,
         [](A api, int32_t handle, F f) {
             // Run once for each of -1, INT32_MIN and INT32_MAX, each time on the same restored
             // card.
             Exact ciphertext(f.ciphertext), out(128);
             uint32_t length = 128;
             return Unchanged(
                 api.RsaDecrypt1(0, ciphertext.data(), 128, out.data(), &length, handle), length,
                 128);
         }},

        // ---- PEM body: rooms of 0xFFFFFFFF around buffers of exactly the needed size (the
        // null and length cases are in tests/abi/pem_test.cpp)
        {"EncodePEMBlock1 into exactly 8 characters, room 0xFFFFFFFF", Handle::kNone,
         Template::kIssued, TESSERA_FAMILY_PEM, 0, 0,
         [](A api, int32_t, F) {
             // Five bytes are two base64 groups (5 / 3 rounded up = 2), so 2 × 4 = 8 characters.
             // Writing a terminator would be the ninth byte, past the exact block.
             Exact data(Bytes{1, 2, 3, 4, 5}), text(8);
             uint32_t length = 0xFFFFFFFFu;
             const int32_t result = api.EncodePem(data.data(), 5, text.text(), &length);
             EXPECT_EQ(length, 8u);
             return result;
         }},
        {"DecodePEMBlock1 into exactly 5 bytes, room 0xFFFFFFFF", Handle::kNone,
         Template::kIssued, TESSERA_FAMILY_PEM, 0, 0,
         [](A api, int32_t, F) {
             // Eight characters with one '=' decode to 8 / 4 × 3 − 1 = 5 bytes, into a block of
             // exactly 5 while the room is said to be 0xFFFFFFFF.
             Exact text(Bytes{'A', 'Q', 'I', 'D', 'B', 'A', 'U', '='}), data(5);
             uint32_t length = 0xFFFFFFFFu;
             const int32_t result = api.DecodePem(text.text(), 8, data.data(), &length);
             EXPECT_EQ(length, 5u);
             EXPECT_EQ(ToHex(data.Content(5)), "0102030405");
             return result;
         }},

        // ---- certificates
        {"GetSignCert1 without output", Handle::kOpen, Template::kIssued, TESSERA_FAMILY_CERT_READ,
         490, 490,
         [](A api, int32_t handle, F) {
             // Null output with length 3: code 490, with the length unchanged.
             uint32_t length = 3;
             return Unchanged(api.GetSignCert1(handle, nullptr, &length), length, 3);
         }},
        {"GetSignCert1 without length", Handle::kOpen, Template::kIssued,
         TESSERA_FAMILY_CERT_READ, 490, 490,
         [](A api, int32_t handle, F) {
             Exact cert(2048);
             return api.GetSignCert1(handle, cert.data(), nullptr);
         }},
        {"GetSignCert1 into exactly 2048 bytes, length 0xFFFFFFFF", Handle::kOpen,
         Template::kIssued, TESSERA_FAMILY_CERT_READ, 0, 0,
         [](A api, int32_t handle, F f) {
             Exact cert(2048);
             // The only bound the export can keep is the certificate's own size. Content(length)
             // is clamped, so a wrong length fails the comparison instead of reading past the
             // block.
             uint32_t length = 0xFFFFFFFFu;
             const int32_t result = api.GetSignCert1(handle, cert.data(), &length);
             EXPECT_TRUE(cert.Content(length) == f.certificate);
             return result;
         }},
        {"GetSignCert1", Handle::kZero, Template::kIssued, TESSERA_FAMILY_CERT_READ, 2, 740,
         [](A api, int32_t handle, F) {
             Exact cert(2048);
             uint32_t length = 3;
             return Unchanged(api.GetSignCert1(handle, cert.data(), &length), length, 3);
         }},
        {"GetSignCert1", Handle::kUnknown, Template::kIssued, TESSERA_FAMILY_CERT_READ, 2, 740,
         [](A api, int32_t handle, F) {
             Exact cert(2048);
             uint32_t length = 3;
             return Unchanged(api.GetSignCert1(handle, cert.data(), &length), length, 3);
         }},
        {"GetUsrPubKey1 without a certificate", Handle::kNone, Template::kIssued,
         TESSERA_FAMILY_CERT_READ, 340, -1,
         [](A api, int32_t, F) {
             // The issuing edition refuses every GetUsrPubKey1 misuse with 340, the token edition
             // with -1. The only exception is a room one byte short, where the token edition
             // returns -5.
             Exact key(140);
             uint32_t length = 140;
             // 140 is room enough for either edition's key form, so only the null certificate can
             // be the reason for the failure.
             return Unchanged(api.UsrPubKey1(nullptr, key.data(), &length), length, 140);
         }},
        {"GetUsrPubKey1 without output", Handle::kNone, Template::kIssued,
         TESSERA_FAMILY_CERT_READ, 340, -1,
         [](A api, int32_t, F f) {
             Exact cert(f.certificate);
             uint32_t length = 140;
             return Unchanged(api.UsrPubKey1(cert.data(), nullptr, &length), length, 140);
         }},
        {"GetUsrPubKey1 without length", Handle::kNone, Template::kIssued,
         TESSERA_FAMILY_CERT_READ, 340, -1,
         [](A api, int32_t, F f) {
             Exact cert(f.certificate), key(140);
             return api.UsrPubKey1(cert.data(), key.data(), nullptr);
         }},
        // The key form is 140 bytes (issuing) or the 128-byte modulus (token).
        {"GetUsrPubKey1 into one byte short of the key", Handle::kNone, Template::kIssued,
         TESSERA_FAMILY_CERT_READ, 340, -5,
         [](A api, int32_t, F f) {
             // One byte short of the key form the edition writes: 127 against the 128-byte
             // modulus, or 139 against the 140-byte DER key.
             const uint32_t room = f.token ? 127 : 139;
             Exact cert(f.certificate), key(room);
             uint32_t length = room;
             return Unchanged(api.UsrPubKey1(cert.data(), key.data(), &length), length, room);
         }},
        {"GetUsrPubKey1 into exactly the key, room 0xFFFFFFFF", Handle::kNone, Template::kIssued,
         TESSERA_FAMILY_CERT_READ, 0, 0,
         [](A api, int32_t, F f) {
             Exact cert(f.certificate), key(f.token ? 128 : 140);
             uint32_t length = 0xFFFFFFFFu;
             const int32_t result = api.UsrPubKey1(cert.data(), key.data(), &length);
             // Compares exactly the bytes the export claims to have written with the key form of
             // the edition.
             EXPECT_TRUE(key.Content(length) == (f.token ? f.modulus : f.public_key));
             return result;
         }},
        {"GetCertInfo1 without a certificate", Handle::kNone, Template::kIssued,
         TESSERA_FAMILY_CERT_INFO, -1, -1,
         [](A api, int32_t, F) {
             // A certificate length of 100 is claimed with a null pointer. The call must answer -1
             // without dereferencing it.
             Exact value(256);
             uint32_t length = 7;
             int32_t reserved = 0;
             return Unchanged(api.CertInfo1(100, nullptr, 1, &reserved, &length, value.data()),
                              length, 7);
         }},
        {"GetCertInfo1 without a value length, reserved or value", Handle::kNone,
         Template::kIssued, TESSERA_FAMILY_CERT_INFO, -1, -1,
         [](A api, int32_t, F f) {
             Exact cert(f.certificate);
             // All three outputs are null at once. With nothing to keep unchanged, only the result
             // (-1) is checked.
             return api.CertInfo1(static_cast<uint32_t>(cert.size()), cert.data(), 1, nullptr,
                                  nullptr, nullptr);
         }},
        {"GetCertInfo1 of item 0x7FFFFFFF", Handle::kNone, Template::kIssued,
         TESSERA_FAMILY_CERT_INFO, -3, -3,
         [](A api, int32_t, F f) {
             // INT32_MAX and (in the next case) -1 are item numbers that are both out of range,
             // and both must give -3.
             Exact cert(f.certificate), value(256);
             uint32_t length = 7;
             int32_t reserved = 0;
             return Unchanged(api.CertInfo1(static_cast<uint32_t>(cert.size()), cert.data(),
                                            INT32_MAX, &reserved, &length, value.data()),
                              length, 7);
         }},
        {"GetCertInfo1 of item -1", Handle::kNone, Template::kIssued, TESSERA_FAMILY_CERT_INFO,
         -3, -3,
         [](A api, int32_t, F f) {
             Exact cert(f.certificate), value(256);
             uint32_t length = 7;
             int32_t reserved = 0;
             return Unchanged(api.CertInfo1(static_cast<uint32_t>(cert.size()), cert.data(), -1,
                                            &reserved, &length, value.data()),
                              length, 7);
         }},
        // The certificate's first 300 bytes, their length told truthfully: nothing past them
        // may be read.
        {"GetCertInfo1 of a cut certificate", Handle::kNone, Template::kIssued,
         TESSERA_FAMILY_CERT_INFO, -2, -2,
         [](A api, int32_t, F f) {
             // The exact 300-byte block makes the truncation visible to AddressSanitizer. The
             // parser must find the DER incomplete (-2) within those bytes.
             Exact cert(Bytes(f.certificate.begin(), f.certificate.begin() + 300)), value(256);
             uint32_t length = 7;
             int32_t reserved = 0;
             return Unchanged(
                 api.CertInfo1(300, cert.data(), 1, &reserved, &length, value.data()), length, 7);
         }},
        {"GetCertInfo1 with a certificate length of 0xFFFFFFFF", Handle::kNone,
         Template::kIssued, TESSERA_FAMILY_CERT_INFO, 0, 0,
         [](A api, int32_t, F f) {
             // The stated length is 0xFFFFFFFF, yet the call must succeed. It can only do so by
             // going by the certificate's own DER length, since any read past the last byte runs
             // off the exact block.
             Exact cert(f.certificate), value(256);
             uint32_t length = 7;
             int32_t reserved = 0;
             const int32_t result =
                 api.CertInfo1(0xFFFFFFFFu, cert.data(), 1, &reserved, &length, value.data());
             // min against 256 keeps the text read inside the value block, even if `length` comes
             // back larger.
             EXPECT_EQ(std::string(value.text(), std::min<uint32_t>(length, 256)), kHolder);
             return result;
         }},
        {"GetCertVerified1 without a certificate", Handle::kNone, Template::kIssued,
         TESSERA_FAMILY_CERT_CHECK, 4, 4,
         [](A api, int32_t, F) { return api.CertVerified1(0xFFFFFFFFu, 0, nullptr, nullptr); }},
        {"GetCertVerified1 of a cut certificate", Handle::kNone, Template::kIssued,
         TESSERA_FAMILY_CERT_CHECK, 4, 4,
         [](A api, int32_t, F f) {
             // As with the cut certificate in GetCertInfo1, an incomplete DER must be rejected
             // from within the 300 bytes, here with 4.
             Exact cert(Bytes(f.certificate.begin(), f.certificate.begin() + 300));
             return api.CertVerified1(0, 300, cert.data(), nullptr);
         }},
        {"GetCertVerified1 with a certificate length of 0xFFFFFFFF", Handle::kNone,
         Template::kIssued, TESSERA_FAMILY_CERT_CHECK, 0, 0,
         [](A api, int32_t, F f) {
             Exact cert(f.certificate);
             // A null time is passed with an oversized length. The call is expected to check the
             // certificate and return 0, reading nothing past its encoded end.
             return api.CertVerified1(0, 0xFFFFFFFFu, cert.data(), nullptr);
         }},
        // The time is compared as given, character by character: any text gets one of the
        // verdicts (0 is returned when all do), and a long one is read no further than needed.
        {"GetCertVerified1 with times that are no times", Handle::kNone, Template::kIssued,
         TESSERA_FAMILY_CERT_CHECK, 0, 0,
         [](A api, int32_t, F f) {
             Exact cert(f.certificate);
             const std::string long_time(5000, '9');
             // Keeps the last result outside the verdict range. The case returns 0 only when every
             // time string got a verdict.
             int32_t outside = 0;
             for (const char* time :
                  {"x", "2026", "20261399999999", "-0000000000000", long_time.c_str()}) {
                 const int32_t result =
                     api.CertVerified1(0, static_cast<uint32_t>(cert.size()), cert.data(), time);
                 // Any verdict from TESSERA_CERT_VALID to TESSERA_CERT_UNUSABLE is accepted. The
                 // case tests that parsing never fails, not which verdict comes back.
                 if (result < TESSERA_CERT_VALID || result > TESSERA_CERT_UNUSABLE) {
                     ADD_FAILURE() << time << ": " << result;
                     outside = result;
                 }
             }
             return outside;
         }},

        // ---- issuing (issuing edition)
        {"FormatCard1", Handle::kZero, Template::kPrepared, TESSERA_FAMILY_ISSUE, 380, kAbsent,
         [](A api, int32_t handle, F) { return api.FormatCard1(handle); }},
        {"FormatCard1", Handle::kUnknown, Template::kPrepared, TESSERA_FAMILY_ISSUE, 380, kAbsent,
         [](A api, int32_t handle, F) { return api.FormatCard1(handle); }},
        {"InitCard1 without a key buffer", Handle::kOpen, Template::kBlank, TESSERA_FAMILY_ISSUE,
         20, kAbsent,
         [](A api, int32_t handle, F) {
             uint32_t length = 3;
             // A null key buffer on a blank card is refused with 20 before any issuing step
             // touches the card.
             return Unchanged(api.InitCard1(handle, nullptr, &length, ""), length, 3);
         }},
        {"InitCard1 without a key length", Handle::kOpen, Template::kBlank, TESSERA_FAMILY_ISSUE,
         20, kAbsent,
         [](A api, int32_t handle, F) {
             Exact key(140);
             return api.InitCard1(handle, key.data(), nullptr, "");
         }},
        {"InitCard1 without an issuer code", Handle::kOpen, Template::kBlank, TESSERA_FAMILY_ISSUE,
         20, kAbsent,
         [](A api, int32_t handle, F) {
             Exact key(140);
             uint32_t length = 3;
             return Unchanged(api.InitCard1(handle, key.data(), &length, nullptr), length, 3);
         }},
        {"InitCard1 with a 5000-character issuer code", Handle::kOpen, Template::kIssued,
         TESSERA_FAMILY_ISSUE, 130, kAbsent,
         [](A api, int32_t handle, F) {
             Exact key(140);
             uint32_t length = 3;
             // 5000 characters, far beyond any issuer code, on an issued card. The case expects
             // 130, with the length left at 3.
             const std::string code(5000, 'I');
             return Unchanged(api.InitCard1(handle, key.data(), &length, code.c_str()), length,
                              3);
         }},
        {"InitCard1 into exactly 140 bytes", Handle::kOpen, Template::kBlank,
         TESSERA_FAMILY_ISSUE, 0, kAbsent,
         [](A api, int32_t handle, F) {
             Exact key(140);
             uint32_t length = 0xFFFFFFFFu;
             // A blank card is prepared inside the case: the key buffer is exactly 140 bytes, and
             // the room is said to be 0xFFFFFFFF.
             const int32_t result = api.InitCard1(handle, key.data(), &length, "");
             EXPECT_EQ(length, 140u);
             return result;
         }},
        {"InitCard1", Handle::kZero, Template::kBlank, TESSERA_FAMILY_ISSUE, 9, kAbsent,
         [](A api, int32_t handle, F) {
             Exact key(140);
             uint32_t length = 3;
             return Unchanged(api.InitCard1(handle, key.data(), &length, ""), length, 3);
         }},
        {"InitCard1", Handle::kUnknown, Template::kBlank, TESSERA_FAMILY_ISSUE, 1000, kAbsent,
         [](A api, int32_t handle, F) {
             // InitCard1 maps its reset's failure to 1000, so the reader's 6F00 for an unknown
             // handle does not come through here, unlike Reset1 and WriteCard1.
             Exact key(140);
             uint32_t length = 3;
             return Unchanged(api.InitCard1(handle, key.data(), &length, ""), length, 3);
         }},
        {"WriteCard1", Handle::kZero, Template::kPrepared, TESSERA_FAMILY_ISSUE, 9, kAbsent,
         [](A api, int32_t handle, F f) { return WriteCard(api, handle, f.certificate); }},
        {"WriteCard1", Handle::kUnknown, Template::kPrepared, TESSERA_FAMILY_ISSUE, 0x6F00,
         kAbsent, [](A api, int32_t handle, F f) { return WriteCard(api, handle, f.certificate); }},
        {"WriteCard1 without an unlock code", Handle::kOpen, Template::kPrepared,
         TESSERA_FAMILY_ISSUE, 280, kAbsent,
         [](A api, int32_t handle, F f) {
             Exact cert(f.certificate);
             // A certificate but no unlock code, with every DER object null and the lengths 0. The
             // case expects 280.
             return api.WriteCard1(handle, cert.data(), nullptr, nullptr, nullptr, nullptr, 0, 0,
                                   nullptr, 0, nullptr);
         }},
        // With no certificate there is no common name for the card-information file.
        {"WriteCard1 without a certificate", Handle::kOpen, Template::kPrepared,
         TESSERA_FAMILY_ISSUE, -1, kAbsent,
         [](A api, int32_t handle, F) {
             // The unlock code is copied into an exact 8-byte block with no terminator, so the
             // export must read no more than 8 bytes of it.
             Exact code(Bytes(kUnlockCode, kUnlockCode + 8));
             return api.WriteCard1(handle, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   0xFFFFFFFFu, 0xFFFFFFFFu, nullptr, 0xFFFFFFFFu, code.data());
         }},
        // Only the certificate and the unlock code are needed; the DER objects and the text
        // may be left out.
        {"WriteCard1 with only a certificate and an unlock code", Handle::kOpen,
         Template::kPrepared, TESSERA_FAMILY_ISSUE, 0, kAbsent,
         [](A api, int32_t handle, F f) {
             // The same call as the case above, but with the certificate present. It must issue
             // the card (0) although the lengths of the absent objects are 0xFFFFFFFF.
             Exact cert(f.certificate), code(Bytes(kUnlockCode, kUnlockCode + 8));
             return api.WriteCard1(handle, cert.data(), nullptr, nullptr, nullptr, nullptr,
                                   0xFFFFFFFFu, 0xFFFFFFFFu, nullptr, 0xFFFFFFFFu, code.data());
         }},
    };
    // ---- signing, through each of the four exports
    struct Signer {
        const char* name;
        // A pointer to member, applied to the edition's Api in each lambda, so one Signer entry
        // serves both editions.
        decltype(Api::SignDigest1) Api::*sign;
        bool hash;
        // Whether the export first checks the application PIN on the card. This decides the
        // issuing edition's result for a bad handle: 2 when true, 90 when false.
        bool app_pin;
        // Sign_NoHash1 exists only in the token edition. Its issuing expectations are kAbsent, so
        // SweepMisuse skips them.
        bool token_only;
    };
    const Signer signers[] = {
        {"SignProc1", &Api::SignProc1, true, true, false},
        {"SignProc_Sp", &Api::SignProcSp, true, false, false},
        {"SignDigest1", &Api::SignDigest1, false, true, false},
        {"Sign_NoHash1", &Api::SignNoHash1, false, true, true},
    };
    const struct {
        SignMisuse what;
        const char* pattern;
        // The hashing exports report missing or empty data with 510, while the digest exports
        // report it with 540, the same code as for a missing or short signature buffer.
        int32_t hashed;  // result for SignProc1 / SignProc_Sp
        int32_t digest;  // result for SignDigest1 / Sign_NoHash1
    } misuses[] = {
        {SignMisuse::kNoData, "without data", 510, 540},
        {SignMisuse::kEmpty, "with a length of 0", 510, 540},
        {SignMisuse::kNoSignature, "without a signature buffer", 540, 540},
        {SignMisuse::kNoLength, "without a signature length", 540, 540},
        {SignMisuse::kHugeRoom, "into exactly 128 bytes, room 0xFFFFFFFF", 0, 0},
        {SignMisuse::kRoomShort, "into 127 bytes", 540, 540},
        {SignMisuse::kNoPin, "without a PIN", 90, 90},
    };
    for (const Signer& signer : signers) {
        for (const auto& misuse : misuses) {
            // Both editions expect the same code for a misuse. Only Sign_NoHash1's absence in the
            // issuing edition makes the two columns differ.
            const int32_t expected = signer.hash ? misuse.hashed : misuse.digest;
            const std::string name = std::string(signer.name) + " " + misuse.pattern;
            cases.push_back({name, Handle::kOpen, Template::kIssued, TESSERA_FAMILY_SIGN,
                             signer.token_only ? kAbsent : expected, expected,
                             [signer, what = misuse.what](A api, int32_t handle, F f) {
                                 return SignMisused(api.*signer.sign, signer.hash, handle, what, f);
                             }});
        }
        // Only the digest exports take the digest length as given. A hashing export's input length
        // is a data length, and this loop leaves it unchecked.
        if (!signer.hash) {
            const std::string name =
                std::string(signer.name) + " with a digest length of 0xFFFFFFFF";
            cases.push_back({name, Handle::kOpen, Template::kIssued, TESSERA_FAMILY_SIGN,
                             signer.token_only ? kAbsent : 540, 540,
                             [signer](A api, int32_t handle, F f) {
                                 return SignMisused(api.*signer.sign, false, handle,
                                                    SignMisuse::kHugeDigest, f);
                             }});
        }
        // Without the application PIN (SignProc_Sp) the user PIN is the first thing refused.
        const int32_t bad_handle_issuing = signer.app_pin ? 2 : 90;
        // Each bad handle is tried with kHugeRoom. The call must fail on the handle before it
        // could write through the 0xFFFFFFFF room, and Unchanged checks that it left that length
        // alone.
        for (const Handle kind : {Handle::kZero, Handle::kUnknown, Handle::kClosed}) {
            cases.push_back({signer.name, kind, Template::kIssued, TESSERA_FAMILY_SIGN,
                             signer.token_only ? kAbsent : bad_handle_issuing, 740,
                             [signer](A api, int32_t handle, F f) {
                                 // The token edition expects 740 for all three kinds, while the
                                 // issuing edition answers with the first check that needs the
                                 // card (2 or 90).
                                 return SignMisused(api.*signer.sign, signer.hash, handle,
                                                    SignMisuse::kHugeRoom, f);
                             }});
        }
    }
    return cases;
}

// Returns the handles the case runs with, one call each. Sessions for kOpen and kClosed are opened
// here, after SweepMisuse has restored the case's card, so they see that template.
std::vector<int32_t> HandlesFor(Handle kind, const Api& api) {
    switch (kind) {
        case Handle::kOpen:
            // A new session for each case. SweepMisuse closes it after the call.
            return {OpenCard(api)};
        case Handle::kZero:
        case Handle::kNone:
            return {0};
        case Handle::kUnknown:
            return {-1, INT32_MIN, INT32_MAX};
        case Handle::kClosed: {
            // The handle is closed before the call, so the number the case gets is one the API no
            // longer has open.
            int32_t handle = OpenCard(api);
            int32_t closing = handle;
            EXPECT_EQ(api.ClearEnv1(&closing), 0);
            return {handle};
        }
    }
    // Reached only with a value outside the enum. The empty list runs the case zero times.
    return {};
}

const char* HandleName(Handle kind) {
    switch (kind) {
        case Handle::kOpen:
            return "open handle";
        case Handle::kZero:
            return "handle 0";
        case Handle::kUnknown:
            return "handle never opened";
        case Handle::kClosed:
            return "handle already closed";
        case Handle::kNone:
            // Leaves only the number (0) in the trace, since the call takes no handle.
            return "";
    }
    return "";
}

void SweepMisuse(Edition edition) {
    const Api& api = EditionApi(edition);
    // Built before the first case. It restores the issued card itself, so every case still
    // restores its own template next.
    const Fixture& fixture = Shared(edition);
    int calls = 0;
    for (const Case& c : Cases()) {
        // Picks the column of the edition under test. The issuing and token expectations often
        // differ for the same misuse.
        const int32_t expected = edition == Edition::kToken ? c.token : c.issuing;
        if (expected == kAbsent) {
            continue;
        }
        // Clears any fault left armed by the fault sweep's double, so every call here meets a
        // reader that answers truthfully.
        DisarmAll();
        // One restore for the whole case. The three unknown handles therefore share a card that
        // the earlier calls may have changed.
        Restore(edition, c.card);
        for (const int32_t handle : HandlesFor(c.handle, api)) {
            SCOPED_TRACE(std::string(Name(edition)) + " edition: " + c.name + " (" +
                         HandleName(c.handle) + " " + std::to_string(handle) + ")");
            const int32_t result = c.call(api, handle, fixture);
            ++calls;
            // The exact documented code is required, not merely a failure.
            EXPECT_EQ(result, expected);
            if (result != 0) {
                // Every failure code must be one Tessera_Results.h can explain within the case's
                // family.
                EXPECT_NE(Tessera_ResultFind(c.family, result), nullptr)
                    << "Tessera_Results.h has no sentence for " << result;
            }
            // Only kOpen sessions are still open after the call. kClosed was closed by HandlesFor,
            // and the other kinds never open one.
            if (c.handle == Handle::kOpen) {
                int32_t closing = handle;
                EXPECT_EQ(api.ClearEnv1(&closing), 0);
            }
        }
    }
    // After all the misuse, the card still serves.
    Restore(edition, Template::kIssued);
    // Uses the fixture's key and certificate, which match the issued template that was just
    // restored.
    ExpectUsable(api, fixture.public_key, fixture.certificate);
    std::printf("%s edition: %d misused calls\n", Name(edition), calls);
}

// Runs every case whose issuing column is not kAbsent, then checks that the issued card still
// serves.
TEST(Misuse, IssuingEdition) {
    SweepMisuse(Edition::kIssuing);
}

// The token edition adds Sign_NoHash1, VerifyNoHash1 and the RSA exports, and skips the issuing
// steps, whose token column is kAbsent.
TEST(Misuse, TokenEdition) {
    SweepMisuse(Edition::kToken);
}

}  // namespace
}  // namespace tessera::test::sweep

// The PKCS #11 functions of the module.  Every function returns a CKR_ value for any input:
// arguments are checked before use, and nothing thrown inside leaves a function.
//
// Locking: C_Initialize and C_Finalize hold the module's lifecycle lock exclusively, every
// other function holds it shared.  All work on a token (its card, its sessions' operations)
// happens under the token's mutex, so calls on one token are serialised while tokens work in
// parallel; the session table has its own short-lived mutex, always taken after a token's.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cryptoki.h"
#include "debug.h"
#include "host_crypto.h"
#include "objects.h"
#include "platform.h"
#include "platform/wipe.h"
#include "product.h"
#include "token.h"

namespace tessera::pkcs11 {
namespace {

constexpr CK_ULONG kSlotCount = 4;  // the product's ports COM1 to COM4
// Eleven bytes of each block are fixed (the leading 00, the block type, at least eight padding
// bytes and the 00 before the payload); this bounds raw sign input, encryption input and decrypted
// output.
constexpr CK_ULONG kMaxPlaintext = kSignatureSize - 11;
// C_GenerateRandom asks the card for at most this many bytes (1 MiB) per call.
constexpr std::uint32_t kRandomChunk = 1U << 20;

// Fills a blank-padded PKCS #11 text field, cut at a character boundary, control characters
// shown as blanks.
template <std::size_t N>
void Pad(CK_UTF8CHAR (&field)[N], const std::string& text) {
    // Blanks first: PKCS #11 text fields are padded with blanks, not ended by a NUL.
    std::memset(field, ' ', N);
    std::size_t length = std::min(text.size(), N);
    // e.g. N = 32 and a two-byte character at offsets 31 and 32: text[32] is a continuation byte,
    // so length steps back to 31 and the whole character is dropped.
    if (length < text.size()) {
        // Do not cut a UTF-8 sequence: step back over continuation bytes.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes of multi-byte UTF-8 characters are all 0x80 or above, so only ASCII control
        // characters become blanks.
        field[i] = c < 0x20 || c == 0x7F ? ' ' : c;
    }
}

// One operation of a session; a session keeps one per kind, so a sign, a verify, an encrypt, a
// decrypt and a digest can be active at once.
struct Operation {
    bool active = false;
    CK_MECHANISM_TYPE mechanism = 0;
    ObjectKind key = ObjectKind::kPrivateKey;
    // Set for CKM_SHA1_RSA_PKCS signing and verifying and for digesting; without it input collects
    // in gathered.
    std::unique_ptr<Sha1> sha;
    Bytes gathered;  // the input of a raw RSA operation fed in parts
    // Set by an Update call; the single-part C_Sign, C_Verify and C_Digest then answer
    // CKR_OPERATION_ACTIVE.
    bool parts = false;
    Bytes result;  // output made but not yet handed over (a too-small buffer)
    // Lets a retry after CKR_BUFFER_TOO_SMALL hand over the same bytes without redoing the work or
    // asking the card again.
    bool has_result = false;

    Operation() = default;
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    ~Operation() { End(); }

    void Start(CK_MECHANISM_TYPE m, ObjectKind k) {
        // A previous operation of this kind is ended, and its data wiped, before the new one
        // starts.
        End();
        active = true;
        mechanism = m;
        key = k;
    }
    void End() {
        // Wiped before clear, as clear keeps the storage it had.
        tessera::platform::Wipe(gathered.data(), gathered.size());
        tessera::platform::Wipe(result.data(), result.size());
        gathered.clear();
        result.clear();
        sha.reset();
        active = false;
        parts = false;
        has_result = false;
    }
};

struct Session {
    CK_SESSION_HANDLE handle = 0;
    CK_SLOT_ID slot = 0;
    CK_FLAGS flags = 0;
    // Search state: C_FindObjectsInit fills found, C_FindObjects hands it out from found_at,
    // C_FindObjectsFinal ends it.
    bool finding = false;
    std::vector<CK_OBJECT_HANDLE> found;
    std::size_t found_at = 0;
    Operation sign;
    Operation verify;
    Operation encrypt;
    Operation decrypt;
    Operation digest;
};

// Everything C_Initialize builds and C_Finalize tears down; slot IDs 1 to kSlotCount name
// tokens[0] onwards.
struct Module {
    Product product;
    std::vector<std::unique_ptr<Token>> tokens;
    std::mutex sessions_mutex;
    std::map<CK_SESSION_HANDLE, std::shared_ptr<Session>> sessions;
    // Handles start at 1 and only grow, so 0 never names a session; RemoveSessions takes 0 to mean
    // all of a token's.
    CK_SESSION_HANDLE next_session = 1;

    Token* TokenOf(CK_SLOT_ID slot) {
        // Slot 0 and any slot past the last token give nullptr.
        if (slot < 1 || slot > tokens.size()) {
            return nullptr;
        }
        return tokens[slot - 1].get();
    }
    // The shared_ptr keeps a session alive for the call using it even if another thread removes it
    // from the table meanwhile.
    std::shared_ptr<Session> FindSession(CK_SESSION_HANDLE handle) {
        std::lock_guard lock(sessions_mutex);
        const auto it = sessions.find(handle);
        return it == sessions.end() ? nullptr : it->second;
    }
};

// Held shared by every call through Run and exclusively by C_Initialize and C_Finalize, so
// finalising waits for calls in progress and g_module cannot vanish under one.
std::shared_mutex g_lifecycle;
Module* g_module = nullptr;

template <typename Body>
CK_RV Run(Body&& body) noexcept {
    try {
        std::shared_lock lock(g_lifecycle);
        if (g_module == nullptr) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        return body(*g_module);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// Runs `body` with the session and its token, under the token's mutex.
template <typename Body>
CK_RV WithSession(CK_SESSION_HANDLE handle, Body&& body) noexcept {
    return Run([&](Module& m) -> CK_RV {
        const std::shared_ptr<Session> session = m.FindSession(handle);
        if (!session) {
            return CKR_SESSION_HANDLE_INVALID;
        }
        Token& token = *m.TokenOf(session->slot);
        // The token's mutex is taken before the second lookup takes the table's, keeping the order
        // token first, table second.
        std::lock_guard lock(token.mutex());
        if (!m.FindSession(handle)) {
            return CKR_SESSION_CLOSED;  // closed by another thread meanwhile
        }
        return body(m, *session, token);
    });
}

// ---- Objects --------------------------------------------------------------------------------

// The object a handle names, if the session may see it.  The private key is there once the
// user is logged in (a card that takes the user PIN is personalised) and needs no card data;
// the certificate and the public key exist when the card's certificate does.  *data is the
// card's data when it is read, else nullptr.
CK_RV Visible(Module& m, Session& s, Token& t, CK_OBJECT_HANDLE handle, ObjectKind& kind,
              const CardData** data) {
    // The handle must name an object of this session's slot.
    if (!ObjectKindOf(handle, s.slot, kind)) {
        return CKR_OBJECT_HANDLE_INVALID;
    }
    if (kind == ObjectKind::kPrivateKey) {
        if (!t.logged_in) {
            return CKR_OBJECT_HANDLE_INVALID;
        }
        const CardData* cached = t.Cached();
        *data = cached != nullptr && cached->certificate ? cached : nullptr;
        return CKR_OK;
    }
    const CardData& card = t.Data(m.product);
    if (!card.certificate) {
        return CKR_OBJECT_HANDLE_INVALID;
    }
    *data = &card;
    return CKR_OK;
}

// The card's data for attributes the template asks of an object, read only when the template
// needs something that comes from the certificate.
const CardData* DataFor(Module& m, Token& t, ObjectKind kind, const CardData* data,
                        const CK_ATTRIBUTE* templ, CK_ULONG count) {
    // When every asked attribute can be answered without the certificate, no card command is sent.
    if (data != nullptr || KnownWithoutCard(kind, m.product.edition, templ, count)) {
        return data;
    }
    const CardData& card = t.Data(m.product);
    // nullptr when the card has no certificate.
    return card.certificate ? &card : nullptr;
}

// ---- Mechanisms -----------------------------------------------------------------------------

enum class Use { kSign, kVerify, kEncrypt, kDecrypt, kDigest };

struct MechanismEntry {
    CK_MECHANISM_TYPE type;
    CK_FLAGS flags;
    bool token_only_decrypt;
};

// Zero flags mark an unknown mechanism; decryption is offered only by the token edition, so
// CheckMechanism refuses it for the issuing edition.
CK_FLAGS MechanismFlags(CK_MECHANISM_TYPE type, Edition edition) {
    switch (type) {
        case CKM_RSA_PKCS:
            return CKF_HW | CKF_SIGN | CKF_VERIFY | CKF_ENCRYPT |
                   (edition == Edition::kToken ? CKF_DECRYPT : 0);
        case CKM_SHA1_RSA_PKCS:
            return CKF_HW | CKF_SIGN | CKF_VERIFY;
        case CKM_SHA_1:
            return CKF_DIGEST;
        default:
            return 0;
    }
}

// The order C_GetMechanismList reports.
constexpr CK_MECHANISM_TYPE kMechanisms[] = {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA_1};

CK_RV CheckMechanism(const CK_MECHANISM* mechanism, Use use, Edition edition) {
    if (mechanism == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // Indexed by Use, so its order must follow the enum's.
    static constexpr CK_FLAGS kUseFlag[] = {CKF_SIGN, CKF_VERIFY, CKF_ENCRYPT, CKF_DECRYPT,
                                            CKF_DIGEST};
    const CK_FLAGS flags = MechanismFlags(mechanism->mechanism, edition);
    if ((flags & kUseFlag[static_cast<int>(use)]) == 0) {
        return CKR_MECHANISM_INVALID;
    }
    // None of the three mechanisms takes a parameter, so any given one is refused.
    if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    return CKR_OK;
}

// Starts a key operation after checking the mechanism and the key.
CK_RV StartKeyOperation(Module& m, Session& s, Token& t, Operation& op, const CK_MECHANISM* mech,
                        CK_OBJECT_HANDLE key, Use use) {
    // A second Init of the same kind is refused rather than replacing the running operation.
    if (op.active) {
        return CKR_OPERATION_ACTIVE;
    }
    if (const CK_RV rv = CheckMechanism(mech, use, m.product.edition); rv != CKR_OK) {
        return rv;
    }
    ObjectKind kind{};
    if (!ObjectKindOf(key, s.slot, kind) || kind == ObjectKind::kCertificate) {
        return CKR_KEY_HANDLE_INVALID;
    }
    // Sign and decrypt need the private key, verify and encrypt the public one; e.g. C_SignInit
    // with the public key's handle gives CKR_KEY_FUNCTION_NOT_PERMITTED.
    const bool private_use = use == Use::kSign || use == Use::kDecrypt;
    if (private_use != (kind == ObjectKind::kPrivateKey)) {
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    if (kind == ObjectKind::kPrivateKey) {
        // The card holds the key: nothing of the card is read before it is used.
        if (!t.logged_in) {
            return CKR_USER_NOT_LOGGED_IN;
        }
    } else {
        // Public-key work is done on the host with the certificate's key, so the certificate is
        // read here and its modulus must be kSignatureSize bytes.
        const CardData& card = t.Data(m.product);
        if (!card.certificate) {
            return CKR_KEY_HANDLE_INVALID;
        }
        if (card.key.modulus.size() != kSignatureSize) {
            return CKR_KEY_SIZE_RANGE;
        }
    }
    op.Start(mech->mechanism, kind);
    // Only the hashing mechanism gets a Sha1; with CKM_RSA_PKCS op.sha stays null and Feed gathers
    // the raw input instead.
    if (mech->mechanism == CKM_SHA1_RSA_PKCS) {
        op.sha = std::make_unique<Sha1>();
        if (!op.sha->ok()) {
            op.End();
            return CKR_FUNCTION_FAILED;
        }
    }
    return CKR_OK;
}

// Hands an operation's output over by the rules for output buffers: a null buffer asks for
// the length (`bound`, or the made output's), a short one gets CKR_BUFFER_TOO_SMALL with the
// length needed and keeps the operation, anything else ends it.  With `exact`, bound is the
// output's length, and a short buffer is refused before anything is made (and before the card
// is asked).
template <typename Make>
CK_RV Deliver(Operation& op, CK_BYTE_PTR out, CK_ULONG_PTR out_length, CK_ULONG bound, bool exact,
              Make&& make) {
    // Without somewhere to put the length the call cannot follow the output rules, so the
    // operation ends.
    if (out_length == nullptr) {
        op.End();
        return CKR_ARGUMENTS_BAD;
    }
    // A length query makes nothing and keeps the operation: it reports a kept result's size, else
    // bound.
    if (out == nullptr) {
        *out_length = op.has_result ? op.result.size() : bound;
        return CKR_OK;
    }
    if (!op.has_result) {
        // With exact, a short buffer is answered from bound alone, so signing sends no card
        // command and no PIN.
        if (exact && *out_length < bound) {
            *out_length = bound;
            return CKR_BUFFER_TOO_SMALL;
        }
        Bytes made;
        // make may fail after partly filling made; what it holds is wiped and the operation ends.
        if (const CK_RV rv = make(made); rv != CKR_OK) {
            tessera::platform::Wipe(made.data(), made.size());
            op.End();
            return rv;
        }
        op.result = std::move(made);
        op.has_result = true;
    }
    // Without exact the real size is known only now; the result stays in op for the retry.
    if (*out_length < op.result.size()) {
        *out_length = op.result.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    if (!op.result.empty()) {
        std::memcpy(out, op.result.data(), op.result.size());
    }
    *out_length = op.result.size();
    op.End();
    return CKR_OK;
}

// The card signs a SHA-1 digest with the PIN given at C_Login: the product's sign presents it.
CK_RV SignDigestOnCard(Module& m, Token& t, const Bytes& digest, Bytes& out) {
    // The PIN kept by Login is passed to the card's sign on every signature; without it there is
    // nothing to sign with.
    if (!t.logged_in || !t.pin.set()) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    if (digest.size() != kSha1Size) {
        return CKR_FUNCTION_FAILED;
    }
    std::uint8_t signature[kSignatureSize] = {};
    std::uint32_t length = sizeof signature;
    const std::int32_t result = m.product.SignDigest1(t.handle(), 0, digest.data(), kSha1Size,
                                                      signature, &length, t.pin.data());
    if (result == TESSERA_E_SIGN_PIN_WRONG || result == TESSERA_E_PIN_BLOCKED) {
        // The PIN of C_Login no longer opens the card (changed or blocked elsewhere).
        t.RecordPinResult(result == TESSERA_E_PIN_BLOCKED ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT);
        t.Logout();
        return CKR_USER_NOT_LOGGED_IN;
    }
    // A zero length or one past kSignatureSize is taken as a device failure.
    if (result != TESSERA_OK || length == 0 || length > kSignatureSize) {
        Debug("the card's sign failed: result " + std::to_string(result));
        return CKR_DEVICE_ERROR;
    }
    // A number with fewer significant bytes than the modulus: leading zero bytes.
    out.assign(kSignatureSize - length, 0);
    out.insert(out.end(), signature, signature + length);
    // Never hand out a signature the certificate's key does not verify, when the certificate
    // has been read; it is not read for this alone: that would add card commands to every
    // signature of a program that asks nothing else of the card.
    const CardData* card = t.Cached();
    if (card != nullptr && card->certificate &&
        !VerifyBlockType1(card->key, out, DigestInfoOf(digest.data()))) {
        Debug("the card's signature does not verify with its certificate's key");
        out.clear();
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

CK_RV DecryptOnCard(Module& m, Token& t, const Bytes& ciphertext, Bytes& out) {
    if (!t.logged_in) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    // The card takes exactly one modulus-sized block.
    if (ciphertext.size() != kSignatureSize) {
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    std::uint8_t plain[kSignatureSize] = {};
    std::uint32_t length = sizeof plain;
    const std::int32_t result =
        m.product.RsaDecrypt1(0, ciphertext.data(), kSignatureSize, plain, &length, t.handle());
    CK_RV rv = CKR_OK;
    // Card results become PKCS #11 codes: a block that does not unpad is invalid data, an
    // out-of-range argument a length error, anything else a device error.
    if (result == TESSERA_E_REVERSE_FAILED) {
        rv = CKR_ENCRYPTED_DATA_INVALID;
    } else if (result == TESSERA_E_ARG_RANGE) {
        rv = CKR_ENCRYPTED_DATA_LEN_RANGE;
    } else if (result != TESSERA_OK || length > sizeof plain) {
        Debug("the card's decrypt failed: result " + std::to_string(result));
        rv = CKR_DEVICE_ERROR;
    } else {
        out.assign(plain, plain + length);
    }
    // Wiped on every path, success included, since it held plaintext; out has its own copy.
    tessera::platform::Wipe(plain, sizeof plain);
    return rv;
}

// The signature of a sign operation over its whole input.
CK_RV MakeSignature(Module& m, Token& t, Operation& op, Bytes& out) {
    Bytes digest;
    // With CKM_SHA1_RSA_PKCS the host hashes; Final ends the hash, so a signature is made once per
    // operation.
    if (op.mechanism == CKM_SHA1_RSA_PKCS) {
        std::uint8_t d[kSha1Size];
        if (!op.sha || !op.sha->Final(d)) {
            return CKR_FUNCTION_FAILED;
        }
        digest.assign(d, d + kSha1Size);
    } else {
        // The card signs SHA-1 DigestInfos only: any other input would give a signature of
        // something else.
        if (op.gathered.size() > kMaxPlaintext) {
            return CKR_DATA_LEN_RANGE;
        }
        // e.g. 35 bytes starting with the SHA-1 DigestInfo prefix give their last 20 bytes; any
        // other input gives CKR_DATA_INVALID.
        std::optional<Bytes> inner = DigestOfDigestInfo(op.gathered);
        if (!inner) {
            return CKR_DATA_INVALID;
        }
        digest = std::move(*inner);
    }
    return SignDigestOnCard(m, t, digest, out);
}

// Feeds input to a sign or verify operation; raw RSA input is gathered up to what fits a block.
CK_RV Feed(Operation& op, CK_BYTE_PTR data, CK_ULONG length) {
    // A null pointer with zero length is an empty part.
    if (data == nullptr && length != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    if (op.sha) {
        op.sha->Update(data, length);
        return CKR_OK;
    }
    // The subtraction is clamped so it cannot wrap; e.g. if kMaxPlaintext were 117, with 100 bytes
    // gathered at most 17 more fit, and a longer part is refused whole.
    if (length > kMaxPlaintext - std::min<std::size_t>(op.gathered.size(), kMaxPlaintext)) {
        return CKR_DATA_LEN_RANGE;
    }
    if (length != 0) {
        op.gathered.insert(op.gathered.end(), data, data + length);
    }
    return CKR_OK;
}

CK_RV CheckSignature(Token& t, Module& m, Operation& op, CK_BYTE_PTR signature,
                     CK_ULONG signature_length) {
    if (signature == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // A signature must be exactly one modulus long.
    if (signature_length != kSignatureSize) {
        return CKR_SIGNATURE_LEN_RANGE;
    }
    // Verification uses the certificate's key on the host; the card is not asked.
    const CardData& card = t.Data(m.product);
    Bytes payload;
    if (op.mechanism == CKM_SHA1_RSA_PKCS) {
        std::uint8_t d[kSha1Size];
        if (!op.sha || !op.sha->Final(d)) {
            return CKR_FUNCTION_FAILED;
        }
        payload = DigestInfoOf(d);
    } else {
        // For CKM_RSA_PKCS the gathered bytes are the payload as given; VerifyBlockType1 refuses
        // one longer than k - 11.
        payload = op.gathered;
    }
    return VerifyBlockType1(card.key, {signature, signature_length}, payload)
               ? CKR_OK
               : CKR_SIGNATURE_INVALID;
}

// Checks the PIN on the card and, on success, keeps it and marks the token logged in;
// CKU_CONTEXT_SPECIFIC checks it again during a sign or decrypt.
CK_RV Login(Module& m, Session& s, Token& t, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
            CK_ULONG pin_length) {
    if (user == CKU_SO) {
        return CKR_USER_TYPE_INVALID;  // the card's unlock code is used by tessera-tool only
    }
    if (user != CKU_USER && user != CKU_CONTEXT_SPECIFIC) {
        return CKR_USER_TYPE_INVALID;
    }
    // A context-specific login is allowed only while a sign or decrypt is active, and also while
    // the user is already logged in.
    if (user == CKU_CONTEXT_SPECIFIC && !(s.sign.active || s.decrypt.active)) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    if (user == CKU_USER && t.logged_in) {
        return CKR_USER_ALREADY_LOGGED_IN;
    }
    if (pin == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (pin_length != kPinSize) {
        return CKR_PIN_INCORRECT;  // the card's PIN has 8 bytes; nothing else reaches the card
    }
    const std::int32_t result = m.product.VerifyPin1(t.handle(), 0, pin, 0);
    CK_RV rv = CKR_OK;
    switch (result) {
        case TESSERA_OK:
            rv = CKR_OK;
            break;
        case TESSERA_E_PIN_WRONG:
            rv = CKR_PIN_INCORRECT;
            break;
        case TESSERA_E_PIN_BLOCKED:
            rv = CKR_PIN_LOCKED;
            break;
        case TESSERA_E_APP_PIN_FAILED:
            rv = CKR_USER_PIN_NOT_INITIALIZED;  // a card that is not personalised
            break;
        default:
            Debug("the card's PIN check failed: result " + std::to_string(result));
            return CKR_DEVICE_ERROR;
    }
    // Each mapped result is recorded, so the token's PIN flags follow the last check; device
    // errors returned above record nothing.
    t.RecordPinResult(rv);
    if (rv == CKR_OK) {
        // Kept for SignDigestOnCard, which presents it with every signature.
        t.pin.Set(pin);
        t.logged_in = true;
    }
    return rv;
}

CK_RV OpenSession(Module& m, CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE_PTR out) {
    Token* token = m.TokenOf(slot);
    if (token == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    if (out == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // PKCS #11 requires CKF_SERIAL_SESSION; of the flags only it and CKF_RW_SESSION are kept.
    if ((flags & CKF_SERIAL_SESSION) == 0) {
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    }
    std::lock_guard lock(token->mutex());
    // No session on a slot whose reader shows no card.
    if (!token->Probe(m.product)) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    auto session = std::make_shared<Session>();
    session->slot = slot;
    session->flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
    {
        std::lock_guard sessions(m.sessions_mutex);
        // The handle is taken under the table's mutex, inside the token's, keeping the lock order.
        session->handle = m.next_session++;
        m.sessions.emplace(session->handle, session);
    }
    // The counters change under the token's mutex and are what C_GetTokenInfo reports.
    ++token->sessions;
    if ((flags & CKF_RW_SESSION) != 0) {
        ++token->rw_sessions;
    }
    *out = session->handle;
    return CKR_OK;
}

// Removes sessions of a token (all, or the one `only` names); the caller holds its mutex.
CK_RV RemoveSessions(Module& m, Token& t, CK_SESSION_HANDLE only) {
    bool removed = false;
    {
        std::lock_guard sessions(m.sessions_mutex);
        for (auto it = m.sessions.begin(); it != m.sessions.end();) {
            // With only == 0 every session of this token goes; sessions of other tokens stay.
            if (it->second->slot == t.id() && (only == 0 || it->first == only)) {
                --t.sessions;
                if ((it->second->flags & CKF_RW_SESSION) != 0) {
                    --t.rw_sessions;
                }
                it = m.sessions.erase(it);
                removed = true;
            } else {
                ++it;
            }
        }
    }
    if (t.sessions == 0) {
        // The login belongs to the token's sessions, and the last one is gone; the reader is
        // left for other processes.
        t.Release(m.product);
    }
    // Closing all gives CKR_OK even when there was none; a named handle that was not found is
    // reported.
    return removed || only == 0 ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

CK_INFO LibraryInfo() {
    // Value-initialised so fields not set below are zero.
    CK_INFO info{};
    info.cryptokiVersion.major = CRYPTOKI_VERSION_MAJOR;
    info.cryptokiVersion.minor = CRYPTOKI_VERSION_MINOR;
    Pad(info.manufacturerID, "Tessera");
    info.flags = 0;
    Pad(info.libraryDescription, "Tessera_Dozadu1 PKCS #11 module");
    info.libraryVersion.major = 0;
    info.libraryVersion.minor = 1;
    return info;
}

}  // namespace
}  // namespace tessera::pkcs11

using namespace tessera::pkcs11;

extern "C" {

CK_RV C_Initialize(CK_VOID_PTR init_args) {
    try {
        std::unique_lock lock(g_lifecycle);
        // A second C_Initialize without C_Finalize between is refused.
        if (g_module != nullptr) {
            return CKR_CRYPTOKI_ALREADY_INITIALIZED;
        }
        if (init_args != nullptr) {
            const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(init_args);
            // The four mutex functions must be given all together or not at all.
            const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                              (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
            if (given != 0 && given != 4) {
                return CKR_ARGUMENTS_BAD;
            }
            // Only the system's own locks are used: an application that offers its mutex
            // functions without allowing them gets no module.
            if (given == 4 && (args->flags & CKF_OS_LOCKING_OK) == 0) {
                return CKR_CANT_LOCK;
            }
            // pReserved carries module parameters for NSS and p11-kit; this module takes none.
        }
        // Hashing and host RSA depend on libgcrypt, so it is checked before anything is built.
        if (!CryptoReady()) {
            Debug("libgcrypt is not usable");
            return CKR_FUNCTION_FAILED;
        }
        auto module = std::make_unique<Module>();
        std::string error;
        // The product library is chosen from the environment; why it failed goes only to Debug.
        if (!LoadProduct(RequestFromEnvironment(), module->product, error)) {
            Debug(error);
            return CKR_GENERAL_ERROR;
        }
        Debug("loaded " + module->product.path);
        // Slot n is the token on port n, so slots 1 to 4 stand for COM1 to COM4.
        for (CK_SLOT_ID slot = 1; slot <= kSlotCount; ++slot) {
            module->tokens.push_back(
                std::make_unique<Token>(slot, static_cast<std::uint32_t>(slot)));
        }
        // Published only after every step has succeeded; on an early return or throw the
        // unique_ptr frees the half-built module.
        g_module = module.release();
        return CKR_OK;
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

CK_RV C_Finalize(CK_VOID_PTR reserved) {
    // Checked before any lock: this argument is reserved and must be null.
    if (reserved != nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    try {
        std::unique_lock lock(g_lifecycle);
        if (g_module == nullptr) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        // Owned here from the start, so the module is freed even if closing a token throws.
        std::unique_ptr<Module> module(g_module);
        g_module = nullptr;
        // Sessions are dropped without RemoveSessions; each token is then closed under its own
        // mutex, and the product unloaded last since closing uses it.
        module->sessions.clear();
        for (const auto& token : module->tokens) {
            std::lock_guard token_lock(token->mutex());
            token->Close(module->product);
        }
        UnloadProduct(module->product);
        return CKR_OK;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

CK_RV C_GetInfo(CK_INFO_PTR info) {
    return Run([&](Module&) -> CK_RV {
        if (info == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        *info = LibraryInfo();
        return CKR_OK;
    });
}

CK_RV C_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    return Run([&](Module& m) -> CK_RV {
        if (count == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        std::vector<CK_SLOT_ID> slots;
        for (const auto& token : m.tokens) {
            // Without token_present every slot is listed and no reader is touched.
            if (token_present == CK_FALSE) {
                slots.push_back(token->id());
                continue;
            }
            std::lock_guard lock(token->mutex());
            if (token->Probe(m.product)) {
                slots.push_back(token->id());
            }
            // Released after each probe so a mere listing does not keep the reader open.
            token->Release(m.product);
        }
        // A null list asks only for the count; a short list gets the count needed and
        // CKR_BUFFER_TOO_SMALL.
        if (list == nullptr) {
            *count = slots.size();
            return CKR_OK;
        }
        if (*count < slots.size()) {
            *count = slots.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        std::copy(slots.begin(), slots.end(), list);
        *count = slots.size();
        return CKR_OK;
    });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    return Run([&](Module& m) -> CK_RV {
        Token* token = m.TokenOf(slot);
        if (token == nullptr) {
            return CKR_SLOT_ID_INVALID;
        }
        if (info == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        std::lock_guard lock(token->mutex());
        CK_SLOT_INFO out{};
        Pad(out.slotDescription, "Tessera reader COM" + std::to_string(token->port()));
        Pad(out.manufacturerID, "Tessera");
        out.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
        // The probe sets the presence flag; the reader is released again right after.
        if (token->Probe(m.product)) {
            out.flags |= CKF_TOKEN_PRESENT;
        }
        token->Release(m.product);
        *info = out;
        return CKR_OK;
    });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    return Run([&](Module& m) -> CK_RV {
        Token* token = m.TokenOf(slot);
        if (token == nullptr) {
            return CKR_SLOT_ID_INVALID;
        }
        if (info == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        std::lock_guard lock(token->mutex());
        if (!token->Probe(m.product)) {
            return CKR_TOKEN_NOT_PRESENT;
        }
        // The card's data gives the serial number and, as a fallback, the label.
        const CardData& card = token->Data(m.product);
        CK_TOKEN_INFO out{};
        // Label order: the holder name from the product, else the certificate's common name, else
        // a fixed text.
        std::string label = token->Holder(m.product);
        if (label.empty() && card.certificate) {
            label = card.certificate->common_name;
        }
        Pad(out.label, label.empty() ? std::string("Tessera card") : label);
        Pad(out.manufacturerID, "Tessera");
        Pad(out.model, m.product.edition == Edition::kToken ? "Tessera token" : "Tessera issuing");
        Pad(out.serialNumber, card.serial);
        // PinFlags adds what RecordPinResult has noted of the last PIN checks.
        out.flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED |
                    CKF_TOKEN_INITIALIZED | token->PinFlags();
        out.ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
        out.ulSessionCount = token->sessions;
        out.ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
        out.ulRwSessionCount = token->rw_sessions;
        // The PIN has exactly kPinSize bytes, so minimum and maximum are the same.
        out.ulMaxPinLen = kPinSize;
        out.ulMinPinLen = kPinSize;
        out.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
        out.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
        out.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
        out.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
        std::memset(out.utcTime, ' ', sizeof out.utcTime);  // no clock on the card
        token->Release(m.product);
        *info = out;
        return CKR_OK;
    });
}

CK_RV C_WaitForSlotEvent(CK_FLAGS /*flags*/, CK_SLOT_ID_PTR slot, CK_VOID_PTR /*reserved*/) {
    return Run([&](Module&) -> CK_RV {
        if (slot == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        // The product reports no card events; with or without CKF_DONT_BLOCK nothing waits.
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}

CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    return Run([&](Module& m) -> CK_RV {
        if (m.TokenOf(slot) == nullptr) {
            return CKR_SLOT_ID_INVALID;
        }
        if (count == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        constexpr CK_ULONG n = std::size(kMechanisms);
        if (list == nullptr) {
            *count = n;
            return CKR_OK;
        }
        if (*count < n) {
            *count = n;
            return CKR_BUFFER_TOO_SMALL;
        }
        std::copy(std::begin(kMechanisms), std::end(kMechanisms), list);
        *count = n;
        return CKR_OK;
    });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    return Run([&](Module& m) -> CK_RV {
        if (m.TokenOf(slot) == nullptr) {
            return CKR_SLOT_ID_INVALID;
        }
        if (info == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        const CK_FLAGS flags = MechanismFlags(type, m.product.edition);
        if (flags == 0) {
            return CKR_MECHANISM_INVALID;
        }
        info->flags = flags;
        // RSA mechanisms give kKeyBits as both bounds; the digest has no key size.
        const bool rsa = type != CKM_SHA_1;
        info->ulMinKeySize = rsa ? kKeyBits : 0;
        info->ulMaxKeySize = rsa ? kKeyBits : 0;
        return CKR_OK;
    });
}

CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;  // cards are issued with tessera-tool
}

CK_RV C_InitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;  // unblocking takes the unlock code: tessera-tool pin unlock
}

CK_RV C_SetPIN(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR old_pin, CK_ULONG old_length,
               CK_UTF8CHAR_PTR new_pin, CK_ULONG new_length) {
    return WithSession(handle, [&](Module& m, Session& s, Token& t) -> CK_RV {
        if (old_pin == nullptr || new_pin == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        // Changing the PIN writes to the card, which needs a read-write session.
        if ((s.flags & CKF_RW_SESSION) == 0) {
            return CKR_SESSION_READ_ONLY;
        }
        // The new PIN's length is checked first: a wrong new length gives CKR_PIN_LEN_RANGE even
        // when the old PIN is also wrong.
        if (new_length != kPinSize) {
            return CKR_PIN_LEN_RANGE;
        }
        if (old_length != kPinSize) {
            return CKR_PIN_INCORRECT;
        }
        const std::int32_t result = m.product.ChangeUsePin1(t.handle(), old_pin, new_pin);
        CK_RV rv = CKR_OK;
        switch (result) {
            case TESSERA_OK:
                break;
            case TESSERA_E_PIN_CHANGE_FAILED:
                rv = CKR_PIN_INCORRECT;
                break;
            case TESSERA_E_PIN_BLOCKED:
                rv = CKR_PIN_LOCKED;
                break;
            default:
                Debug("the card's PIN change failed: result " + std::to_string(result));
                return CKR_DEVICE_ERROR;
        }
        t.RecordPinResult(rv);
        // The kept PIN is replaced so later signatures present the new one; a token not logged in
        // keeps no PIN to replace.
        if (rv == CKR_OK && t.logged_in) {
            t.pin.Set(new_pin);
        }
        return rv;
    });
}

CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR /*application*/,
                    CK_NOTIFY /*notify*/, CK_SESSION_HANDLE_PTR session) {
    return Run([&](Module& m) { return OpenSession(m, slot, flags, session); });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE handle) {
    // If this was the token's last session, RemoveSessions also releases the token.
    return WithSession(handle,
                       [&](Module& m, Session&, Token& t) { return RemoveSessions(m, t, handle); });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slot) {
    return Run([&](Module& m) -> CK_RV {
        Token* token = m.TokenOf(slot);
        if (token == nullptr) {
            return CKR_SLOT_ID_INVALID;
        }
        std::lock_guard lock(token->mutex());
        return RemoveSessions(m, *token, 0);
    });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info) {
    return WithSession(handle, [&](Module&, Session& s, Token& t) -> CK_RV {
        if (info == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        const bool rw = (s.flags & CKF_RW_SESSION) != 0;
        info->slotID = s.slot;
        // The login belongs to the token, so every session of a logged-in token reports a user
        // state.
        info->state = t.logged_in ? (rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS)
                                  : (rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION);
        info->flags = s.flags;
        info->ulDeviceError = 0;
        return CKR_OK;
    });
}

CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                          CK_OBJECT_HANDLE) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_Login(CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
              CK_ULONG pin_length) {
    return WithSession(handle, [&](Module& m, Session& s, Token& t) {
        return Login(m, s, t, user, pin, pin_length);
    });
}

CK_RV C_Logout(CK_SESSION_HANDLE handle) {
    return WithSession(handle, [&](Module&, Session&, Token& t) -> CK_RV {
        if (!t.logged_in) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        t.Logout();
        return CKR_OK;
    });
}

CK_RV C_CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                   CK_OBJECT_HANDLE_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
    return WithSession(handle, [&](Module& m, Session& s, Token& t) -> CK_RV {
        ObjectKind kind{};
        const CardData* data = nullptr;
        // Visibility is checked before the size pointer, so a hidden object gives
        // CKR_OBJECT_HANDLE_INVALID either way.
        if (const CK_RV rv = Visible(m, s, t, object, kind, &data); rv != CKR_OK) {
            return rv;
        }
        if (size == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        *size = CK_UNAVAILABLE_INFORMATION;
        return CKR_OK;
    });
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                          CK_ULONG count) {
    return WithSession(handle, [&](Module& m, Session& s, Token& t) -> CK_RV {
        ObjectKind kind{};
        const CardData* data = nullptr;
        if (const CK_RV rv = Visible(m, s, t, object, kind, &data); rv != CKR_OK) {
            return rv;
        }
        if (templ == nullptr && count != 0) {
            return CKR_ARGUMENTS_BAD;
        }
        // DataFor reads the card only when the template needs certificate data.
        return FillTemplate(
            ObjectAttributes(kind, DataFor(m, t, kind, data, templ, count), m.product.edition),
            templ, count);
    });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    return WithSession(handle, [&](Module& m, Session& s, Token& t) -> CK_RV {
        if (templ == nullptr && count != 0) {
            return CKR_ARGUMENTS_BAD;
        }
        if (s.finding) {
            return CKR_OPERATION_ACTIVE;
        }
        // Results are fixed here; C_FindObjects only hands out this list.
        s.found.clear();
        s.found_at = 0;
        const Edition edition = m.product.edition;
        // Candidates in the order certificate, public key, private key; the private key only while
        // logged in.
        for (const ObjectKind kind :
             {ObjectKind::kCertificate, ObjectKind::kPublicKey, ObjectKind::kPrivateKey}) {
            if (kind == ObjectKind::kPrivateKey && !t.logged_in) {
                continue;
            }
            // What every such object is decides first; the certificate is read only when the
            // answer depends on it.
            const bool known = KnownWithoutCard(kind, edition, templ, count);
            if (known && !Matches(ObjectAttributes(kind, nullptr, edition), templ, count)) {
                continue;
            }
            // The certificate and public key always need the card's certificate to exist; the
            // private key needs it only when the template asks about what comes from it.
            if (kind != ObjectKind::kPrivateKey || !known) {
                const CardData& data = t.Data(m.product);
                if (!data.certificate ||
                    !Matches(ObjectAttributes(kind, &data, edition), templ, count)) {
                    continue;
                }
            }
            s.found.push_back(ObjectHandle(s.slot, kind));
        }
        s.finding = true;
        return CKR_OK;
    });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                    CK_ULONG_PTR count) {
    return WithSession(handle, [&](Module&, Session& s, Token&) -> CK_RV {
        if (count == nullptr || (objects == nullptr && max != 0)) {
            return CKR_ARGUMENTS_BAD;
        }
        if (!s.finding) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        CK_ULONG n = 0;
        // Hands out up to max handles from where the last call stopped; a count of 0 means all
        // have been given.
        while (n < max && s.found_at < s.found.size()) {
            objects[n++] = s.found[s.found_at++];
        }
        *count = n;
        return CKR_OK;
    });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE handle) {
    return WithSession(handle, [&](Module&, Session& s, Token&) -> CK_RV {
        if (!s.finding) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        s.finding = false;
        s.found.clear();
        return CKR_OK;
    });
}

CK_RV C_EncryptInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return WithSession(handle, [&](Module& m, Session& s, Token& t) {
        return StartKeyOperation(m, s, t, s.encrypt, mechanism, key, Use::kEncrypt);
    });
}

CK_RV C_Encrypt(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out,
                CK_ULONG_PTR out_length) {
    return WithSession(handle, [&](Module& m, Session& s, Token& t) -> CK_RV {
        Operation& op = s.encrypt;
        if (!op.active) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        if (data == nullptr && length != 0) {
            op.End();
            return CKR_ARGUMENTS_BAD;
        }
        // The length is checked before Deliver and ends the operation, as an argument error does.
        if (length > kMaxPlaintext) {
            op.End();
            return CKR_DATA_LEN_RANGE;
        }
        // exact: the output is always kSignatureSize bytes, so a short buffer is answered before
        // any padding is drawn.
        return Deliver(op, out, out_length, kSignatureSize, true, [&](Bytes& made) -> CK_RV {
            // Encryption runs on the host with the certificate's key; the padding is random, and
            // the kept result makes a retry return the same ciphertext.
            std::optional<Bytes> c = EncryptBlockType2(t.Data(m.product).key, {data, length});
            if (!c) {
                return CKR_FUNCTION_FAILED;
            }
            made = std::move(*c);
            return CKR_OK;
        });
    });
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;  // RSA encryption is single-part
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return WithSession(handle, [&](Module& m, Session& s, Token& t) {
        return StartKeyOperation(m, s, t, s.decrypt, mechanism, key, Use::kDecrypt);
    });
}

CK_RV C_Decrypt(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out,
                CK_ULONG_PTR out_length) {
    return WithSession(handle, [&](Module& m, Session& s, Token& t) -> CK_RV {
        Operation& op = s.decrypt;
        if (!op.active) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        // Null data is refused even with zero length, since the length must be kSignatureSize
        // anyway.
        if (data == nullptr) {
            op.End();
            return CKR_ARGUMENTS_BAD;
        }
        if (length != kSignatureSize) {
            op.End();
            return CKR_ENCRYPTED_DATA_LEN_RANGE;
        }
        // Not exact: the plaintext's length is known only after the card decrypts, so
        // kMaxPlaintext answers a length query and a short buffer still causes a decryption whose
        // result is kept for the retry.
        return Deliver(op, out, out_length, kMaxPlaintext, false, [&](Bytes& made) {
            return DecryptOnCard(m, t, Bytes(data, data + length), made);
        });
    });
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;  // RSA decryption is single-part
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DigestInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism) {
    return WithSession(handle, [&](Module& m, Session& s, Token&) -> CK_RV {
        if (s.digest.active) {
            return CKR_OPERATION_ACTIVE;
        }
        if (const CK_RV rv = CheckMechanism(mechanism, Use::kDigest, m.product.edition);
            rv != CKR_OK) {
            return rv;
        }
        // The key kind only fills Start's argument; nothing on the digest path reads it.
        s.digest.Start(CKM_SHA_1, ObjectKind::kPublicKey);
        s.digest.sha = std::make_unique<Sha1>();
        if (!s.digest.sha->ok()) {
            s.digest.End();
            return CKR_FUNCTION_FAILED;
        }
        return CKR_OK;
    });
}

CK_RV C_Digest(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out,
               CK_ULONG_PTR out_length) {
    return WithSession(handle, [&](Module&, Session& s, Token&) -> CK_RV {
        Operation& op = s.digest;
        if (!op.active) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        // After C_DigestUpdate only C_DigestFinal may end the operation.
        if (op.parts) {
            return CKR_OPERATION_ACTIVE;
        }
        if (data == nullptr && length != 0) {
            op.End();
            return CKR_ARGUMENTS_BAD;
        }
        return Deliver(op, out, out_length, kSha1Size, true, [&](Bytes& made) -> CK_RV {
            std::uint8_t d[kSha1Size];
            // Inside make, so a retry with a kept result does not hash the data again.
            op.sha->Update(data, length);
            if (!op.sha->Final(d)) {
                return CKR_FUNCTION_FAILED;
            }
            made.assign(d, d + kSha1Size);
            return CKR_OK;
        });
    });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length) {
    return WithSession(handle, [&](Module&, Session& s, Token&) -> CK_RV {
        Operation& op = s.digest;
        if (!op.active) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        if (data == nullptr && length != 0) {
            op.End();
            return CKR_ARGUMENTS_BAD;
        }
        // Marks the operation as multi-part, so a later C_Digest is refused.
        op.parts = true;
        op.sha->Update(data, length);
        return CKR_OK;
    });
}

CK_RV C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG_PTR out_length) {
    return WithSession(handle, [&](Module&, Session& s, Token&) -> CK_RV {
        Operation& op = s.digest;
        if (!op.active) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        return Deliver(op, out, out_length, kSha1Size, true, [&](Bytes& made) -> CK_RV {
            std::uint8_t d[kSha1Size];
            if (!op.sha->Final(d)) {
                return CKR_FUNCTION_FAILED;
            }
            made.assign(d, d + kSha1Size);
            return CKR_OK;
        });
    });
}

CK_RV C_SignInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return WithSession(handle, [&](Module& m, Session& s, Token& t) {
        return StartKeyOperation(m, s, t, s.sign, mechanism, key, Use::kSign);
    });
}

CK_RV C_Sign(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
             CK_ULONG_PTR signature_length) {
    return WithSession(handle, [&](Module& m, Session& s, Token& t) -> CK_RV {
        Operation& op = s.sign;
        if (!op.active) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        if (op.parts) {
            return CKR_OPERATION_ACTIVE;
        }
        if (data == nullptr && length != 0) {
            op.End();
            return CKR_ARGUMENTS_BAD;
        }
        // Feed runs inside make: a length query or short buffer leaves the input unfed, and a
        // retry with a kept result does not feed it twice.
        return Deliver(op, signature, signature_length, kSignatureSize, true,
                       [&](Bytes& made) -> CK_RV {
                           if (const CK_RV rv = Feed(op, data, length); rv != CKR_OK) {
                               return rv;
                           }
                           return MakeSignature(m, t, op, made);
                       });
    });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length) {
    return WithSession(handle, [&](Module&, Session& s, Token&) -> CK_RV {
        Operation& op = s.sign;
        if (!op.active) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        // parts is set before Feed; on failure the operation ends anyway.
        op.parts = true;
        if (const CK_RV rv = Feed(op, data, length); rv != CKR_OK) {
            op.End();
            return rv;
        }
        return CKR_OK;
    });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG_PTR signature_length) {
    return WithSession(handle, [&](Module& m, Session& s, Token& t) -> CK_RV {
        Operation& op = s.sign;
        if (!op.active) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        return Deliver(op, signature, signature_length, kSignatureSize, true,
                       [&](Bytes& made) { return MakeSignature(m, t, op, made); });
    });
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return WithSession(handle, [&](Module& m, Session& s, Token& t) {
        return StartKeyOperation(m, s, t, s.verify, mechanism, key, Use::kVerify);
    });
}

CK_RV C_Verify(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
               CK_ULONG signature_length) {
    return WithSession(handle, [&](Module& m, Session& s, Token& t) -> CK_RV {
        Operation& op = s.verify;
        if (!op.active) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        if (op.parts) {
            return CKR_OPERATION_ACTIVE;
        }
        // The operation ends whatever the outcome, CKR_SIGNATURE_INVALID included; the next check
        // needs a new C_VerifyInit.
        CK_RV rv = Feed(op, data, length);
        if (rv == CKR_OK) {
            rv = CheckSignature(t, m, op, signature, signature_length);
        }
        op.End();
        return rv;
    });
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length) {
    return WithSession(handle, [&](Module&, Session& s, Token&) -> CK_RV {
        Operation& op = s.verify;
        if (!op.active) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        op.parts = true;
        if (const CK_RV rv = Feed(op, data, length); rv != CKR_OK) {
            op.End();
            return rv;
        }
        return CKR_OK;
    });
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG signature_length) {
    return WithSession(handle, [&](Module& m, Session& s, Token& t) -> CK_RV {
        Operation& op = s.verify;
        if (!op.active) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        // Ends the operation on every result, as C_Verify does.
        const CK_RV rv = CheckSignature(t, m, op, signature, signature_length);
        op.End();
        return rv;
    });
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                    CK_OBJECT_HANDLE_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                        CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;  // the card makes its key pair when it is issued
}

CK_RV C_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                CK_BYTE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                  CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_SeedRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR seed, CK_ULONG length) {
    return WithSession(handle, [&](Module&, Session&, Token&) -> CK_RV {
        if (seed == nullptr && length != 0) {
            return CKR_ARGUMENTS_BAD;
        }
        return CKR_RANDOM_SEED_NOT_SUPPORTED;  // the card's generator takes no seed
    });
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG length) {
    return WithSession(handle, [&](Module& m, Session&, Token& t) -> CK_RV {
        if (out == nullptr && length != 0) {
            return CKR_ARGUMENTS_BAD;
        }
        CK_ULONG done = 0;
        // Large requests are split into card calls of at most kRandomChunk bytes; done advances by
        // chunk after each call.
        while (done < length) {
            const std::uint32_t chunk =
                static_cast<std::uint32_t>(std::min<CK_ULONG>(length - done, kRandomChunk));
            const std::int32_t result = m.product.GetRanum1(t.handle(), out + done, &chunk);
            if (result != TESSERA_OK) {
                Debug("the card's random numbers failed: result " + std::to_string(result));
                return CKR_DEVICE_ERROR;
            }
            done += chunk;
        }
        return CKR_OK;
    });
}

CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) {
    // Functions here never run in parallel with the application, which is what both legacy calls
    // report.
    return CKR_FUNCTION_NOT_PARALLEL;
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE) {
    return CKR_FUNCTION_NOT_PARALLEL;
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    // Listed in the order of CK_FUNCTION_LIST's members, after the interface version; one static
    // table serves every caller and outlives each C_Finalize.
    static CK_FUNCTION_LIST functions = {
        {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR},
        C_Initialize,
        C_Finalize,
        C_GetInfo,
        C_GetFunctionList,
        C_GetSlotList,
        C_GetSlotInfo,
        C_GetTokenInfo,
        C_GetMechanismList,
        C_GetMechanismInfo,
        C_InitToken,
        C_InitPIN,
        C_SetPIN,
        C_OpenSession,
        C_CloseSession,
        C_CloseAllSessions,
        C_GetSessionInfo,
        C_GetOperationState,
        C_SetOperationState,
        C_Login,
        C_Logout,
        C_CreateObject,
        C_CopyObject,
        C_DestroyObject,
        C_GetObjectSize,
        C_GetAttributeValue,
        C_SetAttributeValue,
        C_FindObjectsInit,
        C_FindObjects,
        C_FindObjectsFinal,
        C_EncryptInit,
        C_Encrypt,
        C_EncryptUpdate,
        C_EncryptFinal,
        C_DecryptInit,
        C_Decrypt,
        C_DecryptUpdate,
        C_DecryptFinal,
        C_DigestInit,
        C_Digest,
        C_DigestUpdate,
        C_DigestKey,
        C_DigestFinal,
        C_SignInit,
        C_Sign,
        C_SignUpdate,
        C_SignFinal,
        C_SignRecoverInit,
        C_SignRecover,
        C_VerifyInit,
        C_Verify,
        C_VerifyUpdate,
        C_VerifyFinal,
        C_VerifyRecoverInit,
        C_VerifyRecover,
        C_DigestEncryptUpdate,
        C_DecryptDigestUpdate,
        C_SignEncryptUpdate,
        C_DecryptVerifyUpdate,
        C_GenerateKey,
        C_GenerateKeyPair,
        C_WrapKey,
        C_UnwrapKey,
        C_DeriveKey,
        C_SeedRandom,
        C_GenerateRandom,
        C_GetFunctionStatus,
        C_CancelFunction,
        C_WaitForSlotEvent,
    };
    // Checked before handing out the table's address.
    if (list == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *list = &functions;
    return CKR_OK;
}

}  // extern "C"

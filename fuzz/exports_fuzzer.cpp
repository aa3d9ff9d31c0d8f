// Every export of one edition (built once per edition) against the hostile reader double: the
// input chooses the exports, their arguments and every answer of the reader, from one stream.
//
// Input, read on demand (byte_stream.h): an operation byte, that operation's arguments, and,
// whenever the product calls its reader, the reader's answer (hostile_reader.h), again and again
// for at most kMaxOperations operations.  Rooms are around what each export needs (0, need - 1,
// need, need + 1, or any up to 4096), and every buffer is exactly as large as the caller says,
// or as the interface asks, whichever is larger; bytes past a given room must stay untouched.
//
// Deterministic per input: before each input the card state the product keeps between calls
// (the card block of the latest reset, the issuing keys kept per card) is set to the same
// values through the exports themselves, and afterwards every handle the reader gave is closed.
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Tessera_Dozadu1.h"
#include "byte_stream.h"
#include "hostile_reader.h"

#if defined(TESSERA_EDITION_ISSUING)
#include "issue/issue.h"
#endif

namespace {

using tessera::fuzz::ByteStream;
using Bytes = std::vector<std::uint8_t>;

constexpr int kMaxOperations = 24;
constexpr std::uint32_t kLargestRoom = 4096;
constexpr std::uint8_t kCanary = 0xA5;
// The reader double's handles are 1 to 7.
constexpr std::int32_t kLargestReaderHandle = 7;

using SetSourceFn = void (*)(HostileSource, void*);
std::vector<SetSourceFn> g_readers;

std::size_t FromStream(void* context, std::uint8_t* out, std::size_t wanted) {
    return static_cast<ByteStream*>(context)->Give(out, wanted);
}

void Feed(ByteStream* stream) {
    for (const SetSourceFn set : g_readers) {
        set(stream != nullptr ? FromStream : nullptr, stream);
    }
}

void Fail(const char* what) {
    std::fprintf(stderr, "exports fuzz: %s\n", what);
    std::abort();
}

// A caller's buffer: `size` bytes of canary, of which the callee is given `room`.
struct Buffer {
    Bytes bytes;
    std::uint32_t room = 0;
    Buffer(std::uint32_t room_given, std::uint32_t at_least)
        : bytes(std::max(room_given, at_least), kCanary), room(room_given) {}
    std::uint8_t* data() { return bytes.data(); }
    // Nothing past `from` (the room, or what the callee reported) was written.
    void CheckFrom(std::size_t from, const char* what) const {
        for (std::size_t i = from; i < bytes.size(); ++i) {
            if (bytes[i] != kCanary) {
                Fail(what);
            }
        }
    }
};

std::uint32_t Room(ByteStream& in, std::uint32_t need) {
    switch (in.Byte() % 8) {
        case 0:
            return 0;
        case 1:
            return need > 0 ? need - 1 : 0;
        case 2:
            return need;
        case 3:
            return need + 1;
        case 4:
            return in.Byte();
        case 5:
            return in.U16() % (kLargestRoom + 1);
        case 6:
            return 255;
        default:
            return 256;
    }
}

class Calls {
  public:
    explicit Calls(ByteStream& in) : in_(in) {}

    void Run() {
        for (int op = 0; op < kMaxOperations && !in_.Done(); ++op) {
            One(in_.Byte());
        }
    }

  private:
    ByteStream& in_;
    std::int32_t last_handle_ = 0;
    // Values the caller reads back, which stay as they were on failure.
    static constexpr std::uint32_t kUnset = 0x5A5A5A5A;

    std::int32_t Handle() {
        switch (in_.Byte() % 6) {
            case 0:
                return 0;
            case 1:
            case 2:
                return last_handle_;
            case 3:
            case 4:
                return static_cast<std::int32_t>(in_.Byte() % (kLargestReaderHandle + 1));
            default:
                return static_cast<std::int32_t>(in_.U32());
        }
    }

    // Some bytes, or none at all (a null pointer), as the next byte says.
    Bytes Data(std::size_t most) {
        const std::uint8_t length = in_.Byte();
        return in_.Take(std::min<std::size_t>(length, most));
    }
    Bytes LongData() {
        const std::uint16_t length = in_.U16();
        return in_.Take(length % (kLargestRoom + 1));
    }
    static const std::uint8_t* Pointer(const Bytes& bytes) {
        return bytes.empty() ? nullptr : bytes.data();
    }

    // Mostly a 128-byte RSA block (a signature, a ciphertext), else any length up to 255.
    Bytes Block() {
        if ((in_.Byte() & 3) == 0) {
            return Data(255);
        }
        Bytes block = in_.Take(128);
        block.resize(128, 0);
        return block;
    }

    // An 8-byte secret, or null.
    Bytes Secret() {
        if ((in_.Byte() & 7) == 0) {
            return {};
        }
        Bytes secret = in_.Take(8);
        secret.resize(8, 0);
        return secret;
    }

    // A DER object in a buffer as long as its outer header announces (the caller vouches for
    // that much), at least as long as its bytes, and at least six bytes (the longest header).
    Bytes Der() {
        Bytes der = LongData();
        if (der.empty()) {
            return der;
        }
        std::size_t extent = 0;
        if (der.size() >= 2 && der[0] == 0x30) {
            const std::uint8_t first = der[1];
            if (first < 0x80) {
                extent = first + 2u;
            } else if (const std::size_t count = first & 0x7F;
                       count >= 1 && count <= 4 && der.size() >= 2 + count) {
                std::size_t length = 0;
                for (std::size_t i = 0; i < count; ++i) {
                    length = length << 8 | der[2 + i];
                }
                extent = length <= 0xFFFF ? 2 + count + length : 0;
            }
        }
        der.resize(std::max<std::size_t>({der.size(), extent, 6}), 0);
        return der;
    }

    // A text with its terminator; empty when null is chosen.
    std::string Text() {
        const Bytes bytes = Data(64);
        std::string text(bytes.begin(), bytes.end());
        return text.substr(0, text.find('\0'));
    }

    void Open(bool init1) {
        const std::uint32_t port = in_.Byte() % 7;
        std::int32_t handle = static_cast<std::int32_t>(kUnset);
        const bool null_handle = (in_.Byte() & 15) == 0;
        const std::int32_t result = init1 ? Tessera_Init1(port, null_handle ? nullptr : &handle)
                                          : Tessera_InitEnv1(port, null_handle ? nullptr : &handle);
        if (!null_handle && handle != static_cast<std::int32_t>(kUnset)) {
            last_handle_ = handle;
        }
        if (result == TESSERA_OK && (handle < 1 || handle > kLargestReaderHandle)) {
            Fail("an open succeeded with a handle the reader never gave");
        }
    }

    void Sign(int which) {
        const std::int32_t handle = Handle();
        const std::uint32_t reserved = in_.Byte();
        const Bytes data = which == 0 || which == 1 ? LongData() : Data(64);
        Buffer signature(Room(in_, 128), 128);
        std::uint32_t signature_length = signature.room;
        const Bytes pin = Secret();
        const auto length = static_cast<std::uint32_t>(data.size());
        std::int32_t result = 0;
        switch (which) {
            case 0:
                result =
                    Tessera_Double_SignProc1(handle, reserved, Pointer(data), length,
                                             signature.data(), &signature_length, Pointer(pin));
                break;
            case 1:
                result =
                    Tessera_Double_SignProc_Sp(handle, reserved, Pointer(data), length,
                                               signature.data(), &signature_length, Pointer(pin));
                break;
            case 2:
                result =
                    Tessera_Double_SignDigest1(handle, reserved, Pointer(data), length,
                                               signature.data(), &signature_length, Pointer(pin));
                break;
            default:
#if defined(TESSERA_EDITION_TOKEN)
                result = Tessera_Sign_NoHash1(handle, reserved, Pointer(data), length,
                                              signature.data(), &signature_length, Pointer(pin));
#endif
                break;
        }
        if (result == TESSERA_OK && signature_length > signature.room) {
            Fail("a signature longer than its room");
        }
        signature.CheckFrom(signature.room, "signing wrote past the signature's room");
    }

    void One(std::uint8_t op) {
        switch (op % 29) {
            case 0:
            case 1:
                Open(op % 29 == 1);
                break;
            case 2: {
                std::int32_t handle = Handle();
                Tessera_ClearEnv1((in_.Byte() & 15) == 0 ? nullptr : &handle);
                break;
            }
            case 3:
                Tessera_Reset1(Handle());
                break;
            case 4:
                Tessera_IdentifyCard1(in_.Byte() % 7);
                break;
            case 5: {
                const std::int32_t handle = Handle();
                const std::uint32_t length = Room(in_, 8);
                Buffer out(length, 0);
                Tessera_GetRanum1(handle, (in_.Byte() & 15) == 0 ? nullptr : out.data(), &length);
                out.CheckFrom(length, "random bytes past the length asked for");
                break;
            }
            case 6: {
                const std::int32_t handle = Handle();
                Buffer out(Room(in_, 200), 200);
                std::uint32_t length = out.room;
                if (Tessera_GetCardInfo1(handle, out.data(), &length) == TESSERA_OK &&
                    length > 200) {
                    Fail("card information longer than 200 bytes");
                }
                out.CheckFrom(200, "card information past 200 bytes");
                break;
            }
            case 7:
                Tessera_LocalVerify1(Handle());
                break;
            case 8: {
                const std::int32_t handle = Handle();
                const std::uint32_t reserved1 = in_.U32();
                const Bytes pin = Secret();
                Tessera_Double_VerifyPin1(handle, reserved1, Pointer(pin), in_.U32());
                break;
            }
            case 9: {
                const std::int32_t handle = Handle();
                const Bytes code = Secret();
                const Bytes pin = Secret();
                Tessera_Double_UnlockPin1(handle, Pointer(code), Pointer(pin));
                break;
            }
            case 10: {
                const std::int32_t handle = Handle();
                const Bytes current = Secret();
                const Bytes next = Secret();
                Tessera_Double_ChangeUsePin1(handle, Pointer(current), Pointer(next));
                break;
            }
            case 11:
            case 12:
            case 13:
            case 14:
                Sign(op % 29 - 11);
                break;
            case 15: {
                const std::uint32_t reserved1 = in_.Byte();
                const std::uint32_t reserved2 = in_.Byte();
                const Bytes key = Data(255);
                const Bytes data = LongData();
                const Bytes signature = Block();
                Tessera_Double_VerifyProc1(
                    reserved1, reserved2, Pointer(key), static_cast<std::uint32_t>(key.size()),
                    Pointer(data), static_cast<std::uint32_t>(data.size()), Pointer(signature),
                    static_cast<std::uint32_t>(signature.size()));
                break;
            }
            case 16: {
                const Bytes data = LongData();
                const auto need = static_cast<std::uint32_t>(4 * ((data.size() + 2) / 3));
                Buffer text(Room(in_, need), 0);
                std::uint32_t length = text.room;
                EncodePEMBlock1(Pointer(data), static_cast<std::uint32_t>(data.size()),
                                reinterpret_cast<char*>(text.data()), &length);
                text.CheckFrom(text.room, "encoding wrote past its room");
                break;
            }
            case 17: {
                const Bytes text = LongData();
                const auto need = static_cast<std::uint32_t>(3 * (text.size() / 4));
                Buffer data(Room(in_, need), 0);
                std::uint32_t length = data.room;
                DecodePEMBlock1(reinterpret_cast<const char*>(Pointer(text)),
                                static_cast<std::uint32_t>(text.size()), data.data(), &length);
                data.CheckFrom(data.room, "decoding wrote past its room");
                break;
            }
            case 18: {
                const std::int32_t handle = Handle();
                Buffer cert(Room(in_, 2048), 2048);
                std::uint32_t length = cert.room;
                if (Tessera_GetSignCert1(handle, cert.data(), &length) == TESSERA_OK &&
                    length > 2048) {
                    Fail("a certificate longer than 2048 bytes");
                }
                cert.CheckFrom(2048, "the certificate read past 2048 bytes");
                break;
            }
            case 19: {
                const Bytes cert = Der();
                Buffer key(Room(in_, 140), 0);
                std::uint32_t length = key.room;
                if (GetUsrPubKey1(Pointer(cert), key.data(), &length) == TESSERA_OK &&
                    length > key.room) {
                    Fail("a public key longer than its room");
                }
                key.CheckFrom(key.room, "the public key past its room");
                break;
            }
            case 20: {
                const Bytes cert = Der();
                const auto item = static_cast<std::int32_t>(static_cast<std::int8_t>(in_.Byte()));
                Buffer value(256, 256);
                std::uint32_t length = kUnset;
                std::int32_t reserved = 0;
                GetCertInfo1(static_cast<std::uint32_t>(cert.size()), Pointer(cert), item,
                             (in_.Byte() & 1) != 0 ? &reserved : nullptr,
                             (in_.Byte() & 15) == 0 ? nullptr : &length, value.data());
                break;
            }
            case 21: {
                const Bytes cert = Der();
                std::string time = Text();
                if (time.empty()) {
                    // The current time would make the verdict depend on the day of the run.
                    time = "20240601120000";
                }
                GetCertVerified1(in_.Byte(), static_cast<std::uint32_t>(cert.size()), Pointer(cert),
                                 time.c_str());
                break;
            }
#if defined(TESSERA_EDITION_ISSUING)
            case 22:
                Tessera_FormatCard1(Handle());
                break;
            case 23: {
                const std::int32_t handle = Handle();
                Buffer key(Room(in_, 140), 140);
                std::uint32_t length = key.room;
                std::string issuer;
                switch (in_.Byte() % 3) {
                    case 0:
                        break;
                    case 1:
                        issuer = "ISSUER42";
                        break;
                    default:
                        issuer = Text();
                        break;
                }
                if (Tessera_InitCard1(handle, key.data(), &length, issuer.c_str()) == TESSERA_OK &&
                    length > 140) {
                    Fail("a public key above 140 bytes");
                }
                key.CheckFrom(140, "the public key past 140 bytes");
                break;
            }
            case 24: {
                const std::int32_t handle = Handle();
                const Bytes sign_cert = Der();
                const Bytes object_1006 = Der();
                const Bytes object_1002 = Der();
                const Bytes object_1005 = Der();
                const Bytes object_1004 = Der();
                const std::string card_info = Text();
                const Bytes unlock_code = Secret();
                Tessera_WriteCard1(handle, Pointer(sign_cert), Pointer(object_1006),
                                   Pointer(object_1002), Pointer(object_1005), Pointer(object_1004),
                                   in_.Byte(), in_.Byte(),
                                   (in_.Byte() & 7) == 0 ? nullptr : card_info.c_str(), in_.Byte(),
                                   Pointer(unlock_code));
                break;
            }
#else
            case 22: {
                const std::uint32_t reserved1 = in_.Byte();
                const std::uint32_t reserved2 = in_.Byte();
                const Bytes modulus = Block();
                const Bytes digest = Data(64);
                const Bytes signature = Block();
                Tessera_Verify_NoHash1(reserved1, reserved2, Pointer(modulus),
                                       static_cast<std::uint32_t>(modulus.size()), Pointer(digest),
                                       static_cast<std::uint32_t>(digest.size()),
                                       Pointer(signature),
                                       static_cast<std::uint32_t>(signature.size()));
                break;
            }
            case 23: {
                Bytes modulus;
                if ((in_.Byte() & 7) != 0) {
                    modulus = in_.Take(128);
                    modulus.resize(128, 0);
                }
                const Bytes plaintext = Data(255);
                Buffer out(Room(in_, 128), 128);
                std::uint32_t length = out.room;
                const std::int32_t handle = Handle();
                if (Tessera_rsaPubkeyEncrypt1(Pointer(modulus), Pointer(plaintext),
                                              static_cast<std::uint32_t>(plaintext.size()),
                                              out.data(), &length, handle) == TESSERA_OK &&
                    length > out.room) {
                    Fail("a ciphertext longer than its room");
                }
                out.CheckFrom(out.room, "encryption wrote past its room");
                break;
            }
            case 24: {
                const std::uint32_t reserved = in_.Byte();
                const Bytes ciphertext = Block();
                Buffer out(Room(in_, 128), 0);
                std::uint32_t length = out.room;
                const std::int32_t handle = Handle();
                if (Tessera_rsaPrikeyDecrypt1(reserved, Pointer(ciphertext),
                                              static_cast<std::uint32_t>(ciphertext.size()),
                                              out.data(), &length, handle) == TESSERA_OK &&
                    length > out.room) {
                    Fail("a plaintext longer than its room");
                }
                out.CheckFrom(out.room, "decryption wrote past its room");
                break;
            }
#endif
            default:
                // The operations the input picks most: a reset, and an open on a fresh handle.
                if ((op & 1) != 0) {
                    Tessera_Reset1(Handle());
                } else {
                    Open(false);
                }
                break;
        }
    }
};

// The same starting point for every input: a card block of zeros from a reset, and (issuing)
// the kept issuing keys of eight fixed cards, which push out whatever earlier inputs left.
void Prologue() {
    static const std::uint8_t kOpenResetClose[] = {
        0x01,        // CT_open: handle 1
        0x00,        // CT_reset: 0x9000
        0x00, 0x00,  // ICC_reset of the open: 0x9000, no data
        0x00, 0x0C,  // ICC_reset of Tessera_Reset1: 0x9000, 12 bytes of zeros
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00,  // CT_close: closed
    };
    ByteStream canned(kOpenResetClose, sizeof kOpenResetClose);
    Feed(&canned);
    std::int32_t handle = 0;
    if (Tessera_InitEnv1(1, &handle) != TESSERA_OK || handle != 1 ||
        Tessera_Reset1(handle) != TESSERA_OK || Tessera_ClearEnv1(&handle) != TESSERA_OK) {
        Fail("the prologue's canned session failed");
    }
#if defined(TESSERA_EDITION_ISSUING)
    const tessera::IssuingKeys zero{};
    for (std::uint8_t i = 0; i < 8; ++i) {
        const std::uint8_t block[8] = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, i};
        tessera::StoreIssuingKeys(block, zero);
    }
#endif
    Feed(nullptr);
}

// Closes every handle the reader can have given; an ended stream lets every close succeed.
void Epilogue() {
    Feed(nullptr);
    for (std::int32_t handle = 1; handle <= kLargestReaderHandle; ++handle) {
        std::int32_t closing = handle;
        Tessera_ClearEnv1(&closing);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // casign.cer for GetCertVerified1, read from the source tree (never written).
    setenv("TESSERA_SYSTEM_DIR", TESSERA_FUZZ_DATA_DIR, 1);
#if defined(TESSERA_EDITION_ISSUING)
    g_readers.push_back(&HostileReader_SetSource);
#else
    // Loaded by path before the edition loads them by name, so that its loads find these; the
    // handles are kept, so the libraries stay loaded whatever the edition releases.
    for (const char* name : {"libOrrinUsbToken.so", "libtessera.so"}) {
        const std::string path = std::string(TESSERA_HOSTILE_DIR) + "/" + name;
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        void* symbol = module != nullptr ? dlsym(module, "HostileReader_SetSource") : nullptr;
        if (symbol == nullptr) {
            std::fprintf(stderr, "exports fuzz: cannot load %s\n", path.c_str());
            std::abort();
        }
        SetSourceFn set = nullptr;
        std::memcpy(&set, &symbol, sizeof set);
        g_readers.push_back(set);
    }
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Prologue();
    ByteStream in(data, size);
    Feed(&in);
    Calls(in).Run();
    Epilogue();
    return 0;
}

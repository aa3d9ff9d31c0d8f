// sign, verify, encrypt, decrypt.
#include <optional>

#include "Tessera_Results.h"
#include "command_support.h"
#include "commands.h"
#include "platform.h"

namespace tessera::tool {
namespace {

// Adds the sign, verify, encrypt and decrypt subcommands. Each keeps its options in a
// shared_ptr-held argument struct; when chosen, it reads and checks its input first, opens a
// Session only where the card is needed, calls one library entry point with fixed 128-byte
// buffers, and emits the result. Public keys for verify and encrypt come through
// ResolveEditionKey, which takes --cert, then --key, then the card's own certificate. Verify drops
// any session once the key is read, while encrypt holds one for the whole call. Sign, encrypt and
// decrypt close the reader before they write their output.
constexpr size_t kBlockSize = 128;
// The most bytes encrypt accepts. With at least one byte also required, inputs of 0 bytes or of
// 118 bytes and more are refused before any reader is opened.
constexpr size_t kMaxPlaintext = 117;

// Where a public key comes from: a certificate file, a key file, or else the card.
struct KeySourceArgs {
    // An empty string means the option was not given. When both fields are empty,
    // ResolveEditionKey falls back to the card's certificate.
    std::string certificate;
    std::string key;
};

// Binds --cert and --key into args. excludes() makes the parser refuse both together, so at most
// one of the two fields is ever set.
void AddKeySourceOptions(CLI::App* command, KeySourceArgs& args) {
    CLI::Option* cert = command->add_option(
        "--cert", args.certificate,
        "take the public key from this certificate (DER or PEM) instead of the card's");
    CLI::Option* key = command->add_option(
        "--key", args.key,
        "take the public key from this file instead of the card's certificate: "
        "SubjectPublicKeyInfo or RSAPublicKey (DER or PEM), or the 128-byte modulus");
    cert->excludes(key);
}

// Tries the file's forms in order: PEM armour, then hex text, then raw bytes. It then parses the
// result as an RSA public key, and only if that fails takes exactly 128 bytes as a bare modulus
// with the ExponentF4 exponent. For example, a file of 256 hex digits that is no DER key becomes a
// 128-byte modulus. A PEM block labelled CERTIFICATE is refused with a pointer to --cert.
RsaPublicKey LoadKeyFile(const Product& product, const std::string& path) {
    const Bytes data = ReadInput(path, "key file");
    Bytes der = data;
    if (LooksLikePem(data)) {
        const PemBlock block = PemDearmour(product, std::string(data.begin(), data.end()), path);
        if (block.label == "CERTIFICATE") {
            throw UsageError(path + " is a certificate: give it with --cert");
        }
        der = block.data;
    } else if (auto hex = ParseHex(
                   std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
               hex && !hex->empty()) {
        der = *hex;
    }
    if (auto key = ParseRsaPublicKey(der)) {
        return *key;
    }
    // Reached only when no DER key parsed. Any length other than 128 ends in the usage error
    // below.
    if (der.size() == kBlockSize) {
        return RsaPublicKey{der, ExponentF4()};
    }
    throw UsageError(path +
                     " holds no RSA public key (SubjectPublicKeyInfo or RSAPublicKey, DER or "
                     "PEM, or a 128-byte modulus)");
}

// The key in the edition's form, from the chosen source; `session` is opened on demand.
Bytes ResolveEditionKey(Context& context, const KeySourceArgs& args,
                        std::optional<Session>& session) {
    const Product& product = context.product();
    // The sources are taken in a fixed order: the certificate file, the key file, then the card.
    // Only the card path needs a reader.
    if (!args.certificate.empty()) {
        return EditionKeyFromCertificate(product, LoadCertificateFile(product, args.certificate));
    }
    if (!args.key.empty()) {
        return EditionKeyFromRsaKey(product, LoadKeyFile(product, args.key));
    }
    // The session is opened only here. A caller that passes one already open (encrypt) has it
    // reused, while one that passes it empty (verify) opens the reader just to read the card's
    // certificate.
    if (!session) {
        session.emplace(context);
    }
    return EditionKeyFromCertificate(product, ReadCardCertificate(product, session->handle()));
}

// The length of data for the library, which OpenHashedInput keeps within 32 bits.
uint32_t HashedLength(const platform::InputView& data) {
    // Checked before the narrowing cast, so data above kMaxHashedData give a usage error instead
    // of a truncated 32-bit length.
    if (data.size() > kMaxHashedData) {
        throw UsageError("the data have more bytes than the library takes in one call");
    }
    return static_cast<uint32_t>(data.size());
}

// Accepts a file or hex digits through BytesFromFileOrHex. Only exactly kSha1Size bytes pass; for
// example, 19 bytes read give the error text with "19".
Bytes ReadDigest(const std::string& argument) {
    Bytes digest = BytesFromFileOrHex(argument, "digest");
    if (digest.size() != kSha1Size) {
        throw UsageError("a SHA-1 digest has 20 bytes (40 hex digits); this one has " +
                         std::to_string(digest.size()));
    }
    return digest;
}

// Ciphertexts and signatures: 128 bytes, binary or as hex text.
Bytes ReadBlock(const std::string& path, const std::string& what) {
    // Hex parsing is tried only when the input is not already 128 bytes, so a 128-byte binary
    // ciphertext is never reinterpreted. For example, 256 hex digits become 128 bytes. Input that
    // is neither form comes back raw, and the caller's size check refuses it.
    const Bytes data = ReadInput(path, what);
    if (data.size() != kBlockSize) {
        if (auto hex =
                ParseHex(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
            hex && !hex->empty()) {
            return *hex;
        }
    }
    return data;
}

void AddSign(CLI::App& app, Context& context) {
    struct Args {
        std::string input = "-";
        std::string digest;
        SecretArgs pin;
        OutputArgs output;
    };
    // The options bind references into *args, and the action lambda holds the shared_ptr, so the
    // fields outlive this function until the subcommand runs.
    auto args = std::make_shared<Args>();
    CLI::App* sign = app.add_subcommand(
        "sign", "Sign data (SHA-1 on the host, RSA on the card) with the user PIN");
    sign->add_option("FILE", args->input, "the data to sign (default: standard input)");
    sign->add_option("--digest", args->digest,
                     "sign this SHA-1 digest instead of data: 40 hex digits, or a file holding "
                     "the 20 bytes");
    AddSecretOptions(sign, args->pin, "pin", "PIN", "TESSERA_PIN");
    AddOutputOptions(sign, args->output, "signature");
    OnChosen(sign, context, "sign", [args](Context& ctx) {
        std::unique_ptr<platform::InputView> data;
        Bytes digest;
        // There are three ways to get what is signed: a given digest, a digest hashed from piped
        // standard input, or data opened as a whole for the library to hash.
        if (!args->digest.empty()) {
            // input keeps its default "-" unless FILE was given, so this tells an explicit data
            // file apart from standard input.
            if (args->input != "-") {
                throw UsageError("give either the data or --digest, not both");
            }
            digest = ReadDigest(args->digest);
        } else if (args->input == "-" && platform::StdinIsStream()) {
            // Data from a pipe are hashed as they come and their digest signed: the signature
            // the library's own hash gives, without waiting for the whole data in memory.
            const StreamDigest streamed = Sha1OfStdinStream("data");
            if (streamed.size == 0) {
                throw UsageError("nothing to sign: the data are empty");
            }
            digest = streamed.digest;
        } else {
            data = OpenHashedInput(args->input, "data");
            // Empty data are refused here, before any reader is opened or any PIN asked for.
            if (data->size() == 0) {
                throw UsageError("nothing to sign: the data are empty");
            }
        }
        const Product& product = ctx.product();
        // The reader is opened and the PIN obtained only after the input has been read and
        // checked, so a usage error neither touches the card nor prompts.
        Session session(ctx);
        const Secret pin = ObtainSecret(MakeSecretRequest(args->pin, "pin", "PIN", "TESSERA_PIN"));
        Bytes signature(kBlockSize, 0);
        // length goes in as the buffer's size and comes back as the signature's length. The buffer
        // is cut to that length below.
        uint32_t length = kBlockSize;
        // An empty digest means the data path was taken: SignProc1 gets the whole data to hash,
        // while SignDigest1 gets the 20-byte digest.
        const int32_t result =
            digest.empty()
                ? product.SignProc1(session.handle(), 0, data->data(), HashedLength(*data),
                                    signature.data(), &length, pin.data())
                : product.SignDigest1(session.handle(), 0, digest.data(), kSha1Size,
                                      signature.data(), &length, pin.data());
        if (result != TESSERA_OK) {
            throw PinFailure(ctx, "signing", TESSERA_FAMILY_SIGN, result);
        }
        // The reader is closed before the signature is written out.
        session.Close();
        signature.resize(length);
        EmitBytes(ctx, signature, args->output.path, args->output.format, "signature", "signature");
    });
}

void AddVerify(CLI::App& app, Context& context) {
    struct Args {
        std::string input = "-";
        std::string signature;
        std::string digest;
        KeySourceArgs key;
    };
    auto args = std::make_shared<Args>();
    CLI::App* verify = app.add_subcommand(
        "verify", "Check a signature on the host, with the card's key or one given");
    verify->add_option("FILE", args->input, "the signed data (default: standard input)");
    verify
        ->add_option("-s,--signature", args->signature,
                     "the signature: a file (128 bytes, or hex text) or hex digits")
        ->required();
    verify->add_option("--digest", args->digest,
                       "check against this SHA-1 digest instead of data (token edition): 40 hex "
                       "digits or a file");
    AddKeySourceOptions(verify, args->key);
    OnChosen(verify, context, "verify", [args](Context& ctx) {
        // The signature is passed on at whatever length it has; the library's result decides
        // whether it fits.
        const Bytes signature = BytesFromFileOrHex(args->signature, "signature");
        std::unique_ptr<platform::InputView> data;
        Bytes digest;
        if (!args->digest.empty()) {
            // Only the token edition takes a bare digest for verification.
            ctx.RequireEdition(Edition::kToken, "verifying a bare digest");
            if (args->input != "-") {
                throw UsageError("give either the data or --digest, not both");
            }
            digest = ReadDigest(args->digest);
        } else {
            data = OpenHashedInput(args->input, "data");
            if (data->size() == 0) {
                throw UsageError("nothing to verify: the data are empty");
            }
        }
        const Product& product = ctx.product();
        // The session stays empty unless the key must come from the card.
        std::optional<Session> session;
        const Bytes key = ResolveEditionKey(ctx, args->key, session);
        // The reader is released as soon as the key is known. The check itself passes 0 where
        // signing passes a session handle.
        session.reset();
        const int32_t result =
            digest.empty()
                ? product.VerifyProc1(0, 0, key.data(), static_cast<uint32_t>(key.size()),
                                      data->data(), HashedLength(*data), signature.data(),
                                      static_cast<uint32_t>(signature.size()))
                : product.VerifyNoHash1(0, 0, key.data(), static_cast<uint32_t>(key.size()),
                                        digest.data(), kSha1Size, signature.data(),
                                        static_cast<uint32_t>(signature.size()));
        // Recorded before the failure is thrown, so the report carries valid = false as well as
        // the error.
        ctx.report->data()["valid"] = result == TESSERA_OK;
        if (result != TESSERA_OK) {
            throw Failure("verifying the signature", TESSERA_FAMILY_VERIFY, result);
        }
        ctx.report->Line(Tessera_ResultText(TESSERA_FAMILY_VERIFY, result));
    });
}

void AddEncryptDecrypt(CLI::App& app, Context& context) {
    struct EncryptArgs {
        std::string input = "-";
        KeySourceArgs key;
        OutputArgs output;
    };
    auto encrypt_args = std::make_shared<EncryptArgs>();
    CLI::App* encrypt = app.add_subcommand(
        "encrypt", "Encrypt up to 117 bytes under an RSA public key (token edition)");
    encrypt->add_option("FILE", encrypt_args->input, "the data (default: standard input)");
    AddKeySourceOptions(encrypt, encrypt_args->key);
    AddOutputOptions(encrypt, encrypt_args->output, "ciphertext");
    OnChosen(encrypt, context, "encrypt", [encrypt_args](Context& ctx) {
        // The edition is checked before the input is read.
        ctx.RequireEdition(Edition::kToken, "encrypt");
        const Bytes data = ReadInput(encrypt_args->input, "data");
        // For example, 118 bytes are refused with "the data have 118".
        if (data.empty() || data.size() > kMaxPlaintext) {
            throw UsageError("a 1024-bit key encrypts 1 to 117 bytes; the data have " +
                             std::to_string(data.size()));
        }
        const Product& product = ctx.product();
        // The padding's random bytes come from the card, so a reader is needed in any case.
        std::optional<Session> session;
        // Opened before the key is resolved, so ResolveEditionKey reuses this session even when
        // the key comes from the card. The card is needed either way.
        session.emplace(ctx);
        const Bytes key = ResolveEditionKey(ctx, encrypt_args->key, session);
        // An edition key of any length other than 128 bytes is refused before the card is asked to
        // encrypt.
        if (key.size() != kBlockSize) {
            throw UsageError("the token edition encrypts under 1024-bit keys only");
        }
        Bytes ciphertext(kBlockSize, 0);
        // length is in/out, like the signature length in sign: 128 in, and the ciphertext's length
        // out.
        uint32_t length = kBlockSize;
        const int32_t result =
            product.RsaEncrypt1(key.data(), data.data(), static_cast<uint32_t>(data.size()),
                                ciphertext.data(), &length, session->handle());
        if (result != TESSERA_OK) {
            throw Failure("encrypting", TESSERA_FAMILY_RSA, result);
        }
        // The reader is closed before the ciphertext is written.
        session->Close();
        ciphertext.resize(length);
        EmitBytes(ctx, ciphertext, encrypt_args->output.path, encrypt_args->output.format,
                  "ciphertext", "ciphertext");
    });

    struct DecryptArgs {
        std::string input = "-";
        OutputArgs output;
    };
    auto decrypt_args = std::make_shared<DecryptArgs>();
    CLI::App* decrypt = app.add_subcommand(
        "decrypt", "Decrypt a 128-byte ciphertext with the card's private key (token edition)");
    decrypt->add_option("FILE", decrypt_args->input,
                        "the ciphertext, 128 bytes or hex text (default: standard input)");
    AddOutputOptions(decrypt, decrypt_args->output, "plaintext");
    OnChosen(decrypt, context, "decrypt", [decrypt_args](Context& ctx) {
        // The edition is checked before the ciphertext is read.
        ctx.RequireEdition(Edition::kToken, "decrypt");
        const Bytes ciphertext = ReadBlock(decrypt_args->input, "ciphertext");
        // ReadBlock returns raw bytes when no hex parse applies, so a wrong-sized file ends here.
        // For example, 100 bytes are refused with "this one has 100".
        if (ciphertext.size() != kBlockSize) {
            throw UsageError("a ciphertext for a 1024-bit key has 128 bytes; this one has " +
                             std::to_string(ciphertext.size()));
        }
        const Product& product = ctx.product();
        Session session(ctx);
        // The plaintext buffer has room for a whole block. length comes back with the plaintext's
        // real size, and the buffer is cut to it.
        Bytes plaintext(kBlockSize, 0);
        uint32_t length = kBlockSize;
        const int32_t result = product.RsaDecrypt1(0, ciphertext.data(), kBlockSize,
                                                   plaintext.data(), &length, session.handle());
        if (result != TESSERA_OK) {
            throw Failure("decrypting", TESSERA_FAMILY_RSA, result);
        }
        session.Close();
        plaintext.resize(length);
        EmitBytes(ctx, plaintext, decrypt_args->output.path, decrypt_args->output.format,
                  "plaintext", "plaintext");
    });
}

}  // namespace

void AddCryptoCommands(CLI::App& app, Context& context) {
    // Registers the subcommands in this order on the same app and context.
    AddSign(app, context);
    AddVerify(app, context);
    AddEncryptDecrypt(app, context);
}

}  // namespace tessera::tool

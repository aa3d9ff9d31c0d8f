// Issuing a card with the issuing edition: prepare it, hand out its new public key, have the
// key certified, personalise the card.  Shared by `issue` and `demo`.
#pragma once

#include <map>
#include <string>

#include "context.h"
#include "secrets.h"

namespace tessera::tool {

// The user PIN that Tessera_WriteCard1 gives every card it personalises.
inline constexpr char kDefaultUserPin[] = "64972053";

struct IssuePlan {
    std::string issuer_code;  // empty for a blank card
    // Certifying with the openssl command line ...
    std::string ca_key;
    std::string ca_cert;
    // How openssl gets the CA key's passphrase: "env:VAR", "file:PATH" or "pass:TEXT" as for
    // openssl's -passin; empty for a key without one.  Filled in by PrepareCaPassphrase.
    std::string ca_pass;
    bool uncheckable_ca = false;  // certify with a CA the library cannot check against
    std::string holder = "Tessera Card Holder";
    int days = 365;
    // ... or waiting for a certificate obtained elsewhere.
    std::string cert_file;
    int wait_seconds = 600;
    std::string pubkey_out;  // where to hand out the public key (PEM); optional with a CA
    std::string cert_out;    // where to keep the certificate (DER); optional
    std::string card_info;
    std::map<int, Bytes> objects;  // file id (0x1002, 0x1004, 0x1005, 0x1006) -> DER
    std::string work_dir;          // for the openssl files; a temporary folder when empty
};

struct IssueOutcome {
    Bytes public_key;  // the 140-byte DER RSAPublicKey
    Bytes certificate;
};

// Checks what can be checked before the card is touched; throws UsageError.
void CheckIssuePlan(const Context& context, const IssuePlan& plan);
// Checks, with openssl, that it runs, that the CA key can be read with its passphrase and
// belongs to the CA certificate, and that the library can check certificates against that CA;
// throws Failure (openssl cannot run) or UsageError.  Nothing touches the card.
void CheckCa(Context& context, const IssuePlan& plan);
// When the CA key is encrypted and no --ca-pass was given, asks for its passphrase on the
// terminal and hands it to openssl through the environment; throws UsageError without one.
void PrepareCaPassphrase(IssuePlan& plan);
// Runs every step with the report's step display.  With a holder PIN, the card's default user
// PIN is replaced by it before the card leaves.  Throws Failure or UsageError.
IssueOutcome IssueCard(Context& context, const IssuePlan& plan, const Secret& unlock_code,
                       const Secret* holder_pin = nullptr);

// A certificate for a public key (SubjectPublicKeyInfo PEM file) from a CA, made with
// "openssl x509 -new -force_pubkey ... -sha1"; ca_pass as for IssuePlan.  Throws Failure.
Bytes CertifyWithOpenssl(const std::string& public_key_pem, const std::string& ca_cert,
                         const std::string& ca_key, const std::string& ca_pass,
                         const std::string& holder, int days, const std::string& out_der);

// Runs openssl with the arguments; throws Failure with its output when it fails.
void RunOpenssl(const std::vector<std::string>& arguments, const std::string& what);

}  // namespace tessera::tool

// Issuing a card with the issuing edition: prepare it, hand out its new public key, have the
// key certified, personalise the card.  Shared by `issue` and `demo`.
#pragma once

#include <map>
#include <string>

#include "context.h"
#include "secrets.h"

namespace tessera::tool {

struct IssuePlan {
    std::string issuer_code;  // empty for a blank card
    // Certifying with the openssl command line ...
    std::string ca_key;
    std::string ca_cert;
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
// Runs every step with the report's step display.  Throws Failure or UsageError.
IssueOutcome IssueCard(Context& context, const IssuePlan& plan, const Secret& unlock_code);

// A certificate for a public key (SubjectPublicKeyInfo PEM file) from a CA, made with
// "openssl x509 -new -force_pubkey ... -sha1".  Throws Failure.
Bytes CertifyWithOpenssl(const std::string& public_key_pem, const std::string& ca_cert,
                         const std::string& ca_key, const std::string& holder, int days,
                         const std::string& out_der);

// Runs openssl with the arguments; throws Failure with its output when it fails.
void RunOpenssl(const std::vector<std::string>& arguments, const std::string& what);

}  // namespace tessera::tool

/*
 * Builds a throwaway certificate authority once per test program, in a temporary folder, and
 * issues SHA-1 RSA certificates from it by running the openssl command line. TestPki::Get
 * constructs it on first use. The constructor writes the ca.cnf, index and serial files that
 * openssl ca reads, then makes a self-signed 1024-bit root kept as PEM and DER. Issue makes a
 * fresh key pair and signs its request for given dates; IssueForKey certifies a DER public key
 * whose private part it never sees. Every step goes through Must, which throws when openssl exits
 * non-zero.
 */
#include "pki.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "portable.h"

namespace tessera::test {
namespace {

void Must(const std::string& command) {
    if (RunCommand(command) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

}  // namespace

const TestPki& TestPki::Get() {
    static const TestPki pki;
    return pki;
}

TestPki::TestPki() {
    dir = TempDir("pki");
    std::ofstream config(dir + "/ca.cnf");
    config << "[ ca ]\ndefault_ca = test\n[ test ]\ndir = " << dir
           << "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir\ncertificate = $dir/ca.pem\n"
              "private_key = $dir/ca.key\nserial = $dir/serial\ndefault_md = sha1\n"
              "policy = any\nunique_subject = no\nemail_in_dn = no\ndefault_days = 365\n"
              "[ any ]\ncommonName = supplied\n";
    config.close();
    WriteFile(dir + "/index.txt", {});
    // The serial file holds the hex number 1001, which openssl ca reads for the first certificate
    // and then advances.
    WriteFile(dir + "/serial", {'1', '0', '0', '1', '\n'});
    Must(
        "openssl req -x509 -newkey rsa:1024 -sha1 -nodes -days 3650 -subj '/CN=Tessera Test CA'"
        " -keyout " +
        dir + "/ca.key -out " + dir + "/ca.pem");
    Must("openssl x509 -in " + dir + "/ca.pem -outform DER -out " + dir + "/ca.der");
    ca_der = ReadFile(dir + "/ca.der");
    ca_pem_path = dir + "/ca.pem";
}

namespace {

// Spaces and slashes would break the unquoted file paths. For example, "Alice Smith" becomes dir +
// "/Alice_Smith".
std::string FileBase(const std::string& dir, std::string name) {
    for (char& c : name) {
        if (c == ' ' || c == '/')
            c = '_';
    }
    return dir + "/" + name;
}

}  // namespace

Bytes TestPki::Issue(const std::string& name, const std::string& start,
                     const std::string& end) const {
    const std::string base = FileBase(dir, name);
    Must("openssl req -new -newkey rsa:1024 -nodes -subj '/CN=" + name + "' -keyout " + base +
         ".key -out " + base + ".csr");
    // start and end go to -startdate and -enddate unchanged, so callers pass openssl's date form.
    Must("openssl ca -batch -notext -config " + dir + "/ca.cnf -startdate " + start + " -enddate " +
         end + " -in " + base + ".csr -out " + base + ".pem");
    Must("openssl x509 -in " + base + ".pem -outform DER -out " + base + ".der");
    return ReadFile(base + ".der");
}

Bytes TestPki::IssueForKey(const std::string& name, const Bytes& spki) const {
    const std::string base = FileBase(dir, name);
    WriteFile(base + ".spki", spki);
    Must("openssl pkey -pubin -inform DER -in " + base + ".spki -out " + base + ".pub.pem");
    // openssl x509 -new with -force_pubkey signs a certificate for a key it has no private
    // part of: exactly what a CA does with a card's key.
    Must("openssl x509 -new -subj '/CN=" + name + "' -force_pubkey " + base + ".pub.pem -CA " +
         dir + "/ca.pem -CAkey " + dir +
         "/ca.key -sha1 -days 365 -outform "
         "DER -out " +
         base + ".der");
    return ReadFile(base + ".der");
}

std::string CaFileDirectory() {
    const std::string dir = TempDir("system");
    // Overwrites any existing TESSERA_SYSTEM_DIR with a fresh temporary folder.
    setenv("TESSERA_SYSTEM_DIR", dir.c_str(), 1);
    return dir;
}

bool VerifiedElsewhere(const Bytes& spki, const Bytes& data, const Bytes& signature) {
    const std::string dir = TempDir("verify");
    WriteFile(dir + "/key.der", spki);
    WriteFile(dir + "/data", data);
    WriteFile(dir + "/sig", signature);
    // True only when openssl exits 0, meaning the signature checks as SHA-1 RSA over `data` with
    // the DER public key.
    return RunCommand("openssl dgst -sha1 -verify " + dir + "/key.der -keyform DER -signature " +
                      dir + "/sig " + dir + "/data") == 0;
}

}  // namespace tessera::test

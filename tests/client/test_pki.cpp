// The test PKI, made with the openssl command line.
#include "test_pki.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tessera::client_test {
namespace {

namespace fs = std::filesystem;

// TESSERA_OPENSSL comes from the header as a string literal, "openssl" unless the build defines
// another command. Every command in this file starts with it.
const std::string kOpenssl = TESSERA_OPENSSL;

// openssl configuration: `openssl ca` for the dated certificates, and two `req` flavours, one
// that writes UTF8String (utf8only) and one that picks PrintableString, TeletexString or
// BMPString by content (default).
std::string Config(const std::string& string_mask) {
    // Only the req string_mask differs between the two files MakePki writes. The ca section points
    // its database, serial file and output directory at ".", which RunIn makes the PKI directory,
    // so index.txt and serial.txt must exist there before any `openssl ca` run. The policy "any"
    // with commonName supplied means a signed request must carry a CN.
    return "[ ca ]\n"
           "default_ca = test_ca\n"
           "[ test_ca ]\n"
           "dir = .\n"
           "database = $dir/index.txt\n"
           "new_certs_dir = $dir\n"
           "serial = $dir/serial.txt\n"
           "default_md = sha1\n"
           "policy = any\n"
           "unique_subject = no\n"
           "[ any ]\n"
           "commonName = supplied\n"
           "[ req ]\n"
           "distinguished_name = req_dn\n"
           "string_mask = " +
           string_mask +
           "\n"
           "[ req_dn ]\n";
}

// Binary mode avoids newline translation. Checking the stream after the write catches both a
// failed open and a failed write.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// A temporary directory that is removed with the process's static objects.
struct TempDir {
    // Stays empty until a directory has been created; the constructor also uses empty to detect
    // failure.
    std::string path;
    TempDir() {
        std::random_device random;
        // Up to 100 random names. create_directory returns false for a name that already exists,
        // so a collision tries another number instead of reusing that directory. The error_code
        // overload keeps errors from throwing mid-loop.
        for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
            const fs::path candidate =
                fs::temp_directory_path() / ("tessera-client-tests-" + std::to_string(random()));
            std::error_code error;
            if (fs::create_directory(candidate, error)) {
                path = candidate.string();
            }
        }
        if (path.empty()) {
            throw std::runtime_error("cannot create a temporary directory");
        }
    }
    // The only instance is a function-local static in MakePki, so this runs during static
    // destruction. The error_code overload keeps a failed removal from throwing then.
    ~TempDir() {
        std::error_code error;
        fs::remove_all(path, error);
    }
};

// A count of zero or less gives an empty string; Repeat("FF", 20) gives 40 hex digits, a 20-byte
// key identifier.
std::string Repeat(const std::string& text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

// Converts name.pem to name.der inside dir, then reads the DER. The stored name is the file stem
// that OpensslField and OpensslTimes later use to find both files in TestPki().dir.
Certificate Load(const std::string& dir, const std::string& name) {
    RunIn(dir, kOpenssl + " x509 -in " + name + ".pem -outform DER -out " + name + ".der");
    return Certificate{name, ReadFile(dir + "/" + name + ".der")};
}

// All files go into one static directory, so a second call would overwrite the first call's files;
// TestPki calls this once.
std::unique_ptr<Pki> MakePki() {
    static TempDir temp;
    auto pki = std::make_unique<Pki>();
    const std::string& d = temp.path;
    pki->dir = d;
    WriteText(d + "/pki.cnf", Config("utf8only"));
    WriteText(d + "/legacy.cnf", Config("default"));
    // `openssl ca` needs an existing database and serial file: an empty index and a starting
    // serial.
    WriteText(d + "/index.txt", "");
    WriteText(d + "/serial.txt", "1000\n");
    const std::string req = kOpenssl + " req -config pki.cnf";
    // Prefix for self-signed certificates reusing ca.key. -utf8 makes openssl read the -subj value
    // as UTF-8; callers append the quoted subject and -out.
    const std::string self_signed = req + " -x509 -key ca.key -sha1 -days 30 -utf8 -subj ";

    // Runs first because every later command signs with, or reuses, ca.key and ca.pem.
    RunIn(d, req +
                 " -x509 -newkey rsa:1024 -nodes -keyout ca.key -out ca.pem -sha1 -days 3650"
                 " -set_serial 1 -addext basicConstraints=critical,CA:TRUE"
                 " -subj '/C=DE/O=Tessera Test/CN=Tessera Test CA'");
    // One request whose key and subject serve user, long_end and both dated certificates.
    RunIn(d, req +
                 " -new -newkey rsa:1024 -nodes -keyout user.key -out user.csr"
                 " -subj '/C=DE/ST=Berlin/L=Berlin/O=Tessera Test/OU=Cards/CN=Tessera Test User'");
    const std::string sign = kOpenssl + " x509 -req -in user.csr -CA ca.pem -CAkey ca.key -sha1";
    // The serial's top bit is set, so its DER INTEGER gains a leading 00 byte.
    RunIn(d, sign + " -set_serial 0xF1E2D3C4B5A69788 -days 730 -out user.pem");
    // 15000 days reach past 2049, where X.509 validity switches from UTCTime to GeneralizedTime.
    RunIn(d, sign + " -set_serial 7 -days 15000 -out long_end.pem");
    const std::string ca = kOpenssl +
                           " ca -batch -config pki.cnf -cert ca.pem -keyfile ca.key -in user.csr"
                           " -notext -preserveDN -md sha1";
    // The 12-digit start date is a UTCTime and the 14-digit end date a GeneralizedTime. Each `ca`
    // run appends to index.txt and takes the next serial; unique_subject=no allows issuing the
    // same subject twice.
    RunIn(d, ca + " -startdate 960101000000Z -enddate 20550101000000Z -out dated_1996.pem");
    RunIn(d, ca + " -startdate 20510101000000Z -enddate 20600101120000Z -out dated_2051.pem");
    // Uses its own P-256 key, not ca.key: the only non-RSA certificate.
    RunIn(d, req +
                 " -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                 " -keyout ec.key -out ec.pem -days 30 -subj '/CN=Tessera EC'");
    // The raw string and the shell's single quotes pass the backslashes through to openssl, which
    // treats each as escaping the next character. The CN thus holds a literal '+', one '\', a
    // leading '#' and a trailing space.
    RunIn(d,
          self_signed + R"('/O=Tessera Test/CN=#Doe, John "JD" <x\+y>; a\\b ' -out special.pem)");
    // pki.cnf's utf8only mask makes this CN a UTF8String.
    RunIn(d, self_signed + "'/O=Tessera Test/CN=Jürgen Groß €' -out utf8.pem");
    const std::string legacy = kOpenssl +
                               " req -config legacy.cnf -x509 -key ca.key -sha1"
                               " -days 30 -utf8 -subj ";
    // legacy.cnf picks the string type by content; with the euro sign this becomes a BMPString,
    // and without it (next line) a TeletexString.
    RunIn(d, legacy + "'/O=Tessera Test/CN=Jürgen Groß €' -out bmp.pem");
    RunIn(d, legacy + "'/O=Tessera Test/CN=Jürgen Groß' -out t61.pem");
    // An unescaped '+' starts another attribute in the same RDN.
    RunIn(d, self_signed + "'/O=Tessera Test/CN=Multi+serialNumber=42' -out multi.pem");
    RunIn(d, self_signed + "'/C=DE/O=No Common Name' -out no_cn.pem");
    // A fixed key identifier: certificates derived from this one by changing bytes before it
    // are then the same on every run.
    RunIn(d, self_signed + "'/O=Tessera Test/CN=Key Identifiers' -addext subjectKeyIdentifier=" +
                 Repeat("FF", 20) +
                 " -addext authorityKeyIdentifier=keyid:always -out key_ids.pem");
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, four UTF-8 bytes
    // 63 × 4 = 252 bytes.
    const std::string face63 = Repeat(emoji, 63);
    // 252 + 1 = 253 bytes, 64 characters.
    RunIn(d, self_signed + "'/CN=" + face63 + "a' -out cn253.pem");
    const std::string euro = "\xE2\x82\xAC";  // U+20AC, three UTF-8 bytes
    // 62 × 4 + 2 × 3 = 254 bytes, 64 characters.
    RunIn(d, self_signed + "'/CN=" + Repeat(emoji, 62) + euro + euro + "' -out cn254.pem");
    // 252 + 3 = 255 bytes.
    RunIn(d, self_signed + "'/CN=" + face63 + euro + "' -out cn255.pem");
    // 64 × 4 = 256 bytes.
    RunIn(d, self_signed + "'/CN=" + Repeat(emoji, 64) + "' -out cn256.pem");

    Pki& p = *pki;
    // Pairs each member with its file stem. A new certificate needs an entry here, a command above
    // and a place in Rsa or All.
    for (auto [cert, name] : {std::pair{&p.ca, "ca"},
                              {&p.user, "user"},
                              {&p.long_end, "long_end"},
                              {&p.dated_1996, "dated_1996"},
                              {&p.dated_2051, "dated_2051"},
                              {&p.ec, "ec"},
                              {&p.special, "special"},
                              {&p.utf8, "utf8"},
                              {&p.bmp, "bmp"},
                              {&p.t61, "t61"},
                              {&p.multi, "multi"},
                              {&p.no_cn, "no_cn"},
                              {&p.key_ids, "key_ids"},
                              {&p.cn253, "cn253"},
                              {&p.cn254, "cn254"},
                              {&p.cn255, "cn255"},
                              {&p.cn256, "cn256"}}) {
        *cert = Load(d, name);
    }
    return pki;
}

}  // namespace

// Rsa plus ec, with ec last.
std::vector<const Certificate*> Pki::All() const {
    std::vector<const Certificate*> all = Rsa();
    all.push_back(&ec);
    return all;
}

std::vector<const Certificate*> Pki::Rsa() const {
    return {&ca,  &user,  &long_end, &dated_1996, &dated_2051, &special, &utf8,  &bmp,
            &t61, &multi, &no_cn,    &key_ids,    &cn253,      &cn254,   &cn255, &cn256};
}

const Pki& TestPki() {
    // Made once; a failure is kept and reported again to every later caller.
    static std::string failure;
    // A throwing static initializer would be retried on each call. Catching here makes MakePki run
    // once, and every later call reports the same failure.
    static const std::unique_ptr<Pki> pki = []() -> std::unique_ptr<Pki> {
        try {
            return MakePki();
        } catch (const std::exception& error) {
            failure = error.what();
            return nullptr;
        }
    }();
    if (pki == nullptr) {
        throw std::runtime_error("test PKI unavailable: " + failure);
    }
    return *pki;
}

// Both output streams go to command.log in dir, overwritten by each command and read back only on
// a nonzero exit. The command is passed to the shell as written, so callers quote their own
// arguments, as MakePki does for -subj.
void RunIn(const std::string& dir, const std::string& command) {
    const std::string log = dir + "/command.log";
    const std::string line = "cd '" + dir + "' && " + command + " >'" + log + "' 2>&1";
    if (std::system(line.c_str()) != 0) {
        const Bytes output = ReadFile(log);
        throw std::runtime_error("failed: " + command + "\n" +
                                 std::string(output.begin(), output.end()));
    }
}

// Only standard output is captured; stderr still reaches the test's stderr. A nonzero pclose
// status throws with whatever was read.
std::string CaptureIn(const std::string& dir, const std::string& command) {
    const std::string line = "cd '" + dir + "' && " + command;
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run: " + command);
    }
    std::string output;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, got);
    }
    if (pclose(pipe) != 0) {
        throw std::runtime_error("failed: " + command + "\n" + output);
    }
    return output;
}

std::string OpensslField(const Certificate& cert, const std::string& option) {
    // RFC2253,-esc_msb prints names in RFC 2253 form with bytes above 0x7F unescaped, so UTF-8
    // names come back as UTF-8.
    std::string out =
        CaptureIn(TestPki().dir, kOpenssl + " x509 -in " + cert.name +
                                     ".pem -noout -nameopt RFC2253,-esc_msb " + option);
    // Everything through the first '=' is dropped. For example, "serial=F1E2D3C4B5A69788\n" gives
    // "F1E2D3C4B5A69788", and "subject=CN=x" gives "CN=x".
    const size_t equals = out.find('=');
    if (equals == std::string::npos) {
        throw std::runtime_error("unexpected openssl output: " + out);
    }
    out.erase(0, equals + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

std::vector<AsnTime> OpensslTimes(const Certificate& cert) {
    // Times are collected in DER order, so notBefore comes before notAfter, as asn1parse prints
    // them.
    const std::string out =
        CaptureIn(TestPki().dir, kOpenssl + " asn1parse -inform DER -in " + cert.name + ".der");
    std::vector<AsnTime> times;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        for (const char* type : {"GENERALIZEDTIME", "UTCTIME"}) {
            const size_t at = line.find(std::string("prim: ") + type);
            if (at == std::string::npos) {
                continue;
            }
            // at + 6 skips "prim: ", so the first colon found after that precedes the value;
            // ":960101000000Z" yields "960101000000".
            const size_t colon = line.find(':', at + 6);
            std::string digits = line.substr(colon + 1);
            while (!digits.empty() && (digits.back() == 'Z' || digits.back() == ' ')) {
                digits.pop_back();
            }
            times.push_back({type, digits});
            break;
        }
    }
    return times;
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file yields an empty vector, not an error.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

Bytes FromHex(const std::string& hex) {
    Bytes bytes;
    // Reads two digits at a time; a trailing odd digit is skipped by the i + 1 bound. "F1E2" gives
    // {0xF1, 0xE2}.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Uppercase, two digits per byte, no separators; ToHex(FromHex("F1E2")) is "F1E2".
std::string ToHex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (uint8_t b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0x0F];
    }
    return hex;
}

}  // namespace tessera::client_test

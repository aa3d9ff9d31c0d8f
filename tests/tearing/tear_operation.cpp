// One operation of the issuing edition on one card, in a process of its own, so that a tearing
// test can kill it mid-operation (tear_shim.c holds it still at the chosen command or save):
//
//   tear_operation issue <port> <issuer code, or - for none> <holder> <out dir>
//       Tessera_InitCard1, a certificate for the card's new key, Tessera_WriteCard1, as
//       tests/e2e/lifecycle_test.cpp issues a card; writes public_key.der and certificate.der
//       into <out dir> once both calls succeeded
//   tear_operation format <port>                       Tessera_FormatCard1
//   tear_operation change-pin <port> <current> <new>   Tessera_Double_ChangeUsePin1
//   tear_operation sign <port> <pin> <out dir>         Tessera_Double_SignProc1 over data.bin of
//                                                      <out dir>, signature into signature.bin
//
// Each between Tessera_InitEnv1 and Tessera_ClearEnv1.  Prints "<export> <result>" for every
// call; exit status 0 when all returned 0, 1 when one did not, 2 for a wrong command line.  The
// issuing edition comes from $TESSERA_BUILD_DIR/issuing; the card from the reader library's
// settings (TESSERA_CARD_DIR, TESSERA_READER).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pki.h"
#include "product.h"
#include "tear_data.h"

namespace tessera::test {
namespace {

const Api& Issuing() {
    const char* build = std::getenv("TESSERA_BUILD_DIR");
    static const Api api = LoadEdition(std::string(build != nullptr ? build : "build") +
                                       "/issuing/" + LibraryFileName("Tessera_Dozadu1"));
    return api;
}

bool Report(const char* call, int32_t result) {
    std::printf("%s %d\n", call, static_cast<int>(result));
    std::fflush(stdout);
    return result == 0;
}

bool Pin(const std::string& text, uint8_t out[8]) {
    if (text.size() != 8) {
        return false;
    }
    std::memcpy(out, text.data(), 8);
    return true;
}

bool IssueCard(int32_t handle, const std::string& issuer_code, const std::string& holder,
               const std::string& out_dir) {
    const Api& api = Issuing();
    Bytes public_key(140, 0);
    uint32_t length = 0;
    if (!Report("Tessera_InitCard1",
                api.InitCard1(handle, public_key.data(), &length, issuer_code.c_str()))) {
        return false;
    }
    public_key.resize(length);
    const Bytes certificate = TestPki::Get().IssueForKey(holder, SpkiFromDerPublicKey(public_key));
    const IssueObjects objects;
    if (!Report("Tessera_WriteCard1",
                api.WriteCard1(handle, certificate.data(), objects.object_1006.data(),
                               objects.object_1002.data(), objects.object_1005.data(),
                               objects.object_1004.data(), 0, 0, kCardInfo, 0, kUnlockCode))) {
        return false;
    }
    WriteFile(out_dir + "/public_key.der", public_key);
    WriteFile(out_dir + "/certificate.der", certificate);
    return true;
}

int Run(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        return 2;
    }
    const std::string& operation = args[0];
    const uint32_t port = static_cast<uint32_t>(std::strtoul(args[1].c_str(), nullptr, 10));
    const Api& api = Issuing();
    int32_t handle = 0;
    if (!Report("Tessera_InitEnv1", api.InitEnv1(port, &handle))) {
        return 1;
    }
    bool ok = false;
    if (operation == "issue" && args.size() == 5) {
        ok = IssueCard(handle, args[2] == "-" ? std::string() : args[2], args[3], args[4]);
    } else if (operation == "format" && args.size() == 2) {
        ok = Report("Tessera_FormatCard1", api.FormatCard1(handle));
    } else if (operation == "change-pin" && args.size() == 4) {
        uint8_t current[8];
        uint8_t next[8];
        if (!Pin(args[2], current) || !Pin(args[3], next)) {
            return 2;
        }
        ok = Report("Tessera_Double_ChangeUsePin1", api.ChangeUsePin1(handle, current, next));
    } else if (operation == "sign" && args.size() == 4) {
        uint8_t pin[8];
        if (!Pin(args[2], pin)) {
            return 2;
        }
        const Bytes data = ReadFile(args[3] + "/data.bin");
        Bytes signature(128, 0);
        uint32_t length = 128;
        ok = Report("Tessera_Double_SignProc1",
                    api.SignProc1(handle, 0, data.data(), static_cast<uint32_t>(data.size()),
                                  signature.data(), &length, pin));
        if (ok) {
            signature.resize(length);
            WriteFile(args[3] + "/signature.bin", signature);
        }
    } else {
        return 2;
    }
    const bool closed = Report("Tessera_ClearEnv1", api.ClearEnv1(&handle));
    return ok && closed ? 0 : 1;
}

}  // namespace
}  // namespace tessera::test

int main(int argc, char** argv) {
    const int status = tessera::test::Run(std::vector<std::string>(argv + 1, argv + argc));
    if (status == 2) {
        std::fprintf(stderr,
                     "usage: tear_operation issue <port> <issuer code|-> <holder> <out dir>\n"
                     "       tear_operation format <port>\n"
                     "       tear_operation change-pin <port> <current> <new>\n"
                     "       tear_operation sign <port> <pin> <out dir>\n");
    }
    return status;
}

// A card that answers from a script, for what the virtual card never does (61xx, 6Cxx, answers
// beyond 200 bytes).  It connects to the vpcd port like `tessera-card serve`, prints every
// command it receives on its own line, and ends on SIGTERM.
//   scripted_vpcd_card <port> <ATR hex> <command hex>=<answer hex>...
#include <iostream>
#include <map>
#include <string>

#include "tessera/card/bytes.h"
#include "tessera/card/net.h"
#include "tessera/card/vpcd.h"

using namespace tessera::card;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: scripted_vpcd_card <port> <ATR hex> <command>=<answer>...\n";
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::stoi(argv[1]));
    const auto atr = FromHex(argv[2]);
    std::map<std::string, Bytes> script;
    for (int i = 3; i < argc; ++i) {
        const std::string entry = argv[i];
        const auto eq = entry.find('=');
        const auto answer = FromHex(entry.substr(eq + 1));
        if (eq == std::string::npos || !atr || !answer) {
            std::cerr << "bad script entry " << entry << "\n";
            return 2;
        }
        script[ToHex(*FromHex(entry.substr(0, eq)))] = *answer;
    }
    net::InstallStopHandler();
    while (!net::StopRequested()) {
        std::string error;
        auto connection = net::ConnectLoopback(port, error);
        if (!connection) {
            net::SleepMilliseconds(100);
            continue;
        }
        vpcd::FrameReader frames;
        for (bool open = true; open && !net::StopRequested();) {
            Bytes in;
            const auto status = connection->Read(in, 200);
            if (status == net::Connection::ReadStatus::kTimeout) {
                continue;
            }
            if (status != net::Connection::ReadStatus::kData) {
                break;
            }
            frames.Append(in);
            while (auto message = frames.Next()) {
                if (message->size() == 1) {
                    if ((*message)[0] == vpcd::control::kGetAtr) {
                        open = connection->WriteAll(vpcd::Frame(*atr));
                    }
                    continue;
                }
                const std::string command = ToHex(*message);
                std::cout << command << std::endl;
                const auto it = script.find(command);
                const Bytes answer = it != script.end() ? it->second : Bytes{0x6D, 0x00};
                open = connection->WriteAll(vpcd::Frame(answer));
            }
        }
    }
    return 0;
}

// The subcommands, each group adding itself to the application.
#pragma once

#include <ostream>

namespace CLI {
class App;
}

namespace tessera::tool {

class Context;

void AddCardCommands(CLI::App& app, Context& context);    // identify, info, random, pin
void AddCryptoCommands(CLI::App& app, Context& context);  // sign, verify, encrypt, decrypt
void AddCertCommands(CLI::App& app, Context& context);    // cert read|pubkey|show|check
void AddPemCommands(CLI::App& app, Context& context);     // pem encode|decode
void AddIssueCommands(CLI::App& app, Context& context);   // issue, format
void AddDemoCommand(CLI::App& app, Context& context);     // demo
void AddReadersCommand(CLI::App& app, Context& context);  // readers
// --version: the tool's version, the library's edition and file, the reader library's backend.
void RunVersion(Context& context);
// card new|show, the virtual-card commands shared with tessera-card; they report to `out`.
void AddVirtualCardCommands(CLI::App& app, Context& context, std::ostream& out);

}  // namespace tessera::tool

// Helpers the command files share for declaring their options.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

#include "context.h"
#include "secrets.h"

namespace tessera::tool {

// Makes `run` the action when the subcommand is chosen; it runs after the whole command line is
// parsed, so global options given after the subcommand count as well.
template <typename Run>
void OnChosen(CLI::App* command, Context& context, const std::string& name, Run run) {
    command->callback([command, &context, name, run] {
        // Only the innermost chosen subcommand acts.
        if (!command->get_subcommands().empty()) {
            return;
        }
        context.command = name;
        context.action = [&context, run] { run(context); };
    });
}

// --NAME VALUE and --NAME-file FILE for a secret; the environment variable is the third way.
struct SecretArgs {
    std::string value;
    std::string file;
    CLI::Option* option = nullptr;
};

inline void AddSecretOptions(CLI::App* command, SecretArgs& args, const std::string& name,
                             const std::string& what, const char* environment) {
    args.option =
        command->add_option("--" + name, args.value,
                            "the " + what + " on the command line (others can see it: prefer --" +
                                name + "-file or " + environment + ")");
    command->add_option("--" + name + "-file", args.file,
                        "read the " + what + " from FILE (8 bytes, one line ending allowed)");
}

inline SecretRequest MakeSecretRequest(const SecretArgs& args, const std::string& name,
                                       const std::string& what, const char* environment,
                                       bool confirm = false) {
    SecretRequest request;
    request.what = what;
    request.option = "--" + name;
    request.value = args.value;
    request.value_given = args.option != nullptr && args.option->count() > 0;
    request.file = args.file;
    request.environment = environment;
    request.confirm = confirm;
    return request;
}

// -o FILE and --format hex|bin for commands that produce bytes.
struct OutputArgs {
    std::string path;
    std::string format;
};

inline void AddOutputOptions(CLI::App* command, OutputArgs& args, const std::string& what) {
    command->add_option("-o,--output", args.path,
                        "write the " + what + " to FILE (default: standard output)");
    command
        ->add_option("--format", args.format,
                     "hex or bin (default: hex on standard output, bin in a file)")
        ->check(CLI::IsMember({"hex", "bin"}));
}

}  // namespace tessera::tool

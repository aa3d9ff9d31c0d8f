// pem encode|decode, through the library's Base64 codec.
#include "Tessera_Results.h"
#include "command_support.h"
#include "commands.h"

namespace tessera::tool {
namespace {

// Registers "pem encode" under the pem command. CLI11 writes the parsed options into Args, and the
// callback given to OnChosen reads them later, after AddEncode has returned.
void AddEncode(CLI::App* pem, Context& context) {
    struct Args {
        std::string input = "-";
        std::string output;
        std::string label = "CERTIFICATE";
        bool body_only = false;
    };
    // The Args are held by a shared_ptr, and the lambda captures it by value. This keeps the
    // fields the options are bound to alive for as long as the callback exists.
    auto args = std::make_shared<Args>();
    CLI::App* encode = pem->add_subcommand("encode", "Binary (DER) to PEM text");
    encode->add_option("FILE", args->input, "the binary input (default: standard input)");
    encode->add_option("-o,--output", args->output, "write to FILE (default: standard output)");
    encode->add_option("--label", args->label,
                       "the word in the BEGIN and END lines (default: CERTIFICATE)");
    encode->add_flag("--body-only", args->body_only,
                     "write only the Base64 text, in one line, without BEGIN and END lines");
    OnChosen(encode, context, "pem encode", [args](Context& ctx) {
        const Bytes data = ReadInput(args->input, "input");
        // An empty input is turned down as a usage error before PemArmour is called.
        if (data.empty()) {
            throw UsageError("nothing to encode: the input is empty");
        }
        std::string text = PemArmour(ctx.product(), args->label, data);
        if (args->body_only) {
            std::string body;
            // With --body-only, the code keeps the text from just after the first newline (the end
            // of the BEGIN line) up to "-----END", and drops every newline. For example,
            // "-----BEGIN X-----\nAB\nCD\n-----END X-----\n" becomes "AB" + "CD" = "ABCD\n".
            const size_t first = text.find('\n') + 1;
            const size_t last = text.rfind("-----END");
            for (char c : text.substr(first, last - first)) {
                if (c != '\n') {
                    body += c;
                }
            }
            text = body + "\n";
        }
        // In JSON mode the PEM text goes into the report data. It is written out only when an
        // output path other than "-" is given, so standard output carries just the JSON.
        if (ctx.report->json()) {
            ctx.report->data()["text"] = text;
            if (args->output.empty() || args->output == "-") {
                return;
            }
        }
        // An empty output path means standard output, written as "-".
        WriteOutput(args->output.empty() ? "-" : args->output, Bytes(text.begin(), text.end()),
                    "PEM text");
    });
}

void AddDecode(CLI::App* pem, Context& context) {
    struct Args {
        std::string input = "-";
        OutputArgs output;
    };
    auto args = std::make_shared<Args>();
    CLI::App* decode = pem->add_subcommand(
        "decode", "PEM text (or bare Base64) to binary; the first PEM block is taken");
    decode->add_option("FILE", args->input, "the text input (default: standard input)");
    AddOutputOptions(decode, args->output, "binary data");
    OnChosen(decode, context, "pem decode", [args](Context& ctx) {
        const Bytes text = ReadInput(args->input, "input");
        // PemDearmour is given "standard input" as the input's name when the input is "-", and the
        // path otherwise.
        const PemBlock block =
            PemDearmour(ctx.product(), std::string(text.begin(), text.end()),
                        args->input == "-" ? std::string("standard input") : args->input);
        // The report gets a label field only when the decoded block has a non-empty label.
        if (!block.label.empty()) {
            ctx.report->data()["label"] = block.label;
        }
        // EmitBytes takes the path and format that AddOutputOptions bound into OutputArgs.
        EmitBytes(ctx, block.data, args->output.path, args->output.format, "binary data", "data");
    });
}

}  // namespace

void AddPemCommands(CLI::App& app, Context& context) {
    CLI::App* pem = app.add_subcommand("pem", "Convert between binary and PEM text (Base64)");
    // Exactly one subcommand, encode or decode, must follow "pem".
    pem->require_subcommand(1);
    AddEncode(pem, context);
    AddDecode(pem, context);
}

}  // namespace tessera::tool

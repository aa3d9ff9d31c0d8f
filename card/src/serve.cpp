#include "tessera/card/serve.h"

#include <CLI/CLI.hpp>

#include <memory>

#include "tessera/card/card_file.h"
#include "tessera/card/net.h"
#include "tessera/card/random_source.h"

namespace tessera::card {
namespace {

// Pause between attempts to connect or to reload the card.
constexpr int kRetryMilliseconds = 250;
// Read timeout, so the stop flag is checked at least this often.
constexpr int kPollMilliseconds = 200;

// Why Answer returned; Serve chooses its next step from it.
enum class Ended { kStopped, kDropped, kCardLost };

// One connection to the driver, until it drops, the card goes or a stop is asked.
Ended Answer(net::Connection& connection, vpcd::ServedCard& card, std::ostream& log) {
    // Buffers bytes across reads, so a message split over reads is handled once complete and
    // several in one read are handled in turn.
    vpcd::FrameReader frames;
    while (!net::StopRequested()) {
        Bytes received;
        const auto status = connection.Read(received, kPollMilliseconds);
        if (status == net::Connection::ReadStatus::kTimeout) {
            continue;
        }
        if (status != net::Connection::ReadStatus::kData) {
            log << "the reader driver closed the connection" << std::endl;
            return Ended::kDropped;
        }
        frames.Append(received);
        while (auto message = frames.Next()) {
            // A lost card ends the connection before any payload of that reply is written.
            const auto reply = card.Handle(*message);
            if (!reply.note.empty()) {
                log << reply.note << std::endl;
            }
            if (reply.card_lost) {
                return Ended::kCardLost;
            }
            // A reply without a payload writes nothing.
            if (reply.payload && !connection.WriteAll(vpcd::Frame(*reply.payload))) {
                log << "the reader driver stopped reading" << std::endl;
                return Ended::kDropped;
            }
        }
    }
    return Ended::kStopped;
}

}  // namespace

int Serve(const ServeOptions& options, std::ostream& log) {
    const std::string path = options.card_path;
    // One random stream for the whole run, so that a seeded stream does not restart at resets.
    std::shared_ptr<RandomSource> random = MakeRandomFromEnvironment();
    // Captures the path and the shared random source, so every reload uses the same file and
    // continues the same stream.
    const vpcd::ServedCard::Loader load = [path, random] {
        return std::make_unique<CardOs>(
            LoadCardFile(path), random,
            [path](const CardImage& changed) { SaveCardFile(path, changed); });
    };
    // Unlike the reload below, this construction is not inside a try, so an exception from it
    // leaves Serve.
    auto card = std::make_unique<vpcd::ServedCard>(load);
    net::InstallStopHandler();
    const std::string where = "127.0.0.1:" + std::to_string(options.port);
    // The waiting message is logged once per outage, not on every retry.
    bool reported_waiting = false;
    while (!net::StopRequested()) {
        std::string error;
        auto connection = net::ConnectLoopback(options.port, error);
        if (!connection) {
            if (!reported_waiting) {
                log << "waiting for the vpcd reader driver (" << error << ")" << std::endl;
                reported_waiting = true;
            }
            net::SleepMilliseconds(kRetryMilliseconds);
            continue;
        }
        reported_waiting = false;
        log << "card " << path << " inserted in the reader at " << where << std::endl;
        const Ended ended = Answer(*connection, *card, log);
        // The connection is closed before any reload or pause.
        connection.reset();
        if (ended == Ended::kCardLost) {
            log << "card removed until " << path << " can be read again" << std::endl;
            // The old card is dropped first, then the loader is retried every interval until it
            // succeeds or a stop is asked.
            card.reset();
            while (!card && !net::StopRequested()) {
                try {
                    card = std::make_unique<vpcd::ServedCard>(load);
                } catch (const std::exception&) {
                    net::SleepMilliseconds(kRetryMilliseconds);
                }
            }
        } else if (ended == Ended::kDropped) {
            // kStopped needs no pause; the loop test then ends the run.
            net::SleepMilliseconds(kRetryMilliseconds);
        }
    }
    log << "stopped" << std::endl;
    return 0;
}

void AddServeSubcommand(CLI::App& app, std::ostream& out) {
    // Shared so the options outlive this function; CLI11 fills them during parsing and the
    // callback reads them.
    auto options = std::make_shared<ServeOptions>();
    CLI::App* serve = app.add_subcommand(
        "serve", "put a card file in a vpcd reader of the PC/SC service (until SIGTERM)");
    serve->add_option("file", options->card_path, "the card file")->required();
    serve
        ->add_option("--port", options->port,
                     "the vpcd reader's port on 127.0.0.1: 35963 the first, 35964 the second")
        ->check(CLI::Range(1, 65535));
    // Runs after parsing; a nonzero code becomes an exception for the caller's error handling.
    serve->callback([options, &out] {
        const int code = Serve(*options, out);
        if (code != 0) {
            throw std::runtime_error("serve ended with code " + std::to_string(code));
        }
    });
}

}  // namespace tessera::card

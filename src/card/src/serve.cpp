#include "tessera/card/serve.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tessera/card/card_file.h"
#include "tessera/card/net.h"
#include "tessera/card/random_source.h"

namespace tessera::card {
namespace {

constexpr int kRetryMilliseconds = 250;
constexpr int kPollMilliseconds = 200;

enum class Ended { kStopped, kDropped, kCardLost };

// The served card's notes for the log.  A driver can send the same thing thousands of times a
// second (empty messages, say), and a line for each fills the disk: a note that repeats the one
// before is counted instead, and the count is written when another note comes, at least once
// a second while the repeats go on, and when the connection ends.
class NoteLog {
  public:
    explicit NoteLog(std::ostream& log) : log_(log) {}

    void Write(const std::string& note) {
        const auto now = Clock::now();
        if (note == last_) {
            ++repeats_;
            if (now - since_ >= kSummaryInterval) {
                Flush();
            }
            return;
        }
        Flush();
        log_ << note << std::endl;
        last_ = note;
        since_ = now;
    }

    // Writes the count of repeats not yet reported.
    void Flush() {
        if (repeats_ != 0) {
            log_ << last_ << " (repeated " << repeats_ << " more times)" << std::endl;
            repeats_ = 0;
        }
        since_ = Clock::now();
    }

    // The connection is over: its count goes out, and the next connection's first note is
    // written even when it is the same.
    void End() {
        Flush();
        last_.clear();
    }

  private:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kSummaryInterval = std::chrono::seconds(1);

    std::ostream& log_;
    std::string last_;
    uint64_t repeats_ = 0;
    Clock::time_point since_ = Clock::now();
};

// One connection to the driver, until it drops, the card goes or a stop is asked.
Ended Answer(net::Connection& connection, vpcd::ServedCard& card, std::ostream& log) {
    NoteLog notes(log);
    vpcd::FrameReader frames;
    while (!net::StopRequested()) {
        Bytes received;
        const auto status = connection.Read(received, kPollMilliseconds);
        if (status == net::Connection::ReadStatus::kTimeout) {
            continue;
        }
        if (status != net::Connection::ReadStatus::kData) {
            notes.Write("the reader driver closed the connection");
            notes.End();
            return Ended::kDropped;
        }
        frames.Append(received);
        while (auto message = frames.Next()) {
            const auto reply = card.Handle(*message);
            if (!reply.note.empty()) {
                notes.Write(reply.note);
            }
            if (reply.card_lost) {
                notes.End();
                return Ended::kCardLost;
            }
            if (reply.payload && !connection.WriteAll(vpcd::Frame(*reply.payload))) {
                notes.Write("the reader driver stopped reading");
                notes.End();
                return Ended::kDropped;
            }
        }
    }
    notes.End();
    return Ended::kStopped;
}

}  // namespace

int Serve(const ServeOptions& options, std::ostream& log) {
    const std::string path = options.card_path;
    // One random stream for the whole run, so that a seeded stream does not restart at resets.
    std::shared_ptr<RandomSource> random = MakeRandomFromEnvironment();
    const vpcd::ServedCard::Loader load = [path, random] {
        return std::make_unique<CardOs>(
            LoadCardFile(path), random,
            [path](const CardImage& changed) { SaveCardFile(path, changed); });
    };
    // A card that cannot be read is refused before anything is made beside it; then serve
    // holds the card for its whole run, as the reader libraries do while a handle is open.
    LoadCardFile(path);
    const auto hold = HoldCard(path);
    auto card = std::make_unique<vpcd::ServedCard>(load);
    net::InstallStopHandler();
    const std::string where = "127.0.0.1:" + std::to_string(options.port);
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
        connection.reset();
        if (ended == Ended::kCardLost) {
            log << "card removed until " << path << " can be read again" << std::endl;
            card.reset();
            while (!card && !net::StopRequested()) {
                try {
                    card = std::make_unique<vpcd::ServedCard>(load);
                } catch (const std::exception&) {
                    net::SleepMilliseconds(kRetryMilliseconds);
                }
            }
        } else if (ended == Ended::kDropped) {
            net::SleepMilliseconds(kRetryMilliseconds);
        }
    }
    log << "stopped" << std::endl;
    return 0;
}

}  // namespace tessera::card

// The tearing sweep: an operation of the issuing edition (issuing, PIN change, signing) is run
// again and again in a process of its own, and the card's process is killed at its n-th command
// or its n-th card-file save, for n = 1, 2, ... until a run ends untouched.  After each kill the
// card file must be the card as it stood at that moment (never a mix, never unreadable), nothing
// left behind may block the next use, the operation run again from the start must succeed, and
// the card must then work.
//
// How a process is held still at a command or a save: tear_shim.c, loaded with LD_PRELOAD into
// the card's process, reports each answered command and each save about to be renamed over the
// card over a pipe and waits for a go-ahead byte; the test kills the process while it waits.
// Nothing of the product, the reader library or tessera-card is changed for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessera/card/card_image.h"

namespace tessera::tearing {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using Environment = std::map<std::string, std::string>;

std::string BuildDir();

// --- processes ----------------------------------------------------------------------------------

// The two pipes between the test and one process that has tear_shim.c loaded.
class Channel {
  public:
    Channel();
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    struct Event {
        enum class Kind { kCommand, kSave, kEnded } kind = Kind::kEnded;
        int number = 0;       // n-th command or n-th save of that process
        uint16_t status = 0;  // the command's status word
    };

    // The descriptors the process gets and the setting that names them to tear_shim.c.
    static constexpr int kChildEventFd = 100;
    static constexpr int kChildGoFd = 101;
    int child_event_end() const { return child_event_; }
    int child_go_end() const { return child_go_; }
    void CloseChildEnds();

    int events_fd() const { return events_; }
    // The next event, once a line is complete; nullopt when more must be read first.
    std::optional<Event> Take();
    // Reads what is there (after poll said so); false at the end (the process is gone).
    bool Fill();
    void Go() const;
    bool open() const { return events_ >= 0; }
    void Close();

  private:
    int events_ = -1;  // test's read end
    int go_ = -1;      // test's write end
    int child_event_ = -1;
    int child_go_ = -1;
    std::string buffer_;
    bool ended_ = false;
};

// Starts `argv` with the test's environment plus `extra`, output to `log`, and when `channel`
// is given, with tear_shim.c loaded and the channel's descriptors.
pid_t Spawn(const std::vector<std::string>& argv, const Environment& extra, const std::string& log,
            Channel* channel);
// Waits for the process to end; its wait status, or nullopt when it outlived `timeout`.
std::optional<int> Reap(pid_t pid, milliseconds timeout = milliseconds(60000));
std::string Describe(int wait_status);

// --- the card's setting -------------------------------------------------------------------------

// Where the card lives while an operation runs.
class Setting {
  public:
    virtual ~Setting() = default;
    virtual std::string Name() const = 0;
    // Reader settings of the operation processes and of the test's own product calls.
    virtual Environment ReaderEnvironment() const = 0;
    // Makes the card file `card` usable by the next operation; `saves`, when given, watches its
    // saves if the card has a process of its own.  False (with a failure recorded) when that
    // does not work.
    virtual bool Insert(const std::string& card, Channel* saves) = 0;
    // The card let go of in order (after an untouched run or a rerun).
    virtual void Remove() = 0;
    // True: the card lives in the operation's process, and killing that kills the card.
    // False: the card has a process of its own, killed by KillCard.
    virtual bool CardInOperation() const = 0;
    virtual void KillCard() = 0;
};

// The virtual card in the operation's own process (the reader library loads and saves it).
std::unique_ptr<Setting> InProcess();
// The card served into vpcd reader 0 by `tessera-card serve`, reached over pcscd.
std::unique_ptr<Setting> ServedThroughPcsc();

// --- the sweep ----------------------------------------------------------------------------------

enum class Operation { kIssue, kReissue, kChangePin, kSign };
enum class Point { kCommand, kSave };

struct SweepOptions {
    Operation operation = Operation::kIssue;
    // Every stride-th n is torn (1: all of them); the run after the last command or save is
    // always made, and must end untouched.
    int stride = 1;
    // The chosen points are dealt round-robin to `shards` sweeps; this one makes those dealt to
    // `shard` (0-based).  Sweeps through pcscd wait on its polling, so shards run side by side.
    int shards = 1;
    int shard = 0;
};

// What a sweep did, for the report.
struct SweepSummary {
    int commands = 0;  // of an untouched run
    int saves = 0;
    int kills = 0;
    double seconds = 0;
    // How the operation runs again after the kills, and how often: the states the kills
    // left the card in, as an application finds them.
    std::map<std::string, int> reruns;
};

// Runs the sweep for both kinds of point; records failures with gtest.
SweepSummary Sweep(Setting& setting, const SweepOptions& options);

}  // namespace tessera::tearing

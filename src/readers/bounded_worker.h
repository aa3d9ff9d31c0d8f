// Calls that may block for good (a PC/SC exchange with a card that stopped answering blocks
// inside the service, and nothing cancels it) run on a helper thread that the caller waits for
// only up to a deadline.  After a missed deadline the caller goes on; the call keeps its thread
// until it returns, then the thread runs what was queued after it and ends.  Jobs therefore own
// everything they touch (shared pointers, copies), never the caller's stack.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tessera::reader {

class BoundedWorker {
  public:
    BoundedWorker();
    // Never waits: queued jobs still run, then the thread ends.
    ~BoundedWorker();
    BoundedWorker(const BoundedWorker&) = delete;
    BoundedWorker& operator=(const BoundedWorker&) = delete;

    // Runs the job on the helper thread; true when it finished within the timeout.
    bool Run(std::function<void()> job, std::chrono::milliseconds timeout);
    // Queues the job and returns at once.
    void Post(std::function<void()> job);

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::function<void()>> jobs;
        uint64_t queued = 0;
        uint64_t finished = 0;
        bool closing = false;
    };
    static void Loop(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
};

}  // namespace tessera::reader

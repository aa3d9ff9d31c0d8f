#include "bounded_worker.h"

#include <thread>

namespace tessera::reader {

BoundedWorker::BoundedWorker() : shared_(std::make_shared<Shared>()) {
    // Detached: a thread stuck in a call must not hold up its owner, nor the process at exit.
    std::thread(Loop, shared_).detach();
}

BoundedWorker::~BoundedWorker() {
    std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
    shared_->changed.notify_all();
}

void BoundedWorker::Loop(std::shared_ptr<Shared> shared) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->changed.wait(lock, [&] { return shared->closing || !shared->jobs.empty(); });
        if (shared->jobs.empty()) {
            return;
        }
        std::function<void()> job = std::move(shared->jobs.front());
        shared->jobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A job reports through its own state; an escaped exception must not end the thread.
        }
        job = nullptr;  // its captures go before the waiter learns it finished
        lock.lock();
        ++shared->finished;
        shared->changed.notify_all();
    }
}

void BoundedWorker::Post(std::function<void()> job) {
    std::lock_guard lock(shared_->mutex);
    shared_->jobs.push_back(std::move(job));
    ++shared_->queued;
    shared_->changed.notify_all();
}

bool BoundedWorker::Run(std::function<void()> job, std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    shared_->jobs.push_back(std::move(job));
    const uint64_t ticket = ++shared_->queued;
    shared_->changed.notify_all();
    return shared_->changed.wait_for(lock, timeout, [&] { return shared_->finished >= ticket; });
}

}  // namespace tessera::reader

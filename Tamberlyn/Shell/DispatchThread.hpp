// A private worker thread to which other threads hand closures, synchronously or not, and
// which can be stopped. Code that must make all its calls from one thread that is never the
// main thread (security-key devices) runs them on one of these.
//
//   auto worker = DispatchThread::dispatchThread();
//   worker->sync([&] { ... });      // runs on the worker; inline when already on it
//   worker->async([] { ... });      // queued, also from the worker itself
//   worker->stopDispatch();         // the body ends; later closures are dropped
//
// A started thread keeps itself alive until stopDispatch(); the owner must stop it when done.
// Closures run one at a time in the order they were handed over. A closure handed to a stopped
// thread is dropped without running, and a sync() to a stopped thread returns at once instead
// of waiting for ever.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tamberlyn {

class DispatchThread : public std::enable_shared_from_this<DispatchThread> {
public:
    using Block = std::function<void()>;

    static std::shared_ptr<DispatchThread> dispatchThread();
    // The thing the thread performs for each closure it is handed.
    static void runBlock(const Block& block);

    ~DispatchThread();
    DispatchThread(const DispatchThread&) = delete;
    DispatchThread& operator=(const DispatchThread&) = delete;

    void sync(const Block& execute);
    void async(Block execute);
    // Marks the thread cancelled from inside it; when this returns the body is ending.
    void stopDispatch();

    bool isCancelled() const;
    bool isFinished() const;
    // True on the worker thread itself.
    bool isCurrent() const;

private:
    DispatchThread() = default;
    void body();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Block> queue_;
    bool cancelled_ = false;
    bool finished_ = false;
    std::thread::id id_;
    std::thread thread_;
};

} // namespace tamberlyn

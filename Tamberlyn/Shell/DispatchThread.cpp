#include "Tamberlyn/Shell/DispatchThread.hpp"

#include <pthread.h>

namespace tamberlyn {

std::shared_ptr<DispatchThread> DispatchThread::dispatchThread()
{
    std::shared_ptr<DispatchThread> thread(new DispatchThread());
    std::lock_guard lock(thread->mutex_);
    // A running thread keeps itself alive, as a platform thread does; it goes once stopped.
    thread->thread_ = std::thread([self = thread] { self->body(); });
    thread->id_ = thread->thread_.get_id();
    return thread;
}

void DispatchThread::runBlock(const Block& block)
{
    if (block) block();
}

DispatchThread::~DispatchThread()
{
    // The last reference is the body's own, released as the thread ends.
    if (thread_.joinable()) thread_.detach();
}

void DispatchThread::body()
{
    ::pthread_setname_np(::pthread_self(), "DispatchThread");
    std::unique_lock lock(mutex_);
    while (!cancelled_) {
        wake_.wait(lock, [&] { return cancelled_ || !queue_.empty(); });
        if (cancelled_) break;
        Block next = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        runBlock(next);
        next = nullptr; // whatever the closure holds is released on the thread, before the next one
        lock.lock();
    }
    // Whatever was handed over but not run is dropped here, on the thread.
    std::deque<Block> dropped;
    dropped.swap(queue_);
    finished_ = true;
    lock.unlock();
    wake_.notify_all();
}

bool DispatchThread::isCurrent() const
{
    std::lock_guard lock(mutex_);
    return id_ == std::this_thread::get_id();
}

void DispatchThread::sync(const Block& execute)
{
    if (isCurrent()) {
        // A nested call from the thread itself runs at once; waiting would deadlock.
        bool cancelled;
        {
            std::lock_guard lock(mutex_);
            cancelled = cancelled_;
        }
        if (!cancelled) runBlock(execute);
        return;
    }
    struct Done {
        bool ran = false;
    };
    auto done = std::make_shared<Done>();
    std::unique_lock lock(mutex_);
    if (cancelled_) return;
    queue_.push_back([this, done, &execute] {
        runBlock(execute);
        std::lock_guard inner(mutex_);
        done->ran = true;
        wake_.notify_all();
    });
    wake_.notify_all();
    // Ends when the closure ran, or when the thread stopped before reaching it (then it is
    // dropped, and with it the reference to `execute`).
    wake_.wait(lock, [&] { return done->ran || finished_; });
}

void DispatchThread::async(Block execute)
{
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        queue_.push_back(std::move(execute));
    }
    wake_.notify_all();
}

void DispatchThread::stopDispatch()
{
    sync([this] {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    });
}

bool DispatchThread::isCancelled() const
{
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool DispatchThread::isFinished() const
{
    std::lock_guard lock(mutex_);
    return finished_;
}

} // namespace tamberlyn

// Test doubles around a connection: a wall clock the test moves, a delegate that records every
// state change with the reason the connection held at that moment, and a subclass that records
// the base class's hooks.
#pragma once

#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn::testing {

// A wall clock that moves only when told; install() puts a delegate whose clock it is in place.
class TestWallClock {
public:
    // The fixed start makes time stamps the same in every run unless a test advances the clock.
    explicit TestWallClock(platform::Date start = platform::Date(std::chrono::seconds(1'714'555'812)))
        : now_(start) {}
    platform::Date now() const
    {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void advance(std::chrono::seconds by)
    {
        std::lock_guard lock(mutex_);
        now_ += by;
    }
    std::int64_t seconds() const
    {
        // Goes through now(), which takes the lock; locking here as well would deadlock, since the
        // mutex is not recursive.
        return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    }
    Services services() const
    {
        Services services = Services::standard();
        // The lambda reads this clock at each call, so a later advance() shows in services handed
        // out before. The clock must outlive every copy of them.
        services.now = [this] { return now(); };
        return services;
    }

private:
    mutable std::mutex mutex_;
    platform::Date now_;
};

// Keeps everything a connection reports in vectors behind one mutex. The readers return copies, so
// a test can compare them while the connection's threads go on reporting.
class RecordingConnectionDelegate : public VPNGUIConnectionDelegate {
public:
    struct Change {
        VPNGUIConnection::State state;
        std::optional<std::string> reason;
        bool operator==(const Change&) const = default;
    };
    struct Login {
        std::string kind, username, password;
        bool operator==(const Login&) const = default;
    };

    void connectionStateChanged(VPNGUIConnection::State state,
                                const std::shared_ptr<VPNGUIConnection>& connection) override
    {
        // Taken on the reporting thread, where the current queue tells whether the connection used
        // the callback queue for this call.
        const bool onQueue = platform::DispatchQueue::current() == queue_;
        std::lock_guard lock(mutex_);
        // The reason is not part of the report. It is asked of the connection here, so it is the
        // one held when the report arrives.
        changes_.push_back({state, connection->stateWithReason().reason});
        // Once false it stays false: a single report from elsewhere is enough. With no reports at
        // all it is still true, so check the changes too.
        allOnQueue_ = allOnQueue_ && onQueue;
        changed_.notify_all();
    }
    // Waits (real time, bounded) until `count` changes were reported, for changes made on
    // a connection's own threads.
    bool waitForChanges(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        std::unique_lock lock(mutex_);
        // Counts from the delegate's creation, not from this call. After two changes, waiting for
        // 3 needs one more, and waiting for 2 returns at once. The result is false when the time
        // runs out first.
        return changed_.wait_for(lock, timeout, [&] { return changes_.size() >= count; });
    }
    void requestLogin(const std::shared_ptr<VPNGUIConnection>&, const std::string& kind, const std::string& username,
                      const std::string& password) override
    {
        std::lock_guard lock(mutex_);
        // The request is only noted; no credentials go back to the connection from here.
        logins_.push_back({kind, username, password});
    }
    std::shared_ptr<platform::DispatchQueue> connectionCallbackQueue() const override { return queue_; }
    bool appendToGlobalLog() const override
    {
        std::lock_guard lock(mutex_);
        return globalLogOn_;
    }
    void writeGlobalLog(const std::string& line) override
    {
        std::lock_guard lock(mutex_);
        globalLog_.push_back(line);
    }

    void managementStateReported(const std::string& state, const std::shared_ptr<VPNGUIConnection>&) override
    {
        std::lock_guard lock(mutex_);
        reportedStates_.push_back(state);
    }
    std::vector<std::string> reportedStates() const
    {
        std::lock_guard lock(mutex_);
        return reportedStates_;
    }

    void setAppendToGlobalLog(bool on)
    {
        std::lock_guard lock(mutex_);
        globalLogOn_ = on;
    }
    std::vector<Change> changes() const
    {
        std::lock_guard lock(mutex_);
        return changes_;
    }
    std::vector<Login> logins() const
    {
        std::lock_guard lock(mutex_);
        return logins_;
    }
    std::vector<std::string> globalLog() const
    {
        std::lock_guard lock(mutex_);
        return globalLog_;
    }
    // Every change was reported on connectionCallbackQueue.
    bool allOnQueue() const
    {
        std::lock_guard lock(mutex_);
        return allOnQueue_;
    }

private:
    // The queue is concurrent, so reports may overlap; the mutex keeps the vectors whole, and the
    // order recorded is the order in which reports got the lock.
    const std::shared_ptr<platform::DispatchQueue> queue_ = platform::DispatchQueue::create(
        "com.corvantis.Tamberlyn.tests.connectionCallbackQueue", platform::DispatchQueue::Attributes::concurrent);
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Change> changes_;
    std::vector<Login> logins_;
    std::vector<std::string> reportedStates_;
    std::vector<std::string> globalLog_;
    bool globalLogOn_ = false;
    bool allOnQueue_ = true;
};

// Records the hooks of the state-change work, in order, with what the connection held then.
class HookRecordingConnection : public VPNGUIConnection {
public:
    using VPNGUIConnection::VPNGUIConnection;

    std::vector<std::string> hooks() const
    {
        std::lock_guard lock(hookMutex_);
        return hooks_;
    }
    // The script hook returns this value, so a test that wants the refusal path sets it to false
    // before it connects.
    bool beforeConnectScriptAnswer = true;
    // What interfaceTrafficTotals() reports; nothing means unknown.
    std::optional<corvantis::NetworkInterface::TrafficTotals> counters;
    // Whether the interface and address were still set when the disconnected work ran.
    bool addressSetAtUnregistration = false;

    void interfaceUp() override
    {
        record("interfaceUp");
        // The one hook that goes on to the base class. The others replace the base work, so no
        // helper is called and no script is run through them.
        VPNGUIConnection::interfaceUp();
    }
    std::optional<corvantis::IPCDictionary> registerInterface() override
    {
        record("registerInterface");
        return std::nullopt;
    }
    std::optional<corvantis::IPCDictionary> unregisterInterface() override
    {
        // Read at the moment of the hook, because the address may be gone by the time the test
        // looks. A second call overwrites the first result.
        addressSetAtUnregistration = ipv4Address.has_value();
        record("unregisterInterface");
        // The same result as a helper that gave no reply.
        return std::nullopt;
    }
    bool runBeforeConnectScript() override
    {
        record("runBeforeConnectScript");
        return beforeConnectScriptAnswer;
    }
    void runConnectedScript() override { record("runConnectedScript"); }
    void runDisconnectedScript() override { record("runDisconnectedScript"); }

protected:
    std::optional<corvantis::NetworkInterface::TrafficTotals> interfaceTrafficTotals() const override
    {
        return counters;
    }
    // Subclasses can add their own entries to the same ordered list. It has a lock of its own
    // because hooks may run on another thread than the test that reads them.
    void record(std::string hook)
    {
        std::lock_guard lock(hookMutex_);
        hooks_.push_back(std::move(hook));
    }

private:
    mutable std::mutex hookMutex_;
    std::vector<std::string> hooks_;
};

} // namespace tamberlyn::testing

// A stand-in for the helper's command channel in unit tests (no root, no helper process).
//
//   auto helper = FakeHelper::make();
//   helper->answer("ping", FakeHelper::reply({{"status", "OK"}, {"output", "pong"}}));
//   helper->answer("registerInterface", FakeHelper::noReply());
//   helper->answer("readFile", FakeHelper::reply({{"status", "OK"}}, std::chrono::milliseconds(200)));
//   services.helperChannel = [helper](auto&&...) { return helper; };
//   ... code under test ...
//   EXPECT_EQ(helper->commands(), (std::vector<std::string>{"ping", "registerInterface"}));
//
// Every send is recorded in order with its content. A waiting send gets its command's answer;
// a command without an entry, or with noReply(), gets nothing. A delayed answer comes after
// the delay, or not at all when the sender's timeout (1 or more) is shorter. disconnect() wakes
// a waiting send with nothing, and later sends are refused without being recorded.
#pragma once

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamberlyn::testing {

class FakeHelper : public corvantis::TamberlynIPCConnection {
public:
    struct Answer {
        std::optional<corvantis::IPCDictionary> reply;
        std::chrono::milliseconds delay{0};
    };
    struct Sent {
        std::string command;
        corvantis::IPCDictionary content;
        bool wait = false;
        std::int64_t timeout = 0;
    };

    static Answer reply(corvantis::IPCDictionary reply, std::chrono::milliseconds delay = std::chrono::milliseconds(0))
    {
        return {std::move(reply), delay};
    }
    static Answer noReply() { return {}; }
    static corvantis::IPCDictionary ok() { return {{"status", platform::PropertyList("OK")}}; }

    static std::shared_ptr<FakeHelper> make() { return std::make_shared<FakeHelper>(); }

    FakeHelper() : corvantis::TamberlynIPCConnection(Passkey{}) {}

    void answer(const std::string& command, Answer answer)
    {
        std::lock_guard lock(mutex_);
        answers_[command] = std::move(answer);
    }

    std::optional<corvantis::IPCDictionary> send(const std::string& command,
                                                 std::optional<corvantis::IPCDictionary> data, bool wait,
                                                 std::int64_t timeout) override
    {
        std::unique_lock lock(mutex_);
        if (disconnected_) return std::nullopt;
        sent_.push_back({command, data ? std::move(*data) : corvantis::IPCDictionary{}, wait, timeout});
        changed_.notify_all();
        if (!wait) return std::nullopt;
        auto found = answers_.find(command);
        if (found == answers_.end() || !found->second.reply) return std::nullopt;
        const Answer answer = found->second;
        if (answer.delay.count() > 0) {
            const bool limited = timeout >= 1;
            const bool late = limited && std::chrono::seconds(timeout) < answer.delay;
            const auto waitFor = late ? std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(timeout))
                                      : answer.delay;
            if (changed_.wait_for(lock, waitFor, [&] { return disconnected_; })) return std::nullopt;
            if (late) return std::nullopt;
        }
        return answer.reply;
    }

    bool isEstablished() override { return send("ping", std::nullopt, true, 10).has_value(); }

    void disconnect() override
    {
        std::lock_guard lock(mutex_);
        disconnected_ = true;
        changed_.notify_all();
    }

    std::vector<Sent> sent() const
    {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<std::string> commands() const
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> names;
        for (const auto& s : sent_) names.push_back(s.command);
        return names;
    }
    bool isDisconnected() const
    {
        std::lock_guard lock(mutex_);
        return disconnected_;
    }
    // Waits (real time, bounded) until `count` commands were sent; for senders on other threads.
    bool waitForCommands(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, Answer> answers_;
    std::vector<Sent> sent_;
    bool disconnected_ = false;
};

} // namespace tamberlyn::testing

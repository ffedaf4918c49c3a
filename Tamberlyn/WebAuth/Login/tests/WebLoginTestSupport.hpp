// Requesters of a web login that record what they are told, one journal in order: an OpenVPN
// connection (whose state the test sets), an importer and a plain requester; and a login window
// that counts its stops and records what it hands to the system.
#pragma once

#include "Tamberlyn/Importers/ImportFromServer.hpp"
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "Tamberlyn/WebAuth/Login/WebAuthenticationWindowController.hpp"
#include "tests/support/app/connections/ConnectionTestSupport.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/RunLoop.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace weblogintest {

using namespace tamberlyn;
using LogLevel = VPNGUIConnection::LogLevel;
using State = VPNGUIConnection::State;

// An ordered list of event strings behind a mutex. Each recorder below holds its journal by shared
// pointer and turns a callback into one string of a fixed form, so a test can compare whole
// sequences, including the order of log lines and results.
class Journal {
public:
    void add(std::string event)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Returns a copy made under the lock, so a caller can go through it while further events are
    // added. Two calls give two separate vectors, so iterators from one must not be mixed with
    // those of the other.
    std::vector<std::string> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    // Appended to the hand-overs: whether the login window was still open at that moment.
    std::function<std::string()> windowState = [] { return std::string(); };

private:
    // Mutable because the const events() has to lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// The names become part of the journal's strings, so changing one breaks the exact comparisons in
// the tests. A level without a case of its own gives "other".
inline std::string levelName(LogLevel level)
{
    switch (level) {
    case LogLevel::info: return "info";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
    default: return "other";
    }
}

// Stands in for a real connection during a login: what the login tells it ends in the journal
// instead of being processed. The constructors are inherited because objects are made through
// OpenVPNGUIConnection::create, which passes its arguments on.
class RecordingConnection : public OpenVPNGUIConnection {
public:
    using OpenVPNGUIConnection::OpenVPNGUIConnection;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();

    // An info message "x" is recorded as "log:info:x".
    void addLogEntry(LogLevel level, const std::string& message) override
    {
        journal->add("log:" + levelName(level) + ":" + message);
    }
    std::string name() const override { return "Office"; }
    void webAuthenticationFailed(const std::string& reason) override { journal->add("failed:" + reason); }
    void processAWSSAMLResponse(const std::string& response) override
    {
        journal->add("aws:" + response + journal->windowState());
    }
    void processWatchguardSAMLResponse(const std::string& url, const std::optional<std::string>& sessionId) override
    {
        journal->add("watchguard:" + url + "|" + sessionId.value_or("<none>") + journal->windowState());
    }
    // Only the state: none of the work a real change starts.
    void stateChanged(State, const std::optional<std::string>&) override {}
    // Sets the state without a reason, so a test can choose what a login window sees.
    void setState(State state) { setStateWithReason({state, std::nullopt}); }
};

// The importer's counterpart to the connection. Its entries begin with other words, such as
// "importer watchguard:", so a test can tell which kind of requester was given the result.
class RecordingImporter : public ImportFromServer {
public:
    RecordingImporter() : ImportFromServer(ImportFromServerSheet{}, nullptr) {}
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    void webAuthenticationFailed(const std::string& reason) override { journal->add("failed:" + reason); }
    void processWatchguardSAMLResponse(const std::string& url) override
    {
        journal->add("importer watchguard:" + url + journal->windowState());
    }
    void downloadProfile(const std::string& url) override { journal->add("download:" + url + journal->windowState()); }
    // The profile's bytes are taken as text unchanged: the profile "abc" passed as text gives
    // "complete:abc|text".
    void completeImport(const platform::Data& profile, bool asText) override
    {
        journal->add("complete:" + std::string(profile.begin(), profile.end()) + "|" + (asText ? "text" : "not text") +
                     journal->windowState());
    }
    void importFailed(const std::optional<std::string>& message) override
    {
        journal->add("import failed:" + message.value_or("<none>") + journal->windowState());
    }
};

// Derives from the delegate interface directly and overrides its log, name and failure calls, so
// it is a requester that is neither a connection nor an importer.
class RecordingRequester : public WebAuthenticationDelegate {
public:
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    void addLogEntry(LogLevel level, const std::string& message) override
    {
        journal->add("log:" + levelName(level) + ":" + message);
    }
    std::string name() const override { return "Plain"; }
    void webAuthenticationFailed(const std::string& reason) override { journal->add("failed:" + reason); }
};

class CountingWindowController : public WebAuthenticationWindowController {
public:
    int stops = 0;
    std::vector<std::string> opened;
    // Counts the call and then does the real work, so the window still behaves as it would in use
    // while a test can check that it was stopped just once.
    void stopWebView() override
    {
        ++stops;
        WebAuthenticationWindowController::stopWebView();
    }

protected:
    // Does not call the base class, so no program is started. Returning true reports the address
    // as handed over.
    bool openWithSystem(const std::string& url) override
    {
        opened.push_back(url);
        return true;
    }
};

// The requesters over one test's application delegate.
class Requesters {
public:
    // The state is set before the connection is returned, so a window started with it sees that
    // state from the beginning. The file, if given, goes to the parser together with the text, as
    // a place for the configuration.
    std::shared_ptr<RecordingConnection> connection(State state,
                                                    const std::string& configuration = "client\nremote vpn.example.com\n",
                                                    std::optional<std::filesystem::path> file = std::nullopt)
    {
        auto parsed = corvantis::OpenVPNConfiguration::fromString(configuration, std::move(file));
        auto made = OpenVPNGUIConnection::create<RecordingConnection>("login-uid", parsed, connectionDelegate);
        made->setState(state);
        return made;
    }

    // Declared before the application context because that is built from this clock's services.
    // Members are made in this order and destroyed in reverse, so the clock also outlives the
    // context.
    tamberlyn::testing::TestWallClock wallClock;
    ScopedApplicationContext app{std::make_shared<ApplicationContext>(wallClock.services())};
    std::shared_ptr<tamberlyn::testing::RecordingConnectionDelegate> connectionDelegate =
        std::make_shared<tamberlyn::testing::RecordingConnectionDelegate>();
};

// Runs the main queue until what was queued on it so far has run.
inline bool drainMainQueue()
{
    // Set by a block that is queued behind those already waiting. The main queue runs its blocks
    // in order, so once this is true the earlier ones have run. The result is false if that takes
    // more than ten seconds.
    bool done = false;
    platform::DispatchQueue::main()->async([&done] { done = true; });
    return platform::RunLoop::main().runUntil([&done] { return done; }, std::chrono::seconds(10));
}

} // namespace weblogintest

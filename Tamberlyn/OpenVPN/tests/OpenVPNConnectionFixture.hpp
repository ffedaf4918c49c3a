// An OpenVPN connection under test: the helper is a FakeHelper for the connection's own channel
// and another for the application's; alerts, saved secrets, reachability and the steps written
// elsewhere are recorded instead of run.
#pragma once

#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "tests/support/app/connections/ConnectionTestSupport.hpp"
#include "tests/support/app/FakeHelper.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/RunLoop.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <map>

namespace openvpntest {

using namespace tamberlyn;
using namespace tamberlyn::testing;
using State = VPNGUIConnection::State;
using LogLevel = VPNGUIConnection::LogLevel;
using Change = RecordingConnectionDelegate::Change;
using platform::PropertyList;

// Stands in for the connection's surroundings by overriding its virtual methods. Most overrides
// write an event first; some then call the real method, either always or when a switch is on, and
// the rest answer from the public maps, which a test fills beforehand.
class TestConnection : public OpenVPNGUIConnection {
public:
    using OpenVPNGUIConnection::OpenVPNGUIConnection;

    // What happened that the test looks at, in order: "alert:<title>|<message>",
    // "delete:<reference>", "reachable:<host>/<family>/<allowTunnelRoute>", "management:<line>"
    // and the names of the later steps ("startTapAddressAssignment", "runAccessServerScript:disconnect" ...).
    std::vector<std::string> events() const
    {
        // Events are recorded from the connection's queues while the test reads them, hence the
        // lock and the copy.
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> events(std::string_view prefix) const
    {
        std::vector<std::string> out;
        // Filters a copy, so the lock is not held while the strings are compared. An empty result
        // means nothing of that kind has happened yet, which is why tests wait on it.
        for (const auto& event : events())
            if (event.starts_with(prefix)) out.push_back(event);
        return out;
    }
    void clearEvents()
    {
        // Clears the events but not the count of used alert answers.
        std::lock_guard lock(mutex_);
        events_.clear();
    }

    // Reachability answers by host; anything else is unreachable.
    std::map<std::string, bool> reachableHosts;
    // Overrides the map below and above for every host; the query is still recorded.
    bool everyHostReachable = false;
    // A host without an entry fails to resolve.
    std::map<std::string, std::vector<corvantis::IPAddress>> resolved;
    // One answer for all resolved addresses, whichever is asked about.
    bool resolvedAddressesReachable = true;
    // Keys without an entry give the caller's fallback.
    std::map<std::string, std::string> settings;
    // The helper's secure settings by name; without them the helper is asked.
    std::optional<std::map<std::string, bool>> secureSettings;

    bool checkReachability(const std::string& host, int family, bool allowTunnelRoute) override
    {
        // Recorded before the answer is chosen, so the order of the queries can be checked even if
        // every host is reachable.
        record("reachable:" + host + "/" + std::to_string(family) + "/" + (allowTunnelRoute ? "true" : "false"));
        if (everyHostReachable) return true;
        auto found = reachableHosts.find(host);
        return found != reachableHosts.end() && found->second;
    }
    std::optional<std::vector<corvantis::IPAddress>> resolveHost(const std::string& host, int, std::int64_t timeout) override
    {
        // The timeout is part of the event, so a test can check how long the connection was ready
        // to wait.
        record("resolve:" + host + "/" + std::to_string(timeout));
        auto found = resolved.find(host);
        if (found == resolved.end()) return std::nullopt;
        return found->second;
    }

    // Off: management lines and STATE lines are handled for real.
    bool recordManagement = true;
    // The opposite default of the switch above: state changes run for real unless a test asks to
    // record them.
    bool recordStateChanges = false;
    // Server trust answers by host; anything else is untrusted.
    std::map<std::string, bool> trustedHosts;
    // Keyed by the address in its printed form.
    std::map<std::string, std::string> routeInterfaces;
    std::map<std::string, std::string> systemSearchDomains;

    void processManagementMessage(const std::string& line) override
    {
        // While recording, a line stops here; a test of what the line brings about has to turn the
        // switch off first.
        if (recordManagement)
            record("management:" + line);
        else
            OpenVPNGUIConnection::processManagementMessage(line);
    }
    void processStateChange(const std::string& state, const std::optional<std::string>& description,
                            const std::optional<std::string>& localAddress) override
    {
        if (!recordStateChanges) return OpenVPNGUIConnection::processStateChange(state, description, localAddress);
        record("stateChange:" + state + "|" + description.value_or("<none>") + "|" + localAddress.value_or("<none>"));
    }
    void presentStringRequest(const std::string& reference, const std::string& message) override
    {
        record("stringRequest:" + reference + "|" + message);
    }
    void presentInfoChallenge(const std::string& message) override { record("infoChallenge:" + message); }
    // Takes the place of the line to OpenVPN, so the recorded answer is as typed and not encoded.
    void sendChallengeTextResponse(const std::string& response) override { record("challengeResponse:" + response); }
    // Off: the web requests' hand-offs run for real.
    bool recordWebRequests = true;
    void openURL(const std::string& url) override
    {
        // Either recorded or run, not both: with the switch off there is no event to look for.
        if (!recordWebRequests) return OpenVPNGUIConnection::openURL(url);
        record("openURL:" + url);
    }
    void beginWebAuthentication(const std::string& url, const std::string& method, bool hidden, bool ephemeral) override
    {
        if (!recordWebRequests) return OpenVPNGUIConnection::beginWebAuthentication(url, method, hidden, ephemeral);
        record("webAuth:" + url + "|" + method + "|" + (hidden ? "hidden" : "shown") + "|" +
               (ephemeral ? "ephemeral" : "kept"));
    }
    void processPasswordRequest(const std::string& payload, const std::vector<std::string>&) override
    {
        // The list of further parts is not recorded; the payload alone identifies the request.
        record("password:" + payload);
    }
    void sendPassword(const std::string& password, const std::string& reference) override
    {
        record("sendPassword:" + reference + "|" + password);
    }
    // On: the cipher and TLS advice and the Access Server scripts run for real (still recorded).
    bool runAdviceSteps = false;
    // The answers of the alerts with buttons, in order; {first button, box off} once used up.
    std::vector<AlertAnswer> alertAnswers;

    void processAccessServerEchoData() override
    {
        record("processAccessServerEchoData");
        // The event is written either way, so a test can count the calls whether or not the step
        // itself runs.
        if (runAdviceSteps) OpenVPNGUIConnection::processAccessServerEchoData();
    }
    void reportInsecureSignatureDigest() override
    {
        record("reportInsecureSignatureDigest");
        if (runAdviceSteps) OpenVPNGUIConnection::reportInsecureSignatureDigest();
    }
    void reportUnsupportedTLSProtocol() override
    {
        record("reportUnsupportedTLSProtocol");
        if (runAdviceSteps) OpenVPNGUIConnection::reportUnsupportedTLSProtocol();
    }
    // Off, the real assignment starts and no event is written.
    bool recordTapStart = true;
    void startTapAddressAssignment() override
    {
        if (recordTapStart)
            record("startTapAddressAssignment");
        else
            OpenVPNGUIConnection::startTapAddressAssignment();
    }
    void warnLegacyCipherAfterReset() override
    {
        record("warnLegacyCipherAfterReset");
        // The step decides for itself whether to warn; an event here means it was reached, not
        // that a warning was logged.
        if (runAdviceSteps) OpenVPNGUIConnection::warnLegacyCipherAfterReset();
    }
    void handleCipherNegotiationError(const std::string& error) override
    {
        record("handleCipherNegotiationError:" + error);
        if (runAdviceSteps) OpenVPNGUIConnection::handleCipherNegotiationError(error);
    }
    // Ends here without the real method, so a failed start shows as an event and not as an alert.
    void reportStartFailure(const std::string& reason) override { record("reportStartFailure:" + reason); }
    void logoutWatchguardSAMLSession() override { record("logoutWatchguardSAMLSession"); }
    void runAccessServerScript(const std::string& kind) override
    {
        record("runAccessServerScript:" + kind);
        if (runAdviceSteps) OpenVPNGUIConnection::runAccessServerScript(kind);
    }
    void disconnect(bool manual, std::optional<std::string> reason) override
    {
        // Always passes on to the real method, so the attempt does end. Recorded first, since
        // `reason` is moved away by the call.
        record("disconnect:" + std::string(manual ? "manual" : "automatic") + ":" + reason.value_or(""));
        OpenVPNGUIConnection::disconnect(manual, std::move(reason));
    }

    // Records "state:<state>:<reason>:<manual or automatic>" for every state written.
    void setStateWithReason(StateWithReason value) override
    {
        // Written before the state changes, with `manuallyDisconnected` as it stands at that
        // moment. A state set twice gives two events, so the list shows writes and not
        // transitions.
        record("state:" + rawValue(value.state) + ":" + value.reason.value_or("") + ":" +
               (manuallyDisconnected ? "manual" : "automatic"));
        OpenVPNGUIConnection::setStateWithReason(std::move(value));
    }

    using OpenVPNGUIConnection::onLockQueue;
    // The connection's own request to the helper, which sendDisableDHCP only records here.
    void sendRealDisableDHCP(const corvantis::IPCDictionary& content) { OpenVPNGUIConnection::sendDisableDHCP(content); }

protected:
    void showModalAlert(const std::string& title, const std::string& message) override
    {
        // The plain alert has two fields and no answer; the form with buttons below adds two more.
        record("alert:" + title + "|" + message);
    }
    // Recorded as "alert:<title>|<message>|<buttons, "/" between>|<check box>".
    AlertAnswer showModalAlert(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                               const std::optional<std::string>& checkBoxText) override
    {
        // OK and "More Information" become "OK/More Information".
        std::string names;
        for (const auto& button : buttons) names += (names.empty() ? "" : "/") + button;
        // Has to come before the lock is taken: record locks the same mutex, which is not
        // recursive.
        record("alert:" + title + "|" + message + "|" + names + "|" + checkBoxText.value_or("<none>"));
        std::lock_guard lock(mutex_);
        // Out of answers, a default one is returned, so an unexpected extra alert does not block
        // the test.
        if (answered_ >= alertAnswers.size()) return {};
        return alertAnswers[answered_++];
    }
    void deletePassword(const std::string& reference) override { record("delete:" + reference); }
    // Not recorded, and const like the method it replaces; the fallback comes back unchanged when
    // the test has set nothing.
    std::string userSetting(const std::string& key, const std::string& fallback) const override
    {
        auto found = settings.find(key);
        return found == settings.end() ? fallback : found->second;
    }
    bool secureGlobalSetting(const std::string& name) override
    {
        record("secureSetting:" + name);
        // Without a table the real query runs and reaches the helper. With one, a name it lacks is
        // off, as if the setting were not granted.
        if (!secureSettings) return OpenVPNGUIConnection::secureGlobalSetting(name);
        auto found = secureSettings->find(name);
        return found != secureSettings->end() && found->second;
    }
    bool addressIsReachable(const corvantis::IPAddress&) const override { return resolvedAddressesReachable; }
    std::optional<corvantis::IPAddress> defaultGateway(corvantis::IPAddress::Family family) const override
    {
        // There is a gateway for IPv4 alone, so code that looks for an IPv6 one takes its path
        // without a gateway.
        if (family == corvantis::IPAddress::Family::IPv4) return corvantis::IPAddress::fromString("192.0.2.254");
        return std::nullopt;
    }
    // Fixed, so that texts containing the version can be compared literally.
    std::string guiVersion() const override { return "Tamberlyn_1.2_345"; }
    void showAcknowledgementPrompt(const std::string& type, const std::string& message) override
    {
        record("acknowledge:" + type + "|" + message);
    }
    bool serverCertificateTrusted(const corvantis::crypto::Certificate&, const std::string& host) override
    {
        // The host is recorded and looked up; the certificate itself plays no part in the answer.
        record("evaluate:" + host);
        auto found = trustedHosts.find(host);
        return found != trustedHosts.end() && found->second;
    }
    std::optional<std::string> routeInterfaceName(const corvantis::IPAddress& address) const override
    {
        // No entry means no known interface for the address.
        auto found = routeInterfaces.find(address.description());
        if (found == routeInterfaces.end()) return std::nullopt;
        return found->second;
    }
    std::map<std::string, std::string> searchDomainsByInterface() const override { return systemSearchDomains; }
    void notifyDNSSupportDisconnected() override { record("dnsSupportDisconnected"); }
    void sendDisableDHCP(const corvantis::IPCDictionary& content) override
    {
        // Nothing reaches the helper from here; sendRealDisableDHCP is the way to the real
        // request.
        record("disableDHCP:" + platform::PropertyList(content).debugDescription());
    }

    // The single place where events are added. It takes the lock, so a caller must not already
    // hold it.
    void record(std::string event)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }

private:
    // Mutable, because the const readers lock it too. It guards the events and the position in the
    // alert answers, not the public settings, which are to be set before the work starts.
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    // Index of the next answer. It only goes up, so a test that replaces `alertAnswers` after an
    // alert continues at this position and not at the start.
    std::size_t answered_ = 0;
};

// A window that counts how often it was closed.
class CountingWindow : public ConnectionWindow {
public:
    // Counts instead of setting a flag, so closing twice can be told from closing once.
    void close() override { ++closed; }
    int closed = 0;
};

// Supplies a complete application context around the connection. Any channel the connection opens
// through the services leads to `helper`, while `appHelper` is used only after setSecureSettings
// puts it in place.
class OpenVPNConnectionTest : public ::testing::Test {
protected:
    // Writing to a pipe or socket whose other end has closed then returns an error; by default the
    // signal would end the test program.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    OpenVPNConnectionTest()
    {
        Services services = wallClock.services();
        // Keeps the name, the delegate and the validation flag for the tests to check. The name
        // does not affect which helper is returned.
        services.helperChannel = [this](const std::string& name, std::shared_ptr<corvantis::TamberlynIPCDelegate> d, bool validate) {
            std::lock_guard lock(mutex);
            openedService = name;
            openedWithValidation = validate;
            openedDelegate = d;
            return helper;
        };
        // Has to exist before a connection is made, which is why it is built in the constructor.
        // The helper and the delegate are initialised already, as members are set up before this
        // body runs.
        app = std::make_unique<ScopedApplicationContext>(std::make_shared<ApplicationContext>(services));
        // These two replies let an attempt get past the ping and the start; a test that wants a
        // failure gives its own answer.
        helper->answer("ping", FakeHelper::reply(FakeHelper::ok()));
        helper->answer("startOpenVPN", FakeHelper::reply({{"status", PropertyList("OK")}, {"output", PropertyList(PropertyList::Array{})}}));
    }

    std::shared_ptr<TestConnection> makeConnection(const std::string& configuration,
                                                   std::optional<std::filesystem::path> file = std::nullopt)
    {
        // Without a file the configuration exists only in memory. The text is parsed as given and
        // the file is not read, so a test that needs both must write the file itself.
        auto parsed = corvantis::OpenVPNConfiguration::fromString(configuration, std::move(file));
        return OpenVPNGUIConnection::create<TestConnection>("connection-uid", parsed, delegate);
    }

    // The application's channel is in place and the connection's secure settings answer as given.
    void setSecureSettings(TestConnection& connection, bool allowUnsafe, bool allowScripts)
    {
        // Without this channel the settings below alone would not make the application's side
        // available.
        app->context()->tamberlynIPC = appHelper;
        connection.secureSettings = {{"AllowUnsafeCommands", allowUnsafe}, {"AllowOpenVPNScripts", allowScripts}};
    }

    // Pumps the main loop until `done` or thirty seconds (a sanitizer build on a busy machine is slow).
    static bool waitUntil(const std::function<bool()>& done)
    {
        // Returns false once the time is up, so callers assert the result. Work sent to the main
        // loop runs during the wait, which a plain sleep would not allow.
        return platform::RunLoop::main().runUntil(done, std::chrono::seconds(30));
    }
    // Everything queued so far on both queues has run (pumping the main loop meanwhile).
    static void drain(const std::shared_ptr<OpenVPNGUIConnection>& connection)
    {
        // Both queues are visited twice because a block on one may add work to the other: what the
        // first pass of the lock queue sends to the start queue is caught by the second.
        for (const auto& queue : {connection->processStartQueue, connection->lockQueue, connection->processStartQueue,
                                  connection->lockQueue}) {
            // The marker is queued behind the existing work, so once it has run, everything queued
            // ahead of it has been started in order.
            std::atomic<bool> done{false};
            queue->async([&] { done = true; });
            ASSERT_TRUE(waitUntil([&] { return done.load(); }));
        }
    }
    // The log's messages without their time stamps, with their levels.
    static std::vector<std::pair<LogLevel, std::string>> logOf(const VPNGUIConnection& connection)
    {
        std::vector<std::pair<LogLevel, std::string>> out;
        // Cuts after the first ": ", which ends the time stamp. Later ones belong to the message,
        // so "<stamp>: Error: text" gives "Error: text".
        for (const auto& entry : connection.log()) out.emplace_back(entry.level, entry.line.substr(entry.line.find(": ") + 2));
        return out;
    }
    // Keeps the order of the log; levels have to match exactly, so warnings are not included with
    // errors.
    static std::vector<std::string> logLines(const VPNGUIConnection& connection, LogLevel level)
    {
        std::vector<std::string> out;
        for (const auto& [entryLevel, line] : logOf(connection))
            if (entryLevel == level) out.push_back(line);
        return out;
    }
    // The data of each management line the connection wrote, in order.
    static std::vector<std::string> managementLines(const FakeHelper& fake)
    {
        std::vector<std::string> out;
        // Other commands sent to the helper, such as the start, are passed over.
        for (const auto& sent : fake.sent())
            if (sent.command == "sendManagementStringToTask") {
                auto data = sent.content.find("data");
                // A request without text data shows as "?", so it still counts as a line and makes
                // a comparison fail visibly.
                out.push_back(data != sent.content.end() && data->second.asString() ? *data->second.asString() : "?");
            }
        return out;
    }
    // Looks at the connection's own channel; what went through `appHelper` is not included.
    std::vector<FakeHelper::Sent> sentOf(const std::string& command) const
    {
        std::vector<FakeHelper::Sent> out;
        for (const auto& sent : helper->sent())
            if (sent.command == command) out.push_back(sent);
        return out;
    }

    // Declared ahead of `app`, so it is destroyed after the context whose services came from it.
    TestWallClock wallClock;
    std::unique_ptr<ScopedApplicationContext> app;
    // Shared by all connections of a test, so its record mixes them if there is more than one.
    std::shared_ptr<RecordingConnectionDelegate> delegate = std::make_shared<RecordingConnectionDelegate>();
    std::shared_ptr<FakeHelper> helper = FakeHelper::make();
    std::shared_ptr<FakeHelper> appHelper = FakeHelper::make();
    // Guards the three values below, which the channel factory may set from another thread;
    // derived fixtures use it for their own records as well.
    std::mutex mutex;
    std::string openedService;
    bool openedWithValidation = false;
    std::shared_ptr<corvantis::TamberlynIPCDelegate> openedDelegate;
};

} // namespace openvpntest

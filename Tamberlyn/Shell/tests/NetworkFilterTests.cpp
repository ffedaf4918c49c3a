// The content filter's control: the activation request's answers, what enabling does to the
// filter manager before it saves, and whom the command channel speaks to.
#include "Tamberlyn/Shell/NetworkFilter.hpp"

#include "tests/support/app/HelperRootTestSupport.hpp"

#include "platform/dispatch/RunLoop.hpp"
#include "platform/ipc/XPCConnection.hpp"
#include "platform/ipc/XPCListener.hpp"
#include "platform/netfilter/FilterManager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shelltest::ScopedAuthority;
using shelltest::ScriptedAuthority;

// A test root for the filter's file and the services' sockets, and a main bundle with or
// without a name.
class NetworkFilterTest : public ::testing::Test {
protected:
    // The environment is set before a test creates a filter or manager, so paths resolve inside
    // the temporary root. The run directory is made here, but the system directory is left absent
    // to stand for nothing stored.
    NetworkFilterTest()
    {
        root.setEnvironment("TAMBERLYN_SYSTEM_DIR", (root.path() / "system").string());
        root.setEnvironment("TAMBERLYN_RUN_DIR", (root.path() / "run").string());
        fs::create_directories(root.path() / "run");
        setBundle(true);
    }
    // Rewrites the property list and sets the main bundle again, so a test can switch between a
    // named and an unnamed bundle midway.
    void setBundle(bool named)
    {
        const fs::path contents = root.path() / "Tamberlyn.app/Contents";
        platform::PropertyList::Dictionary info{{"CFBundleIdentifier", platform::PropertyList("com.tamberlynvpn.Tamberlyn")}};
        if (named) info.emplace("CFBundleName", platform::PropertyList("Tamberlyn"));
        shelltest::writeInfo(contents / "Info.plist", info);
        platform::Bundle::setMain(contents / "Resources", contents / "Info.plist");
    }
    // Puts a configuration on disk as an earlier save would have. The assertion returns only from
    // this helper, so the calling test goes on after a failure.
    void store(const platform::FilterConfiguration& configuration)
    {
        std::string error;
        ASSERT_TRUE(configuration.save(&error)) << error;
    }
    // Runs the main loop until the filter has stopped (or printed all it does at once); its
    // standard output and error.
    std::pair<std::string, std::string> enable(const std::shared_ptr<NetworkFilter>& filter)
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        filter->enableFilter();
        // The loop ends when the status becomes stopped or after 10 seconds. The caller must
        // therefore start from another status, and must check the status itself, since a timeout
        // is not reported here.
        platform::RunLoop::main().runUntil([&] { return filter->status == NetworkFilter::Status::stopped; }, 10s);
        std::string out = ::testing::internal::GetCapturedStdout();
        // Both captures have to be ended on each call, because the test library allows one open
        // capture per stream.
        return {out, ::testing::internal::GetCapturedStderr()};
    }

    // Members are destroyed in reverse order, so the guard goes first, while the root holding the
    // bundle's files still exists.
    shelltest::TemporaryRoot root;
    shelltest::MainBundleGuard guard;
};

// The scripted authority refuses, so each case gets as far as asking to save and no further. That
// leaves the manager's prepared values in memory to be inspected while the disk stays as it was.
TEST_F(NetworkFilterTest, EnablingSetsTheManagerUpAndADeniedSaveStops)
{
    if (::geteuid() != 0) GTEST_SKIP() << "the stored file is root's";
    struct Case {
        const char* what;
        // No value means that no file is written before the case runs.
        std::optional<platform::FilterConfiguration> stored;
        bool named;
        std::optional<platform::FilterProviderConfiguration> provider;
        std::optional<std::string> description;
    } cases[] = {
        {"nothing stored: a new provider configuration with the bundle's name", std::nullopt, true,
         platform::FilterProviderConfiguration{true, true}, "Tamberlyn"},
        {"nothing stored, a bundle without a name: no description", std::nullopt, false,
         platform::FilterProviderConfiguration{true, true}, std::nullopt},
        {"a stored configuration keeps its values", platform::FilterConfiguration{false, false, true, "Mine"}, true,
         platform::FilterProviderConfiguration{false, true}, "Mine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what an earlier case stored, so that an empty case really starts with nothing.
        fs::remove_all(root.path() / "system");
        if (c.stored) store(*c.stored);
        setBundle(c.named);
        // A fresh authority for each case starts with an empty list of requests, which the exact
        // comparison below relies on.
        auto authority = std::make_shared<ScriptedAuthority>(false);
        ScopedAuthority scripted(authority);
        platform::FilterManager manager;
        auto filter = std::make_shared<NetworkFilter>(&manager);
        // Starting away from stopped keeps the wait in enable() from ending at once and makes the
        // final status prove a change.
        filter->status = NetworkFilter::Status::indeterminate;
        const auto [out, err] = enable(filter);
        // In the last case the stored {false, true} and "Mine" must survive, where a new
        // configuration would get {true, true} and the bundle's name.
        EXPECT_EQ(manager.providerConfiguration(), c.provider);
        EXPECT_EQ(manager.localizedDescription(), c.description);
        // The manager is switched on in memory before the save, so it reads as enabled even though
        // the save was refused.
        EXPECT_TRUE(manager.isEnabled());
        // Comparing the whole list shows that the right was asked for exactly once and that no
        // other was.
        EXPECT_EQ(authority->asked, std::vector<std::string>{platform::FilterConfiguration::administratorRight});
        EXPECT_NE(err.find("Failed to save the filter configuration: administrator rights were not granted"),
                  std::string::npos)
            << err;
        EXPECT_EQ(filter->status, NetworkFilter::Status::stopped);
        // This text is printed when the filter turns to the command channel, which must not happen
        // after a failed save.
        EXPECT_EQ(out.find("registerWithProvider"), std::string::npos) << out;
        // Reading the file back gives no value in the first two cases and the unchanged stored
        // record in the third.
        EXPECT_EQ(platform::FilterConfiguration::loadStored(), c.stored) << "nothing was written";
    }
}

TEST_F(NetworkFilterTest, AnUnreadableConfigurationStopsBeforeSaving)
{
    // The file is written directly instead of through store(), so its directory has to be made by
    // hand.
    fs::create_directories(root.path() / "system");
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the filter loads it.
    std::ofstream(platform::FilterConfiguration::path()) << "not a property list";
    // This authority would grant the right, so an empty list of requests means the save was not
    // attempted, not that it was refused.
    auto authority = std::make_shared<ScriptedAuthority>(true);
    ScopedAuthority scripted(authority);
    platform::FilterManager manager;
    auto filter = std::make_shared<NetworkFilter>(&manager);
    filter->status = NetworkFilter::Status::indeterminate;
    const auto [out, err] = enable(filter);
    EXPECT_NE(err.find("Failed to load the filter configuration: "), std::string::npos) << err;
    EXPECT_EQ(filter->status, NetworkFilter::Status::stopped);
    EXPECT_TRUE(authority->asked.empty()) << "nothing is saved";
    // The load failed before the step that switches the manager on.
    EXPECT_FALSE(manager.isEnabled());
}

TEST_F(NetworkFilterTest, AnEnabledManagerGoesStraightToTheChannel)
{
    auto authority = std::make_shared<ScriptedAuthority>(true);
    ScopedAuthority scripted(authority);
    platform::FilterManager manager;
    // Being enabled already is what makes the filter skip both loading and saving.
    manager.setEnabled(true);
    auto filter = std::make_shared<NetworkFilter>(&manager);
    filter->status = NetworkFilter::Status::indeterminate;
    ::testing::internal::CaptureStdout();
    // Called directly because the status does not become stopped on this path, so enable() would
    // sit out its whole 10 seconds.
    filter->enableFilter(); // all of it at once, on this thread
    const std::string out = ::testing::internal::GetCapturedStdout();
    // No extension runs: the channel fails and the reply is absent.
    EXPECT_TRUE(out.starts_with("registerWithProvider\n")) << out;
    EXPECT_NE(out.find("IPC REPLY nil\n"), std::string::npos) << out;
    EXPECT_TRUE(authority->asked.empty()) << "neither loaded nor saved";
    // Loading would have filled in a provider configuration, so its absence shows that the step
    // was skipped.
    EXPECT_FALSE(manager.providerConfiguration());
    // The connection object is kept even though the exchange failed, and the failure does not move
    // the status either.
    EXPECT_TRUE(filter->ipcConnection);
    EXPECT_EQ(filter->status, NetworkFilter::Status::indeterminate);
}

// Anyone may listen on the extension's name; only the extension is spoken to.
TEST_F(NetworkFilterTest, AListenerNotSignedAsTheExtensionIsRefused)
{
    // Atomic because the handler may run on a thread other than the test's.
    std::atomic<int> messages{0};
    auto listener = platform::XPCListener::forService(NetworkFilter::serviceName);
    // The impostor does everything a real service would: it takes the connection, installs a
    // handler and would answer OK. A refusal can then come only from the filter's side.
    listener->setDelegate([&](const std::shared_ptr<platform::XPCConnection>& connection) {
        connection->setExportedHandler([&](std::optional<platform::PropertyList>, platform::XPCConnection::ReplyBlock reply) {
            ++messages;
            reply(platform::PropertyList(platform::PropertyList::Dictionary{{"status", platform::PropertyList("OK")}}));
        });
        connection->resume();
        return true;
    });
    listener->resume();
    // Without a running listener the reply would be nil as well, and the test would pass for the
    // wrong reason.
    ASSERT_TRUE(listener->isListening());
    auto filter = std::make_shared<NetworkFilter>();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    filter->registerWithProvider();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("IPC REPLY nil\n"), std::string::npos) << out;
    // The nil reply alone looks the same as with no listener, so this message is what ties the
    // failure to the signature check.
    EXPECT_NE(err.find("fails its code-signing requirement"), std::string::npos) << err;
    // The command must not be delivered at all, since ignoring the answer would still have handed
    // its content to the impostor.
    EXPECT_EQ(messages, 0);
    listener->invalidate();
}

// Calls the request callbacks directly, with no real activation request. A failure or an
// unexpected result ends in stopped, while a need for approval or a replacement leaves the status
// alone because the request is still under way.
TEST(NetworkFilter, RequestCallbacksLogAndAnswer)
{
    struct Case {
        const char* what;
        std::function<void(NetworkFilter&)> call;
        std::string logged;
        NetworkFilter::Status after;
    } cases[] = {
        {"a result other than completed",
         [](NetworkFilter& f) { f.requestDidFinish(NetworkFilter::RequestResult::willCompleteAfterReboot); },
         "Unexpected result 1 for system extension request", NetworkFilter::Status::stopped},
        {"a failed request", [](NetworkFilter& f) { f.requestDidFail("the extension is not signed"); },
         "System extension request failed: the extension is not signed", NetworkFilter::Status::stopped},
        {"approval needed", [](NetworkFilter& f) { f.requestNeedsUserApproval("com.tamberlynvpn.Tamberlyn.TamberlynNetworkExtension"); },
         "Extension com.tamberlynvpn.Tamberlyn.TamberlynNetworkExtension requires user approval",
         NetworkFilter::Status::indeterminate},
        {"a replacement",
         [](NetworkFilter& f) {
             // The answer is checked inside the callback, since the table compares only the log
             // text and the status.
             EXPECT_EQ(f.actionForReplacingExtension("ext", "1.0", "1.1"), NetworkFilter::ReplacementAction::replace);
         },
         "Replacing extension ext version 1.0 with version 1.1", NetworkFilter::Status::indeterminate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::FilterManager manager;
        auto filter = std::make_shared<NetworkFilter>(&manager);
        // A start value that differs from stopped lets the table tell callbacks that set the
        // status from those that leave it.
        filter->status = NetworkFilter::Status::indeterminate;
        ::testing::internal::CaptureStderr();
        c.call(*filter);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.logged), std::string::npos) << err;
        EXPECT_EQ(filter->status, c.after);
    }
}

// The command's name does not matter to the answer; the content only decides whether a line is
// printed.
TEST(NetworkFilter, AnswersEveryCommandOKAndPrintsTextOnlyContent)
{
    platform::FilterManager manager;
    auto filter = std::make_shared<NetworkFilter>(&manager);
    EXPECT_TRUE(filter->validateCommand("anything", {}));
    ::testing::internal::CaptureStdout();
    const corvantis::IPCDictionary ok{{"status", platform::PropertyList("OK")}};
    EXPECT_EQ(filter->processCommand("log", {{"message", platform::PropertyList("Flow")}}, nullptr), ok);
    // The value is an integer and not text, so the command is answered OK but must print nothing.
    EXPECT_EQ(filter->processCommand("count", {{"n", platform::PropertyList(std::int64_t{3})}}, nullptr), ok);
    filter->clientConnected(nullptr);
    filter->clientDisconnected(nullptr);
    // The exact comparison covers the silent case too: a line for the count command would stand
    // between the first two lines and fail it.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "processCommand log {\"message\":\"Flow\"}\nclientConnected\nclientDisconnected\n");
}

} // namespace
} // namespace tamberlyn

/*
 * Tests how a TamberlynIPCConnection answers incoming requests, ends, and finds the code signing
 * requirement for its service, and how TamberlynIPCServer turns allowed-client entries into
 * requirement texts. A RecordingDelegate counts what reaches the application side, and deliver()
 * calls message() directly, so requests can be tested without a peer. The tests of a channel's
 * requirement write Info.plist files into a sandbox folder and make that folder the main bundle.
 * The main bundle is shared by the whole process, so each of those tests saves it first and puts
 * it back at the end.
 */
#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCServer.hpp"
#include "tests/support/TamberlynIPCTestSupport.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/ipc/XPCConnection.hpp"
#include "platform/ipc/XPCListener.hpp"

#include <atomic>
#include <thread>

namespace {

using corvantis::IPCDictionary;
using corvantis::TamberlynIPCConnection;
using corvantis::TamberlynIPCServer;
using platform::PropertyList;

// Plays the application side with fixed answers: the command "refuse" fails validation, "silent"
// is processed but gives no reply, and anything else is answered with its own data. The counters
// are atomic because calls may arrive on a thread other than the test's.
class RecordingDelegate : public corvantis::TamberlynIPCDelegate {
public:
    bool validateCommand(const std::string& command, const IPCDictionary&) override { return command != "refuse"; }
    std::optional<IPCDictionary> processCommand(const std::string& command, const IPCDictionary& data,
                                                const std::shared_ptr<TamberlynIPCConnection>&) override
    {
        ++processed;
        if (command == "silent") return std::nullopt;
        return IPCDictionary{{"status", "OK"}, {"echo", data}};
    }
    void clientConnected(const std::shared_ptr<TamberlynIPCConnection>&) override {}
    void clientDisconnected(const std::shared_ptr<TamberlynIPCConnection>&) override { ++disconnects; }

    std::atomic<int> processed{0};
    std::atomic<int> disconnects{0};
};

// A channel whose service does not exist: it is invalidated at once, and message() can still
// be called as the receiving end.
std::shared_ptr<TamberlynIPCConnection> detachedChannel(std::shared_ptr<corvantis::TamberlynIPCDelegate> delegate)
{
    return TamberlynIPCConnection::fromServiceName("com.corvantis.test.absent", std::move(delegate), false);
}

// Hands one message to the channel as if a peer had sent it and returns the answer. The callback
// writes to local variables by reference, so the reply has to be made before message() returns; a
// late reply would count as 0 calls here.
IPCDictionary deliver(TamberlynIPCConnection& channel, std::optional<PropertyList> message)
{
    int calls = 0;
    IPCDictionary reply;
    channel.message(std::move(message), [&](IPCDictionary answer) {
        ++calls;
        reply = std::move(answer);
    });
    EXPECT_EQ(calls, 1) << "the reply block runs exactly once";
    return reply;
}

// The refusal the tests expect: it carries back the message as received, or an empty dictionary
// when there was no message or it was not a dictionary.
IPCDictionary invalid(IPCDictionary message) { return {{"status", "INVALID"}, {"message", std::move(message)}}; }

TEST(TamberlynIPCConnectionTest, ReceivingEndRefusesMalformedAndRefusedRequests)
{
    ipctest::SigningSandbox sandbox;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto channel = detachedChannel(delegate);
    IPCDictionary content{{"n", 1}, {"flag", true}, {"ratio", 1.5}};
    struct Case {
        const char* name;
        std::optional<PropertyList> message;
        IPCDictionary expected;
    };
    // Ordered by how far a message gets: first those without a usable dictionary, then those with
    // a missing or wrongly typed command or content, then one the delegate refuses, and last the
    // two that are processed. A delegate that returns nothing still gives status OK, without
    // further keys.
    std::vector<Case> cases = {
        {"no message", std::nullopt, invalid({})},
        {"not a dictionary", PropertyList("ping"), invalid({})},
        {"empty dictionary", PropertyList(IPCDictionary{}), invalid({})},
        {"command missing", PropertyList(IPCDictionary{{"content", content}}), invalid({{"content", content}})},
        {"command is a number", PropertyList(IPCDictionary{{"command", 5}, {"content", content}}),
         invalid({{"command", 5}, {"content", content}})},
        {"content missing", PropertyList(IPCDictionary{{"command", "echo"}}), invalid({{"command", "echo"}})},
        {"content not a dictionary", PropertyList(IPCDictionary{{"command", "echo"}, {"content", 1}}),
         invalid({{"command", "echo"}, {"content", 1}})},
        {"refused by the delegate", PropertyList(IPCDictionary{{"command", "refuse"}, {"content", content}}),
         invalid({{"command", "refuse"}, {"content", content}})},
        {"silent delegate", PropertyList(IPCDictionary{{"command", "silent"}, {"content", content}}),
         {{"status", "OK"}}},
        {"delegate's reply", PropertyList(IPCDictionary{{"command", "echo"}, {"content", content}}),
         {{"status", "OK"}, {"echo", content}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PropertyList(deliver(*channel, c.message)), PropertyList(c.expected));
    }
    EXPECT_EQ(delegate->processed, 2) << "only the two valid requests reach processing";

    // Without a delegate nobody can validate a request, so one that was just answered is now
    // refused like a malformed one.
    channel->setDelegate(nullptr);
    EXPECT_EQ(PropertyList(deliver(*channel, PropertyList(IPCDictionary{{"command", "echo"}, {"content", content}}))),
              PropertyList(invalid({{"command", "echo"}, {"content", content}})));
}

TEST(TamberlynIPCConnectionTest, InvalidationIsFinalAndReportedOnce)
{
    ipctest::SigningSandbox sandbox;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto channel = detachedChannel(delegate);
    // The absent service already invalidates the channel, and two disconnects follow. That makes
    // three possible reasons to report the end, but the delegate must hear of it once.
    channel->disconnect();
    channel->disconnect();
    // Invalidation may come from another thread, so the test polls for up to about a second. The
    // further 100 ms leave time for a second report to turn up before the count is checked.
    for (int i = 0; i < 100 && !channel->invalidated(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(channel->invalidated());
    EXPECT_EQ(delegate->disconnects, 1);
    // A timeout of 0 sets no limit, so this call would hang if an ended channel still waited for
    // an answer.
    EXPECT_FALSE(channel->send("ping", std::nullopt, true, 0).has_value()) << "no wait without limit after invalidation";
    EXPECT_FALSE(channel->isEstablished());
}

TEST(TamberlynIPCConnectionTest, ValidatingClientWithoutRequirementIsRefused)
{
    ipctest::SigningSandbox sandbox;
    // A live listener that would answer anyone.
    auto listener = platform::XPCListener::forService("com.corvantis.test.unchecked");
    std::atomic<int> accepted{0};
    // The delegate is set before the listener resumes, so the first connection already finds it.
    // It counts each connection and installs a handler that answers with OK before resuming it,
    // since messages flow only after that.
    listener->setDelegate([&](const std::shared_ptr<platform::XPCConnection>& connection) {
        ++accepted;
        connection->setExportedHandler([](auto, auto reply) { reply(PropertyList(IPCDictionary{{"status", "OK"}})); });
        connection->resume();
        return true;
    });
    listener->resume();
    auto delegate = std::make_shared<RecordingDelegate>();
    // The test program's bundle has no "SMPrivilegedExecutables".
    auto channel = TamberlynIPCConnection::fromServiceName("com.corvantis.test.unchecked", delegate, true);
    // With validation on, a missing requirement has to stop the send on the client's side:
    // accepted stays 0, so the listener never took a connection.
    EXPECT_FALSE(channel->send("ping", std::nullopt, true, 2).has_value());
    EXPECT_EQ(accepted, 0) << "nothing was even sent";
    // The control: the same service without validation does answer, which shows that the first
    // send failed for lack of a requirement and not because the listener was unreachable.
    auto unchecked = TamberlynIPCConnection::fromServiceName("com.corvantis.test.unchecked", nullptr, false);
    EXPECT_TRUE(unchecked->send("ping", std::nullopt, true, 5).has_value());
    unchecked->disconnect();
    listener->invalidate();
}

TEST(TamberlynIPCConnectionTest, RequirementComesFromTheBundleOrItsHelperInstaller)
{
    ipctest::SigningSandbox sandbox;
    auto original = platform::Bundle::main().resourcePath();
    // Writes an Info.plist directly into the folder, with one requirement for the helper service.
    // Each folder below gets a different text, so the returned string tells which file was read.
    auto write = [](const std::filesystem::path& folder, const std::string& requirement) {
        std::filesystem::create_directories(folder);
        auto bytes = platform::PropertyListSerialization::xmlData(PropertyList::Dictionary{
            {"SMPrivilegedExecutables", PropertyList::Dictionary{{"com.corvantis.TamberlynHelper", requirement}}}});
        std::ofstream(folder / "Info.plist", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    auto app = sandbox.root() / "Tamberlyn";
    write(app, "identifier \"app\"");
    auto framework = sandbox.root() / "Corvantis.framework";
    write(framework, "identifier \"framework\"");
    write(framework / "Resources/Helper Install.app", "identifier \"installer\"");
    // One channel serves all three checks: the requirement has to be looked up in the current main
    // bundle at each call, not remembered from when the channel was made.
    auto channel = TamberlynIPCConnection::fromServiceName("com.corvantis.TamberlynHelper", nullptr, false);

    platform::Bundle::setMain(app);
    EXPECT_EQ(channel->codeSigningRequirement(), std::optional<std::string>("identifier \"app\""));
    // The framework folder has two candidates, its own Info.plist and the one of Helper
    // Install.app inside Resources, and the installer's wins. Once Resources is removed, the
    // lookup falls back to the framework's own text.
    platform::Bundle::setMain(framework);
    EXPECT_EQ(channel->codeSigningRequirement(), std::optional<std::string>("identifier \"installer\""));
    std::filesystem::remove_all(framework / "Resources");
    EXPECT_EQ(channel->codeSigningRequirement(), std::optional<std::string>("identifier \"framework\""));
    platform::Bundle::setMain(original);
    channel->disconnect();
}

TEST(TamberlynIPCConnectionTest, RequirementIsTheOneNamedForTheChannelsService)
{
    ipctest::SigningSandbox sandbox;
    auto original = platform::Bundle::main().resourcePath();
    const auto bundle = sandbox.root() / "Tamberlyn";
    std::filesystem::create_directories(bundle);
    struct Case {
        const char* name;
        std::optional<PropertyList> executables;
        std::string service;
        std::optional<std::string> expected;
    };
    const PropertyList two(PropertyList::Dictionary{{"com.corvantis.Another", "identifier \"another\""},
                                                    {"com.corvantis.TamberlynHelper", "identifier \"helper\""}});
    // An entry counts only if its key equals the channel's service and its value is text. In the
    // other cases, including a list with a single entry for a different service, the answer is
    // nothing rather than a near match.
    const std::vector<Case> cases{
        {"the helper's entry, not the first", two, "com.corvantis.TamberlynHelper", "identifier \"helper\""},
        {"another service's own entry", two, "com.corvantis.Another", "identifier \"another\""},
        {"a service without an entry", two, "com.corvantis.Unlisted", std::nullopt},
        {"one entry, for another service",
         PropertyList(PropertyList::Dictionary{{"com.corvantis.TamberlynHelper", "identifier \"helper\""}}),
         "com.corvantis.Another", std::nullopt},
        {"an entry that is no text",
         PropertyList(PropertyList::Dictionary{{"com.corvantis.TamberlynHelper", 5}}), "com.corvantis.TamberlynHelper",
         std::nullopt},
        {"no dictionary", PropertyList("identifier \"helper\""), "com.corvantis.TamberlynHelper", std::nullopt},
        {"no key", std::nullopt, "com.corvantis.TamberlynHelper", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PropertyList::Dictionary info{{"CFBundleIdentifier", "com.tamberlynvpn.Tamberlyn"}};
        if (c.executables) info["SMPrivilegedExecutables"] = *c.executables;
        auto bytes = platform::PropertyListSerialization::xmlData(PropertyList(info));
        std::ofstream(bundle / "Info.plist", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // The file is rewritten and the bundle set again before each new channel, so that a case
        // is not answered from the one before.
        platform::Bundle::setMain(bundle);
        auto channel = TamberlynIPCConnection::fromServiceName(c.service, nullptr, false);
        EXPECT_EQ(channel->codeSigningRequirement(), c.expected);
        channel->disconnect();
    }
    // The shipped bundle names one requirement, the helper's.
    platform::Bundle::setMain(std::filesystem::path(TAMBERLYN_SOURCE_DIR) / "resources/Tamberlyn");
    auto helper = TamberlynIPCConnection::fromServiceName("com.corvantis.TamberlynHelper", nullptr, false);
    auto shipped = helper->codeSigningRequirement();
    ASSERT_TRUE(shipped);
    EXPECT_NE(shipped->find("identifier \"com.corvantis.TamberlynHelper\""), std::string::npos) << *shipped;
    helper->disconnect();
    platform::Bundle::setMain(original);
}

// Both texts stop right after an opening quote; a case completes them with the team, the closing
// quote and the parenthesis. With team T the end reads leaf[subject.OU] = "T").
const std::string developerID = "certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
                                "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = \"";
const std::string development =
    "certificate 1[field.1.2.840.113635.100.6.2.1] /* exists */ and certificate leaf[subject.OU] = \"";

IPCDictionary withClients(PropertyList::Array entries) { return {{"KRAllowedClients", std::move(entries)}}; }

// Each allowed client becomes one parenthesised clause, and several are joined with "or". Two
// texts are made from the same list: the full one compares the version with
// KRAllowedClientBundleVersion, the limited one with KRAllowClientBundleVersionLow, so the shipped
// entry gives 1744 and 1546.
TEST(TamberlynIPCServerRequirementTest, TextsFromAllowedClients)
{
    IPCDictionary shipped{{"KRAllowedClientTeam", "T"},
                          {"KRAllowedClientIdentifier", "I"},
                          {"KRAllowedClientBundleVersion", "1744"},
                          {"KRAllowClientBundleVersionLow", "1546"},
                          {"KRAllowedClientType", "Developer ID Application"}};
    IPCDictionary fullOnly{{"KRAllowedClientTeam", "T"},
                           {"KRAllowedClientIdentifier", "I"},
                           {"KRAllowedClientBundleVersion", "1744"}};
    struct Case {
        const char* name;
        IPCDictionary info;
        std::optional<std::string> full;
        std::optional<std::string> limited;
    };
    // A version is used only together with an identifier. The type picks the development text when
    // spelled exactly "Apple Development"; a differently cased or missing type gets the
    // developerID one. One bad entry voids the whole list: an empty entry before a good one and an
    // entry without a team after it both give no text. So does a version stored as the number 1744
    // instead of text.
    std::vector<Case> cases = {
        {"shipped entry", withClients({shipped}),
         "(anchor apple generic and identifier \"I\" and info [CFBundleVersion] >= \"1744\" and " + developerID + "T\")",
         "(anchor apple generic and identifier \"I\" and info [CFBundleVersion] >= \"1546\" and " + developerID + "T\")"},
        {"development type", withClients({IPCDictionary{{"KRAllowedClientTeam", "T"}, {"KRAllowedClientType", "Apple Development"}}}),
         "(anchor apple generic and " + development + "T\")", "(anchor apple generic and " + development + "T\")"},
        {"other type spelling", withClients({IPCDictionary{{"KRAllowedClientTeam", "T"}, {"KRAllowedClientType", "apple development"}}}),
         "(anchor apple generic and " + developerID + "T\")", "(anchor apple generic and " + developerID + "T\")"},
        {"no identifier", withClients({IPCDictionary{{"KRAllowedClientTeam", "T"}, {"KRAllowedClientBundleVersion", "1744"}}}),
         "(anchor apple generic and " + developerID + "T\")", "(anchor apple generic and " + developerID + "T\")"},
        // The identifier is tested even where no version applies.
        {"identifier without low version", withClients({fullOnly}),
         "(anchor apple generic and identifier \"I\" and info [CFBundleVersion] >= \"1744\" and " + developerID + "T\")",
         "(anchor apple generic and identifier \"I\" and " + developerID + "T\")"},
        {"two entries", withClients({IPCDictionary{{"KRAllowedClientTeam", "A"}}, IPCDictionary{{"KRAllowedClientTeam", "B"}}}),
         "(anchor apple generic and " + developerID + "A\") or (anchor apple generic and " + developerID + "B\")",
         "(anchor apple generic and " + developerID + "A\") or (anchor apple generic and " + developerID + "B\")"},
        {"entry without team", withClients({shipped, IPCDictionary{{"KRAllowedClientIdentifier", "I"}}}), std::nullopt, std::nullopt},
        {"empty entry", withClients({IPCDictionary{}, shipped}), std::nullopt, std::nullopt},
        {"entry with a non-text value", withClients({IPCDictionary{{"KRAllowedClientTeam", "T"}, {"KRAllowedClientBundleVersion", 1744}}}),
         std::nullopt, std::nullopt},
        {"entry that is no dictionary", withClients({PropertyList("T")}), std::nullopt, std::nullopt},
        {"empty list", withClients({}), std::nullopt, std::nullopt},
        {"no list", IPCDictionary{{"CFBundleIdentifier", "x"}}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TamberlynIPCServer::makeClientRequirement(false, c.info), c.full);
        EXPECT_EQ(TamberlynIPCServer::makeClientRequirement(true, c.info), c.limited);
    }
}

TEST(TamberlynIPCServerRequirementTest, UnsignedProgramHasNoRequirementsAndTheDefaultService)
{
    ipctest::SigningSandbox sandbox;
    // The test program carries no signature information to read allowed clients from, so both
    // requirements stay absent, while the service name falls back to a fixed default.
    EXPECT_FALSE(TamberlynIPCServer::getSignatureInfoDict().has_value());
    auto server = TamberlynIPCServer::create(nullptr);
    EXPECT_EQ(server->serviceName(), std::optional<std::string>("com.corvantis.Tamberlyn2Helper"));
    EXPECT_FALSE(server->signatureRequirement().has_value());
    EXPECT_FALSE(server->lowSignatureRequirement().has_value());
    EXPECT_EQ(server->connectionCount(), 0);
    server->stop(); // without start: nothing happens
}

} // namespace

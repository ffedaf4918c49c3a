/*
 * Feeds lines of OpenVPN output to a connection through processTaskOutput and checks what each one
 * leaves behind: log entries, recorded events, the manual-disconnect flag, stored values and
 * commands sent to the helper. A fake helper serves as the connection's channel and records what
 * it is sent, so the handshake can be compared line by line. The log comparison relies on an
 * offset that connectionWith stores and newEntries reads, so the connection must be made before
 * the output is processed. The last tests cover how a management line is wrapped for the helper
 * and how a value is escaped for it.
 */
#include "OpenVPNConnectionFixture.hpp"

using namespace openvpntest;

namespace {

// Ends in a newline, so further configuration lines can be appended directly.
const std::string base = "client\nremote 192.0.2.1 1194 udp\n";
// In the order of sending, each with its own newline. The test with the vanishing helper expects
// exactly the first three of them.
const std::vector<std::string> handshake{"version 3\n", "pid\n", "log on\n", "state on\n", "echo on\n", "hold release\n"};

using Entries = std::vector<std::pair<LogLevel, std::string>>;

// There is a single log offset for the whole fixture, so newEntries gives the right answer only
// for the connection that connectionWith made last.
class TaskOutputTest : public OpenVPNConnectionTest {
protected:
    // The connection's log from the end of its creation on.
    Entries newEntries(const TestConnection& connection) const
    {
        // Kept in a local because both iterators below must come from the same container.
        auto all = logOf(connection);
        // The offset is capped at the size, so a log that became shorter gives an empty list and
        // not an iterator past the end. With 3 entries and an offset of 5, the range starts at 3,
        // which is the end.
        return Entries(all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), logStart)), all.end());
    }
    // The extra lines go straight after the base configuration, so each needs its own newline.
    std::shared_ptr<TestConnection> connectionWith(const std::string& lines = "")
    {
        auto connection = makeConnection(base + lines);
        connection->setChannel(helper);
        // Read after the channel is set, so anything logged by creation or by setChannel stays out
        // of newEntries.
        logStart = connection->log().size();
        return connection;
    }
    std::size_t logStart = 0;
};

// Drops the connection's channel after a number of sends, as a lost helper would.
class VanishingHelper : public FakeHelper {
public:
    // The base class handles the send before the channel is dropped, so the send that triggers the
    // loss is still recorded and answered. With after at 3, the third line arrives and a fourth
    // finds no channel.
    std::optional<corvantis::IPCDictionary> send(const std::string& command, std::optional<corvantis::IPCDictionary> data,
                                                 bool wait, std::int64_t timeout) override
    {
        auto reply = FakeHelper::send(command, std::move(data), wait, timeout);
        // The count is raised before the comparison, so sends are numbered from 1 and the default
        // of 0 never matches. Equality makes the drop happen at one send only.
        if (++count == after)
            if (auto owner = connection.lock()) owner->setChannel(nullptr);
        return reply;
    }
    // Weak, so the helper does not keep alive the connection that uses it as its channel.
    std::weak_ptr<OpenVPNGUIConnection> connection;
    int after = 0;
    int count = 0;
};

} // namespace

TEST_F(TaskOutputTest, EachKindOfLineIsClassifiedOnce)
{
    struct Case {
        std::string name;
        std::string configuration;
        std::string text;
        // Compared in full and in order: an empty list means the line must add nothing to the log.
        Entries log;
        std::vector<std::string> events;
        // Checked apart from the events. The weak digest cases expect a disconnect event while
        // this flag stays false.
        bool manual;
    };
    // These three texts carry no time stamp. The cases put one in front and expect the bare text
    // in the log, which shows that the stamp and the flags are removed.
    const std::string weak = "OpenSSL: error:0A000086:SSL routines::certificate verify failed: ca md too weak";
    const std::string tls = "OpenSSL: error:0A000102:SSL routines::unsupported protocol";
    // Compared with both the log entry and negotiateCipherError, so the text must match exactly,
    // including the double space after "server."
    const std::string cipher = "OPTIONS ERROR: failed to negotiate cipher with server.  Add the server's cipher "
                               "('AES-256-CBC') to --data-ciphers (currently 'AES-256-GCM:AES-128-GCM') if you want to "
                               "connect to this server.";
    // Neighbouring cases differ in one detail to fix a boundary. Flags of "3a" make a time stamp
    // and the text is logged, while "3A" does not and the line is dropped, as are the same words
    // with no stamp. An "m:" line becomes a "management:" event without its newline and is not
    // logged. The full command is quoted only if the rejected option occurs once in the
    // configuration: with two bogus-option lines it would be unclear which one was meant.
    const std::vector<Case> cases{
        {"a management line", "", "m:>STATE:1714555812,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,\n", {},
         {"management:>STATE:1714555812,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,"}, false},
        {"an empty management line", "", "m:\n", {}, {"management:"}, false},
        {"a time-stamped line", "", "1714555812.123456 1 Initialization Sequence Completed\n",
         {{LogLevel::info, "Initialization Sequence Completed"}}, {}, false},
        {"a time-stamped line with hexadecimal flags", "", "1714555812 3a Initialization Sequence Completed",
         {{LogLevel::info, "Initialization Sequence Completed"}}, {}, false},
        {"the same words without a time stamp", "", "Initialization Sequence Completed", {}, {}, false},
        {"capital hexadecimal flags are no time stamp", "", "1714555812 3A Initialization Sequence Completed", {}, {},
         false},
        {"a helper note keeps its colons", "", "HELPERLOG: note: with: colons",
         {{LogLevel::info, " note: with: colons"}}, {}, false},
        {"a foreign option", "", "1714555812 1 tamberlyn_foreign_option_1=dhcp-option DNS 10.0.0.1", {}, {}, false},
        {"another private line", "", "1714555812 1 tamberlyn_crypto=Outgoing Data Channel,AES-256-GCM,256", {}, {}, false},
        {"the management progress", "", "Connecting to management interface...", {}, {}, false},
        {"an options error on an unknown command once in the file", "bogus-option 1 \"two words\"\n",
         "Options error: Unrecognized option or missing or extra parameter(s) in /tmp/c.conf:12: bogus-option (2.6.3)",
         {{LogLevel::error,
           "Options error: The command \"bogus-option\" or one of its parameters is invalid for this version of OpenVPN "
           "(2.6.3). Please edit the connection, make sure the command is valid, and try again."},
          {LogLevel::error, "Full command: bogus-option 1 \"two words\""}},
         {}, true},
        {"an options error on a command twice in the file", "bogus-option 1\nbogus-option 2\n",
         "Options error: Unrecognized option or missing or extra parameter(s) in /tmp/c.conf:12: bogus-option (2.6.3)",
         {{LogLevel::error,
           "Options error: The command \"bogus-option\" or one of its parameters is invalid for this version of OpenVPN "
           "(2.6.3). Please edit the connection, make sure the command is valid, and try again."}},
         {}, true},
        {"another options error", "", "1714555812 1 Options error: --ca fails with 'ca.crt': No such file",
         {{LogLevel::error, "Options error: --ca fails with 'ca.crt': No such file"}}, {}, true},
        {"an ERROR line", "", "ERROR: Cannot open TUN/TAP dev", {{LogLevel::error, "ERROR: Cannot open TUN/TAP dev"}}, {},
         true},
        {"an options warning", "", "Options warning: x", {{LogLevel::error, "Options warning: x"}}, {}, true},
        {"a fatal exit", "", "1714555812 1 Exiting due to fatal error",
         {{LogLevel::error, "Exiting due to fatal error"}}, {}, true},
        {"a cipher negotiation failure", "", "1714555812 1 " + cipher, {{LogLevel::info, cipher}}, {}, true},
        {"a pushed-option complaint about register-dns", "",
         "1714555812 1 Unrecognized option or missing or extra parameter(s) in [PUSH-OPTIONS]:3: register-dns (2.6.3)", {},
         {}, false},
        {"a pushed-option complaint about another option", "",
         "1714555812 1 Unrecognized option or missing or extra parameter(s) in [PUSH-OPTIONS]:3: bogus (2.6.3)",
         {{LogLevel::info, "Unrecognized option or missing or extra parameter(s) in [PUSH-OPTIONS]:3: bogus (2.6.3)"}}, {},
         false},
        {"a weak CA digest", "", "1714555812 2 " + weak,
         {{LogLevel::info, "Weak CA digest algorithm detected: disconnecting."}, {LogLevel::info, weak}},
         {"disconnect:manual:Weak CA", "reportInsecureSignatureDigest"}, false},
        {"a weak CA digest in compatibility mode", "compat-mode 2.3.0\n", "1714555812 2 " + weak,
         {{LogLevel::info, "Weak CA digest algorithm detected: disconnecting."}, {LogLevel::info, weak}},
         {"disconnect:manual:Weak CA"}, false},
        {"an unsupported TLS protocol", "", "1714555812 2 " + tls,
         {{LogLevel::info, "Unsupported TLS protocol detected: disconnecting."}, {LogLevel::info, tls}},
         {"disconnect:manual:Unsupported TLS Protocol", "reportUnsupportedTLSProtocol"}, false},
        {"another verification error", "", "1714555812 2 VERIFY ERROR: depth=0, error=certificate has expired",
         {{LogLevel::info, "VERIFY ERROR: depth=0, error=certificate has expired"}}, {}, false},
        {"a line the helper blocked", "", "Unsafe command blocked: plugin x.so\n",
         {{LogLevel::error, "Unsafe command blocked: plugin x.so"}}, {"disconnect:manual:Unsafe Command"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = connectionWith(c.configuration);
        // The whole event list is compared below, so events from creating the connection have to
        // go first.
        connection->clearEvents();
        connection->processTaskOutput(c.text);
        EXPECT_EQ(newEntries(*connection), c.log);
        std::vector<std::string> events;
        // State changes are left out, so the table lists only the events that tell the kinds of
        // line apart.
        for (const auto& event : connection->events())
            if (!event.starts_with("state:")) events.push_back(event);
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(connection->manuallyDisconnected, c.manual);
        // The helper is shared by all iterations, so a command sent in one case would make this
        // fail in the later ones as well.
        EXPECT_TRUE(managementLines(*helper).empty());
        // Tied to the case by its name, which must stay the same as in the table for this check to
        // run.
        if (c.name == "a cipher negotiation failure") {
            EXPECT_EQ(connection->negotiateCipherError, cipher);
        }
    }
}

TEST_F(TaskOutputTest, TheSubsystemFailureEndsTheAttempt)
{
    auto connection = connectionWith();
    connection->setStateWithReason({State::connecting, std::nullopt});
    connection->processTaskOutput("The OpenVPN subsystem could not be started.");
    // The prefix keeps the connecting state set above out of the comparison.
    EXPECT_EQ(connection->events("state:Disconnected:OpenVPN"),
              std::vector<std::string>{"state:Disconnected:OpenVPN System Failure:manual"});
    EXPECT_EQ(delegate->changes().back(), (Change{State::disconnected, "OpenVPN System Failure"}));
    EXPECT_FALSE(connection->channel());
    // Covers the whole log, not just the part after creation, so this is the only error the
    // connection may have logged.
    const auto errors = logLines(*connection, LogLevel::error);
    EXPECT_EQ(errors, std::vector<std::string>{"The OpenVPN subsystem could not be started."});
}

TEST_F(TaskOutputTest, ThePrivateGatewayLineSetsTheIPv4GatewayQuietly)
{
    // The address is what follows the last equals sign: "a=2001:db8::1" gives 2001:db8::1. Without
    // an equals sign, or with text that is no address, the gateway stays unset.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"tamberlyn_route-gateway=192.0.2.1", "192.0.2.1"},
        {"1714555812 1 tamberlyn_route-gateway=a=2001:db8::1", "2001:db8::1"},
        {"tamberlyn_route-gateway 192.0.2.1", std::nullopt},
        {"tamberlyn_route-gateway=not-an-address", std::nullopt},
    };
    for (const auto& [line, gateway] : cases) {
        SCOPED_TRACE(line);
        // A new connection for each line, so an address set by an earlier case cannot show up
        // where none is expected.
        auto connection = connectionWith();
        connection->processTaskOutput(line);
        EXPECT_EQ(connection->ipv4GatewayAddress,
                  gateway ? corvantis::IPAddress::fromString(*gateway) : std::optional<corvantis::IPAddress>());
        EXPECT_TRUE(newEntries(*connection).empty());
    }
}

TEST_F(TaskOutputTest, APrivateKeyFailureResetsTheSavedKeyPasswordAndTellsTheUserOncePerAttempt)
{
    const std::string line = "1714555812 1 Error: private key password verification failed";
    const std::string shortMessage = "alert:Verification Failed|OpenVPN Verification Failed. Please reconnect to try again.";
    const std::string keychainMessage =
        "alert:Verification Failed|OpenVPN Verification Failed using the details in your keyring. Your keyring for this "
        "connection has been reset. Please reconnect to try again.";
    // Unset counts as false: both expect the short message, and only true expects the one about
    // the keyring.
    for (std::optional<bool> keychain : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
        auto connection = connectionWith();
        connection->usedKeychainLogin = keychain;
        connection->processTaskOutput(line);
        // The repeat must change nothing, since processedPrivateKeyError is already set. The saved
        // password is deleted once, whether or not the keyring was used.
        connection->processTaskOutput(line);
        EXPECT_EQ(connection->events("delete:"), std::vector<std::string>{"delete:Private Key"});
        EXPECT_EQ(connection->events("alert:"), std::vector<std::string>{keychain.value_or(false) ? keychainMessage : shortMessage});
        EXPECT_EQ(connection->processedPrivateKeyError, true);
        // The output line itself is logged like any other.
        EXPECT_EQ(logLines(*connection, LogLevel::info).back(), "Error: private key password verification failed");
        // A new attempt tells the user again.
        connection->resetConnectionState();
        connection->setChannel(helper);
        connection->processTaskOutput(line);
        // The events were not cleared in between, so 2 is one alert from each attempt.
        EXPECT_EQ(connection->events("alert:").size(), 2u);
    }
}

TEST_F(TaskOutputTest, TheHandshakeGoesOutOncePerConnectedLine)
{
    auto connection = connectionWith();
    connection->processTaskOutput("Connected to management interface.");
    EXPECT_EQ(managementLines(*helper), handshake);
    for (const auto& sent : helper->sent()) {
        // Nothing waits for a reply, so handling a line of output is not held up by the helper.
        EXPECT_FALSE(sent.wait);
        EXPECT_EQ(sent.timeout, 0);
    }
    // Time-stamped, the line still counts; each one sends the whole handshake again.
    connection->processTaskOutput("1714555812.5 1 Connected to management interface.\n");
    auto twice = handshake;
    twice.insert(twice.end(), handshake.begin(), handshake.end());
    EXPECT_EQ(managementLines(*helper), twice);
    EXPECT_TRUE(newEntries(*connection).empty());

    // This connection has no channel. The call only has to return without failing, so there is
    // nothing to compare.
    auto unconnected = makeConnection(base);
    unconnected->processTaskOutput("Connected to management interface.");

    auto vanishing = std::make_shared<VanishingHelper>();
    auto losing = makeConnection(base);
    vanishing->connection = losing;
    // The channel goes during the third send, so the rest of the handshake must stop there and not
    // use a channel that is gone.
    vanishing->after = 3;
    losing->setChannel(vanishing);
    losing->processTaskOutput("Connected to management interface.");
    EXPECT_EQ(managementLines(*vanishing), (std::vector<std::string>{"version 3\n", "pid\n", "log on\n"}));
}

TEST_F(TaskOutputTest, ManagementLinesAndQuotedValues)
{
    auto connection = connectionWith();
    connection->sendManagementLine("password \"Auth\" \"x\"\n");
    ASSERT_EQ(helper->sent().size(), 1u);
    const auto sent = helper->sent().front();
    EXPECT_EQ(sent.command, "sendManagementStringToTask");
    // The text is passed on unchanged: the caller supplies both the quoting and the final newline.
    EXPECT_EQ(sent.content, (corvantis::IPCDictionary{{"data", PropertyList("password \"Auth\" \"x\"\n")}}));
    EXPECT_FALSE(sent.wait);
    EXPECT_EQ(sent.timeout, 0);
    connection->setChannel(nullptr);
    connection->sendManagementLine("pid\n");
    // Still one: without a channel the line is dropped.
    EXPECT_EQ(helper->sent().size(), 1u);

    // Backslashes and double quotes each get a backslash in front, so a backslash followed by a
    // quote grows from two characters to four. Carriage returns and newlines are removed, because
    // a newline would end the management command early. The surrounding quotes are not added here.
    const std::vector<std::pair<std::string, std::string>> quoted{
        {"plain", "plain"},
        {"back\\slash \"quoted\"\n", "back\\\\slash \\\"quoted\\\""},
        {"car\rriage\r\n", "carriage"},
        {"\\\"", "\\\\\\\""},
        {"", ""},
    };
    for (const auto& [value, expected] : quoted) EXPECT_EQ(OpenVPNGUIConnection::quoteManagementValue(value), expected) << value;
}

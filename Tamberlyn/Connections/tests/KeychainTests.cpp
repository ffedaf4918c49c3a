// The credential store against a real gnome-keyring on a private session bus; what it stored is
// also read back with secret-tool, as another program (or the next version) would find it.

#include "Tamberlyn/Connections/Keychain.hpp"

#include "CorvantisCore/Core/Platform.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/security/SecItem.hpp"
#include "tests/support/SecretServiceSession.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

using tamberlyn::Keychain;
using tamberlyn::KeychainDomain;
using Login = Keychain::Login;

// Returns the tool's output, or nothing when it is not installed.
std::optional<std::string> secretTool(const std::vector<std::string>& arguments)
{
    auto tool = platform::test::findProgram("secret-tool");
    if (!tool) return std::nullopt;
    return corvantis::Platform::runProcessReturnString(*tool, arguments, std::nullopt, std::nullopt, 10);
}

// Each test starts its own session with a keyring, so the same service names can be used in
// several tests. Missing programs skip the test, but a session that does not come up fails it with
// the daemon's log.
class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto missing = platform::test::SecretServiceSession::missingProgram(true)) GTEST_SKIP() << *missing;
        if (!platform::test::findProgram("secret-tool")) GTEST_SKIP() << "secret-tool is not installed";
        session = std::make_unique<platform::test::SecretServiceSession>(true);
        ASSERT_TRUE(session->ready()) << session->daemonLog();
    }
    std::unique_ptr<platform::test::SecretServiceSession> session;
};

TEST(KeychainNames, ProtocolCodesServicesAndDomains)
{
    // The code is the first four characters, with "open" turned into "ovpn"; shorter names give
    // "tmbc". Characters count, not bytes: the last name has four characters in six bytes and
    // comes back whole.
    const std::pair<const char*, const char*> codes[] = {
        {"openvpn", "ovpn"}, {"open", "ovpn"}, {"ovpn", "ovpn"}, {"fldr", "fldr"},
        {"ab", "tmbc"},      {"", "tmbc"},     {"wireguard", "wire"}, {"\xC3\xA9t\xC3\xA9s", "\xC3\xA9t\xC3\xA9s"},
    };
    for (const auto& [name, code] : codes) EXPECT_EQ(Keychain::protocolCode(name), code) << name;
    EXPECT_EQ(Keychain::service("openvpn", "3"), "Tamberlyn/3/ovpn");
    EXPECT_EQ(Keychain::service("fldr", "F-1"), "Tamberlyn/F-1/fldr");

    EXPECT_EQ(tamberlyn::keychainDomainIndex("system"), KeychainDomain::system);
    EXPECT_EQ(tamberlyn::keychainDomainIndex("user"), KeychainDomain::user);
    EXPECT_EQ(tamberlyn::keychainDomainIndex("dynamic"), KeychainDomain::dynamic);
    EXPECT_EQ(tamberlyn::keychainDomainIndex("all"), KeychainDomain::all);
    // Names are case-sensitive, and whatever is not recognised maps to none.
    EXPECT_EQ(tamberlyn::keychainDomainIndex("System"), KeychainDomain::none);
    EXPECT_EQ(tamberlyn::keychainDomainIndex(""), KeychainDomain::none);
}

// The prompts offer to remember only what can be stored: a bus without a keyring is no keychain.
TEST(KeychainReachable, OnlyABusWithAKeyringIsReachable)
{
    // The bus alone comes first, so that half is still checked where the keyring programs are
    // missing and the second pass skips. Each session ends with its pass, before the next one
    // starts.
    for (const bool withKeyring : {false, true}) {
        SCOPED_TRACE(withKeyring ? "with a keyring" : "a bus alone");
        if (auto missing = platform::test::SecretServiceSession::missingProgram(withKeyring)) GTEST_SKIP() << *missing;
        platform::test::SecretServiceSession session(withKeyring);
        ASSERT_TRUE(session.ready()) << session.daemonLog();
        EXPECT_EQ(Keychain::reachable(), withKeyring);
    }
}

TEST_F(KeychainTest, LoginsAreStoredUnderTheirServiceAndFoundByOtherPrograms)
{
    bool saved = false;
    // The result is read right after perform, which relies on perform returning only once the
    // block has run.
    Keychain::perform([&] { saved = Keychain::saveLogin("alice", "s3cret", Keychain::service("openvpn", "3")); });
    EXPECT_TRUE(saved);
    // A login is two items under one service, told apart by the accounts "username" and
    // "password".
    EXPECT_EQ(secretTool({"lookup", "service", "Tamberlyn/3/ovpn", "account", "username"}), "alice");
    EXPECT_EQ(secretTool({"lookup", "service", "Tamberlyn/3/ovpn", "account", "password"}), "s3cret");
    // Every spelling of the protocol finds the same items.
    for (const char* name : {"openvpn", "open", "ovpn"})
        EXPECT_EQ(Keychain::login(name, "3"), (Login{"alice", "s3cret"})) << name;
    // The uid is part of the service, so another uid finds an empty login.
    EXPECT_EQ(Keychain::login("openvpn", "4"), Login{});

    // Saving over it changes both items in place.
    Keychain::perform([&] { Keychain::saveLogin("bob", "changed", Keychain::service("ovpn", "3")); });
    EXPECT_EQ(Keychain::login("ovpn", "3"), (Login{"bob", "changed"}));
    auto listed = secretTool({"search", "--all", "service", "Tamberlyn/3/ovpn"});
    ASSERT_TRUE(listed);
    std::size_t items = 0;
    // Each item in the listing is counted by the "[/" that opens its heading. Two are expected,
    // username and password; four would mean the second save had added items instead of changing
    // them.
    for (std::size_t at = listed->find("[/"); at != std::string::npos; at = listed->find("[/", at + 1)) ++items;
    EXPECT_EQ(items, 2u) << *listed;
}

TEST_F(KeychainTest, HalfLoginsAndNonTextDataReadAsAbsent)
{
    // With a username but no password the whole login reads as empty, so callers never get half of
    // one.
    Keychain::perform([] { Keychain::saveItem("only-user", Keychain::service("ovpn", "u"), "username"); });
    EXPECT_EQ(Keychain::login("ovpn", "u"), Login{});

    // Added through SecItem directly, because saveItem refuses text that is not UTF-8. The account
    // is the one Keychain::password builds for "Private Key", so the nullopt below comes from the
    // bytes and not from a missed lookup.
    platform::SecItem::Query query;
    query.service = Keychain::service("ovpn", "bin");
    query.account = "password:Private Key";
    query.valueData = platform::Data{0xff, 0xfe, 0x00, 0x41};
    ASSERT_EQ(platform::SecItem::add(query), platform::errSecSuccess);
    EXPECT_EQ(Keychain::password("ovpn", "Private Key", "bin"), std::nullopt);
    EXPECT_TRUE(Keychain::itemExists(Keychain::service("ovpn", "bin"), "password:Private Key"));

    // Text that is not UTF-8 is refused rather than stored as something else.
    bool stored = true;
    // The flag starts as true, so only a refusal reported by saveItem can make it false.
    Keychain::perform([&] { stored = Keychain::saveItem("\xff", Keychain::service("ovpn", "bad"), "password"); });
    EXPECT_FALSE(stored);
    EXPECT_FALSE(Keychain::itemExists(Keychain::service("ovpn", "bad"), "password"));
}

TEST_F(KeychainTest, NamedSecretsAndDeletionLeaveNothingOfTheUid)
{
    const std::string service = Keychain::service("openvpn", "7");
    Keychain::perform([&] {
        Keychain::saveLogin("carol", "pw", service);
        Keychain::saveItem("key-pass", service, "password:Private Key");
        // The same account under another uid, there to show that deleting for uid 7 leaves uid 8
        // alone.
        Keychain::saveItem("other", Keychain::service("openvpn", "8"), "password:Private Key");
    });
    EXPECT_EQ(Keychain::password("openvpn", "Private Key", "7"), "key-pass");
    EXPECT_EQ(Keychain::password("openvpn", "Other", "7"), std::nullopt);
    EXPECT_EQ(secretTool({"lookup", "service", service, "account", "password:Private Key"}), "key-pass");

    // The login and the named secret are deleted by separate calls; both are needed before the
    // service is empty.
    Keychain::deleteLogin("openvpn", "7");
    Keychain::deletePassword("openvpn", "Private Key", "7");
    // No match may show as no output or as an empty string, and value_or accepts either.
    EXPECT_EQ(secretTool({"search", "--all", "service", service}).value_or(""), "");
    EXPECT_EQ(Keychain::password("openvpn", "Private Key", "8"), "other");
    // Deleting what is not there is not an error.
    Keychain::deleteLogin("openvpn", "7");
    Keychain::deletePassword("openvpn", "Private Key", "7");
}

// Proxy logins are looked up by server, protocol and port together. The lookup names no account,
// so the account is part of what is found.
TEST_F(KeychainTest, ProxyLoginsMatchServerProtocolAndPortExactly)
{
    Keychain::perform([] {
        EXPECT_TRUE(Keychain::saveHTTPProxyLogin("pa", "http-pw", "proxy.example", 3128));
        EXPECT_TRUE(Keychain::saveSOCKSProxyLogin("sa", "socks-pw", "proxy.example", 1080));
    });
    struct Case {
        bool socks;
        const char* server;
        std::int64_t port;
        Login expected;
    };
    const Case cases[] = {
        {false, "proxy.example", 3128, {"pa", "http-pw"}},
        {true, "proxy.example", 1080, {"sa", "socks-pw"}},
        {true, "proxy.example", 3128, {}},          // an HTTP proxy login is no SOCKS login
        {false, "proxy.example", 8080, {}},         // nor one of another port
        {false, "other.example", 3128, {}},
        {false, "PROXY.example", 3128, {}},
    };
    // Changing any one part of the key, even the case of the server name, has to give an empty
    // login.
    for (const auto& c : cases) {
        const Login found = c.socks ? Keychain::socksProxyLogin(c.server, c.port)
                                    : Keychain::httpProxyLogin(c.server, c.port);
        EXPECT_EQ(found, c.expected) << c.server << ":" << c.port << (c.socks ? " socks" : " http");
    }
    // A second save for the same proxy replaces account and password of the one item.
    Keychain::perform([] { Keychain::saveHTTPProxyLogin("pb", "http-pw-2", "proxy.example", 3128); });
    EXPECT_EQ(Keychain::httpProxyLogin("proxy.example", 3128), (Login{"pb", "http-pw-2"}));
    EXPECT_TRUE(Keychain::internetPasswordExists("proxy.example", Keychain::InternetProtocol::httpProxy, 3128));
    // HTTP and HTTPS proxies are separate protocols, so the item saved for one does not exist for
    // the other.
    EXPECT_FALSE(Keychain::internetPasswordExists("proxy.example", Keychain::InternetProtocol::httpsProxy, 3128));
}

// The calls inside the block are already on the keychain's queue. If they queued their work there
// and waited for it, they would wait for the block that is running them.
TEST_F(KeychainTest, OperationsNestInsideTheQueueWithoutDeadlock)
{
    // Runs on another thread so that this one can put a time limit on it.
    auto done = std::async(std::launch::async, [] {
        Login inner;
        Keychain::perform([&] {
            EXPECT_TRUE(platform::DispatchQueue::current() == Keychain::queue());
            Keychain::saveLogin("dave", "pw", Keychain::service("ovpn", "n"));
            inner = Keychain::login("ovpn", "n");
            // No such secret was stored, so this also covers deleting an absent item from within
            // the queue.
            Keychain::deletePassword("ovpn", "Private Key", "n");
        });
        return inner;
    });
    // Checked before get, which would otherwise wait without a limit.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(done.get(), (Login{"dave", "pw"}));
}

} // namespace

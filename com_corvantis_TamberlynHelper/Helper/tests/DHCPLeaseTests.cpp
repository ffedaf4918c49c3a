/*
 * Checks how the variables a DHCP client hands its script become a published lease. The plain
 * tests parse a map of variables and compare the reply and address state built from it. The
 * fixture tests run the hooks against a temporary store, while address changes are noted as text
 * instead of being made. Their steps build on each other: a renewal or release works from what
 * earlier calls left in the store, so the order of calls matters and the notes are cleared in
 * between. The rule behind them is that the reply is stored before the address is added and the
 * state is not left behind when adding fails.
 */
#include "com_corvantis_TamberlynHelper/Helper/DHCPClients.hpp"
#include "com_corvantis_TamberlynHelper/Helper/DHCPHook.hpp"
#include "com_corvantis_TamberlynHelper/Helper/DHCPLease.hpp"
#include "com_corvantis_TamberlynHelper/Helper/DHCPv6Lease.hpp"
#include "com_corvantis_TamberlynHelper/Helper/HelperSystemStore.hpp"

#include "com_corvantis_TamberlynHelper/Helper/tests/InterfaceRegistrationTestSupport.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tamberlyn::helper {
namespace {

using namespace testing;

using Environment = std::map<std::string, std::string>;
using Bytes = std::vector<std::uint8_t>;

// The complete lease that the cases start from. Each case changes one variable of it, so a
// different outcome can be put down to that variable.
const Environment bound{{"interface", "tap0"},          {"ip", "10.9.0.50"},
                        {"subnet", "255.255.255.0"},     {"router", "10.9.0.1"},
                        {"dns", "10.9.0.1 10.9.0.2"},    {"wins", "10.9.0.3"},
                        {"domain", "lab.tamberlyn.test"}, {"lease", "3600"},
                        {"serverid", "10.9.0.1"}};

// Works on a copy, so the shared constants stay as they are. No value removes the variable, which
// is not the same as setting it to an empty string.
Environment with(Environment environment, const std::string& name, const std::optional<std::string>& value)
{
    if (value)
        environment[name] = *value;
    else
        environment.erase(name);
    return environment;
}

TEST(DHCPLease, TheReplyCarriesEachOptionsBytes)
{
    auto lease = DHCPLease::fromClientEnvironment(bound);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->replyKey(), "State:/Network/Service/com.corvantis.Tamberlyn.tap0/DHCP");
    EXPECT_EQ(lease->ipv4Key(), "State:/Network/Service/com.corvantis.Tamberlyn.tap0/IPv4");
    const std::string domain = "lab.tamberlyn.test";
    // Addresses are four bytes each in network order, and a list is simply joined: two DNS servers
    // make eight bytes. The lease time is a four-byte big-endian number, 3600 = 0x0E10.
    EXPECT_EQ(lease->reply(), (Dict{{"Option_1", Bytes{255, 255, 255, 0}},
                                    {"Option_3", Bytes{10, 9, 0, 1}},
                                    {"Option_6", Bytes{10, 9, 0, 1, 10, 9, 0, 2}},
                                    {"Option_15", Bytes(domain.begin(), domain.end())},
                                    {"Option_44", Bytes{10, 9, 0, 3}},
                                    {"Option_51", Bytes{0, 0, 0x0E, 0x10}},
                                    {"Option_54", Bytes{10, 9, 0, 1}}}));
    // The state holds the same values as text, where the reply holds raw bytes.
    EXPECT_EQ(lease->ipv4State(), (Dict{{"Addresses", PropertyList::Array{PropertyList("10.9.0.50")}},
                                        {"SubnetMasks", PropertyList::Array{PropertyList("255.255.255.0")}},
                                        {"Router", "10.9.0.1"},
                                        {"InterfaceName", "tap0"},
                                        {"ConfigMethod", "DHCP"}}));

    // What the server left out is not in the reply.
    auto bare = DHCPLease::fromClientEnvironment({{"interface", "en3"}, {"ip", "10.0.0.7"}});
    ASSERT_TRUE(bare);
    // The mask is the exception: without a subnet the lease counts as a single host, and Option_1
    // is there with all bits set.
    EXPECT_EQ(bare->reply(), (Dict{{"Option_1", Bytes{255, 255, 255, 255}}}));
    EXPECT_FALSE(bare->ipv4State().contains("Router"));
}

// A bad interface, address or mask means no lease at all. A bad optional value only drops that
// value, and the rest of the lease stands.
TEST(DHCPLease, EnvironmentCases)
{
    // The lease flag says whether parsing must succeed. The check runs on a parsed lease only and
    // is null where there is nothing more to look at.
    struct Case {
        const char* what;
        Environment environment;
        bool lease;
        std::function<void(const DHCPLease&)> check;
    };
    const std::vector<Case> cases{
        {"no interface", with(bound, "interface", std::nullopt), false, nullptr},
        {"not a VPN interface", with(bound, "interface", "eth0"), false, nullptr},
        {"an interface name with a path in it", with(bound, "interface", "tap0/../x"), false, nullptr},
        {"no address", with(bound, "ip", std::nullopt), false, nullptr},
        {"an IPv6 address", with(bound, "ip", "fd00::5"), false, nullptr},
        {"an address in another spelling", with(bound, "ip", "0x0a.9.0.50"), false, nullptr},
        {"a mask with a hole", with(bound, "subnet", "255.0.255.0"), false, nullptr},
        {"a mask of no bits", with(bound, "subnet", "0.0.0.0"), true,
         [](const DHCPLease& l) { EXPECT_EQ(l.prefixLength, 0u); }},
        {"list entries that are no address are left out", with(bound, "dns", "10.9.0.1  x 300.1.1.1 10.9.0.2 "), true,
         [](const DHCPLease& l) { EXPECT_EQ(l.reply().at("Option_6"), PropertyList(Bytes{10, 9, 0, 1, 10, 9, 0, 2})); }},
        {"a domain with a blank", with(bound, "domain", "lab test"), true,
         [](const DHCPLease& l) { EXPECT_FALSE(l.reply().contains("Option_15")); }},
        {"a domain with a line end", with(bound, "domain", "lab\nremote x"), true,
         [](const DHCPLease& l) { EXPECT_FALSE(l.domain); }},
        {"a domain that is no UTF-8", with(bound, "domain", "lab\xff.test"), true,
         [](const DHCPLease& l) { EXPECT_FALSE(l.domain); }},
        {"a lease time out of range", with(bound, "lease", "4294967296"), true,
         [](const DHCPLease& l) { EXPECT_FALSE(l.reply().contains("Option_51")); }},
    };
    for (const auto& k : cases) {
        // Names the case in a failure message, also for failures inside its check.
        SCOPED_TRACE(k.what);
        auto lease = DHCPLease::fromClientEnvironment(k.environment);
        // A mismatch ends the whole test here, so the cases after it do not run.
        ASSERT_EQ(lease.has_value(), k.lease);
        if (lease && k.check) k.check(*lease);
    }

    // A list never grows past what one option can hold.
    std::string many;
    // The hundred addresses are valid and all different, so only the limit can shorten the list.
    for (int i = 0; i < 100; ++i) many += "10.0.0." + std::to_string(i % 250) + " ";
    auto lease = DHCPLease::fromClientEnvironment(with(bound, "dns", many));
    ASSERT_TRUE(lease);
    // An option's length is one byte, at most 255. 63 addresses take 252 bytes; a 64th would make
    // 256.
    EXPECT_EQ(lease->dnsServers.size(), 63u);
}

// The script against the store of a temporary tree, with the address changes recorded.
class DHCPHookTest : public RegistrationStore {
protected:
    // Builds a new set on each call. The functions capture the fixture, so they must not be used
    // after the test ends.
    DHCPHookActions actions()
    {
        DHCPHookActions actions;
        actions.dynamicStore = systemDynamicStoreFactory();
        actions.addAddress = [this](const std::string& interface, const Bytes& address, unsigned length) {
            // Noted before the result is returned, so a refused address shows up in the changes
            // too.
            changes.push_back("add " + interface + " " + text(address) + "/" + std::to_string(length));
            return addFails;
        };
        actions.deleteAddress = [this](const std::string& interface, const Bytes& address, unsigned length) {
            changes.push_back("delete " + interface + " " + text(address) + "/" + std::to_string(length));
            return 0;
        };
        return actions;
    }
    // Takes 4 or 16 bytes and tells the family by the length alone.
    static std::string text(const Bytes& address)
    {
        const auto family = address.size() == 16 ? corvantis::IPAddress::Family::IPv6 : corvantis::IPAddress::Family::IPv4;
        return corvantis::IPAddress::fromData(address, family)->description();
    }

    std::vector<std::string> changes;
    // What addAddress returns: zero lets the address go on, and the tests set another number to
    // have it refused.
    int addFails = 0;
};

TEST_F(DHCPHookTest, ALeaseIsPutInPlaceAndTakenAwayAgain)
{
    const std::string service = "State:/Network/Service/com.corvantis.Tamberlyn.tap0";
    // The application reads the reply once the address is there, and waits for the IPv4 state
    // that comes after the address.
    std::vector<std::pair<bool, bool>> replyAndStateAtAdd;
    auto recording = actions();
    auto add = recording.addAddress;
    // Looks into the store at the very moment the address is added, then passes the call on to the
    // plain recorder.
    recording.addAddress = [&](const std::string& interface, const Bytes& address, unsigned length) {
        replyAndStateAtAdd.emplace_back(store->copyValue(service + "/DHCP").has_value(),
                                        store->copyValue(service + "/IPv4").has_value());
        return add(interface, address, length);
    };
    EXPECT_EQ(runDHCPHook("bound", bound, recording), 0);
    EXPECT_EQ(changes, (std::vector<std::string>{"add tap0 10.9.0.50/24"}));
    // One pair means one add. The reply was already stored then and the IPv4 state was not.
    EXPECT_EQ(replyAndStateAtAdd, (std::vector<std::pair<bool, bool>>{{true, false}}));
    auto written = writtenServiceKeys();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written.at(service + "/DHCP"), PropertyList(DHCPLease::fromClientEnvironment(bound)->reply()));
    EXPECT_EQ(written.at(service + "/IPv4").asDictionary()->at("Addresses"), PropertyList(PropertyList::Array{PropertyList("10.9.0.50")}));

    // A renewal with another address takes the old one off first.
    changes.clear();
    EXPECT_EQ(runDHCPHook("renew", with(with(bound, "ip", "10.9.0.60"), "subnet", "255.255.0.0"), actions()), 0);
    EXPECT_EQ(changes, (std::vector<std::string>{"delete tap0 10.9.0.50/24", "add tap0 10.9.0.60/16"}));

    // Events without a lease change nothing.
    changes.clear();
    // These get the full lease variables, so it is the event name alone that stops them.
    for (const char* event : {"leasefail", "nak", "other"}) EXPECT_EQ(runDHCPHook(event, bound, actions()), 0);
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(writtenServiceKeys().size(), 2u);

    // Only the interface is given here; the address and prefix to delete come from the stored
    // state.
    EXPECT_EQ(runDHCPHook("deconfig", {{"interface", "tap0"}}, actions()), 0);
    EXPECT_EQ(changes, (std::vector<std::string>{"delete tap0 10.9.0.60/16"}));
    EXPECT_TRUE(writtenServiceKeys().empty());
    // Nothing published: nothing to take away.
    changes.clear();
    // A second release is not an error: it reports success and deletes nothing.
    EXPECT_EQ(runDHCPHook("deconfig", {{"interface", "tap0"}}, actions()), 0);
    EXPECT_TRUE(changes.empty());
}

TEST_F(DHCPHookTest, NothingIsPublishedWithoutTheAddress)
{
    // No lease to read, or a lease for an interface not ours.
    EXPECT_EQ(runDHCPHook("bound", with(bound, "ip", "nonsense"), actions()), 1);
    // The interface is checked for a release as well, even with an otherwise complete lease.
    EXPECT_EQ(runDHCPHook("deconfig", with(bound, "interface", "eth0"), actions()), 1);
    EXPECT_TRUE(changes.empty());
    // The kernel refuses the address: the application must not hear of a lease.
    addFails = 19;
    EXPECT_EQ(runDHCPHook("bound", bound, actions()), 1);
    // The reply is stored before the address is tried, so a refusal has to take it out again.
    EXPECT_TRUE(writtenServiceKeys().empty());
    // Nor of a renewal: the reply of the lease before stays.
    addFails = 0;
    EXPECT_EQ(runDHCPHook("bound", bound, actions()), 0);
    addFails = 19;
    // Only the DNS server differs from the lease before. The hook must still add the unchanged
    // address, since that call is the one set to fail.
    EXPECT_EQ(runDHCPHook("renew", with(bound, "dns", "10.9.0.7"), actions()), 1);
    EXPECT_EQ(writtenServiceKeys().at("State:/Network/Service/com.corvantis.Tamberlyn.tap0/DHCP"),
              PropertyList(DHCPLease::fromClientEnvironment(bound)->reply()));
}

} // namespace
} // namespace tamberlyn::helper

namespace tamberlyn::helper {
namespace {

using namespace testing;

// What dhcpcd hands its script after a stateful reply.
const Environment bound6{{"interface", "tap0"},
                         {"reason", "BOUND6"},
                         {"new_dhcp6_ia_na1_ia_addr1", "fd00:9::150"},
                         {"new_dhcp6_ia_na1_ia_addr1_vltime", "3600"},
                         {"new_dhcp6_name_servers", "fd00:9::53 fd00:9::54"},
                         {"new_dhcp6_domain_search", "corp.lan lab.test."}};

TEST(DHCPv6Lease, TheReplyCarriesServersAndTheSearchListOnTheWire)
{
    auto lease = DHCPv6Lease::fromClientEnvironment(bound6);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->replyKey(), "State:/Network/Service/com.corvantis.Tamberlyn.tap0/DHCPv6");
    // Two addresses of 16 bytes back to back. In fd00:9::53 byte 0 is fd, byte 3 is 09 and byte 15
    // is 53; the second address repeats this 16 bytes further on.
    Bytes servers(32, 0);
    servers[0] = servers[16] = 0xfd;
    servers[3] = servers[19] = 0x09;
    servers[15] = 0x53;
    servers[31] = 0x54;
    // Each label follows its length, and a zero ends each name. The closing dot of "lab.test."
    // adds no label of its own.
    const Bytes search{4, 'c', 'o', 'r', 'p', 3, 'l', 'a', 'n', 0, 3, 'l', 'a', 'b', 4, 't', 'e', 's', 't', 0};
    // Unlike the IPv4 options, each value is an array. It has one element, which holds all servers
    // or all names joined together.
    EXPECT_EQ(lease->reply(), (Dict{{"Option_23", PropertyList::Array{PropertyList(servers)}},
                                    {"Option_24", PropertyList::Array{PropertyList(search)}}}));
    // The variables carry no prefix length, so the address is published as a single host with 128
    // bits.
    EXPECT_EQ(lease->ipv6State(), (Dict{{"Addresses", PropertyList::Array{PropertyList("fd00:9::150")}},
                                        {"PrefixLength", PropertyList::Array{PropertyList(128)}},
                                        {"InterfaceName", "tap0"},
                                        {"ConfigMethod", "Automatic"}}));
    // An information-only reply without servers: an empty reply, still a reply.
    auto bare = DHCPv6Lease::fromClientEnvironment({{"interface", "tap3"}});
    // Only the interface is required here, whereas an IPv4 lease also needs an address.
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->reply(), Dict{});
}

TEST(DHCPv6Lease, EnvironmentCases)
{
    struct Case {
        const char* what;
        Environment environment;
        bool lease;
        std::function<void(const DHCPv6Lease&)> check;
    };
    // A label may have at most 63 bytes, so this one is a single byte too long.
    const std::string longLabel(64, 'a');
    std::string longName;
    // Each label of 60 fits, but five of them take 5 * 61 + 1 = 306 bytes on the wire, and a name
    // may take 255.
    for (int i = 0; i < 5; ++i) longName += std::string(60, 'b') + ".";
    // An address with a zone, such as fd00::1%tap0, is not accepted as a server, which leaves
    // fd00::2. An address variable must match to its end, so a trailing x rules it out. Three
    // address variables with one repeated value give two addresses. In the search list, empty
    // labels, overlong names and a control character each drop their own entry, and "ok" survives.
    const std::vector<Case> cases{
        {"no interface", with(bound6, "interface", std::nullopt), false, nullptr},
        {"not a VPN interface", with(bound6, "interface", "eth0"), false, nullptr},
        {"servers that are no IPv6 address", with(bound6, "new_dhcp6_name_servers", "10.0.0.1 fd00::1%tap0 x fd00::2"), true,
         [](const DHCPv6Lease& l) { EXPECT_EQ(l.dnsServers.size(), 1u); }},
        {"an address entry of another name", with(with(bound6, "new_dhcp6_ia_na1_ia_addr1", std::nullopt), "new_dhcp6_ia_na1_ia_addr1x", "fd00::7"), true,
         [](const DHCPv6Lease& l) { EXPECT_TRUE(l.addresses.empty()); }},
        {"two addresses, one twice", with(with(bound6, "new_dhcp6_ia_na2_ia_addr1", "fd00::8"), "new_dhcp6_ia_na1_ia_addr2", "fd00:9::150"), true,
         [](const DHCPv6Lease& l) { EXPECT_EQ(l.addresses.size(), 2u); }},
        {"names that make no wire name", with(bound6, "new_dhcp6_domain_search", "a..b .lead " + longLabel + ".x " + longName + " ok\x01 ok"), true,
         [](const DHCPv6Lease& l) { EXPECT_EQ(l.searchDomains, std::vector<std::string>{"ok"}); }},
        {"a name that is no UTF-8", with(bound6, "new_dhcp6_domain_search", "lab\xff.test"), true,
         [](const DHCPv6Lease& l) { EXPECT_FALSE(l.reply().contains("Option_24")); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto lease = DHCPv6Lease::fromClientEnvironment(k.environment);
        ASSERT_EQ(lease.has_value(), k.lease);
        if (lease && k.check) k.check(*lease);
    }
    std::string many;
    for (int i = 0; i < 100; ++i) many += "fd00::" + std::to_string(i + 1) + " ";
    // All hundred servers are valid and different, so the count shows the limit of 32 at work.
    EXPECT_EQ(DHCPv6Lease::fromClientEnvironment(with(bound6, "new_dhcp6_name_servers", many))->dnsServers.size(), 32u);
}

TEST_F(DHCPHookTest, ADHCPv6ReplyIsPublishedBeforeItsAddressAndTakenAway)
{
    const std::string service = "State:/Network/Service/com.corvantis.Tamberlyn.tap0";
    // Hides the fixture's member of the same name; this handle has to see what the hook writes.
    auto store = platform::DynamicStore::create("test");
    // The reply stands when the address goes on: the application reads it once the address is there.
    std::vector<bool> replyAtAdd;
    auto recording = actions();
    auto add = recording.addAddress;
    // Asks only about the reply; that the IPv6 state comes later is not checked here.
    recording.addAddress = [&](const std::string& interface, const Bytes& address, unsigned length) {
        replyAtAdd.push_back(store->copyValue(service + "/DHCPv6").has_value());
        return add(interface, address, length);
    };
    EXPECT_EQ(runDHCPv6Hook("BOUND6", bound6, recording), 0);
    EXPECT_EQ(changes, (std::vector<std::string>{"add tap0 fd00:9::150/128"}));
    EXPECT_EQ(replyAtAdd, std::vector<bool>{true});
    EXPECT_TRUE(store->copyValue(service + "/IPv6"));

    // A renewal with another address takes the old one off.
    changes.clear();
    // As with IPv4, the address to take off is known only from the stored state.
    EXPECT_EQ(runDHCPv6Hook("RENEW6", with(bound6, "new_dhcp6_ia_na1_ia_addr1", "fd00:9::151"), actions()), 0);
    EXPECT_EQ(changes, (std::vector<std::string>{"delete tap0 fd00:9::150/128", "add tap0 fd00:9::151/128"}));

    changes.clear();
    // These reasons come with a complete lease and still must neither add nor delete an address.
    for (const char* reason : {"PREINIT", "CARRIER", "ROUTERADVERT", "STOPPED"}) EXPECT_EQ(runDHCPv6Hook(reason, bound6, actions()), 0);
    EXPECT_TRUE(changes.empty());
    // The interface is enough for a release, which must remove the reply as well as the state.
    EXPECT_EQ(runDHCPv6Hook("STOP6", {{"interface", "tap0"}}, actions()), 0);
    EXPECT_EQ(changes, (std::vector<std::string>{"delete tap0 fd00:9::151/128"}));
    EXPECT_FALSE(store->copyValue(service + "/DHCPv6"));
    EXPECT_FALSE(store->copyValue(service + "/IPv6"));

    // Not ours, or refused by the kernel: no IPv6 state.
    EXPECT_EQ(runDHCPv6Hook("BOUND6", with(bound6, "interface", "eth0"), actions()), 1);
    addFails = 22;
    // The release above emptied both keys, so a state found after this call could only come from
    // the refused lease.
    EXPECT_EQ(runDHCPv6Hook("BOUND6", bound6, actions()), 1);
    EXPECT_FALSE(store->copyValue(service + "/IPv6"));
}

// dhcpcd switches the kernel's link-local address off; the script gives it back at once.
TEST_F(DHCPHookTest, TheLinkLocalAddressModeIsPutBack)
{
    std::vector<std::string> modes;
    auto recording = actions();
    // The set from actions() leaves this function unassigned, so a test that expects mode changes
    // has to supply it.
    recording.setAddressGenerationMode = [&](const std::string& interface, const std::string& mode) {
        modes.push_back(interface + " " + mode);
        return 0;
    };
    const Environment preinit{{"interface", "tap0"}, {"TAMBERLYN_ADDR_GEN_MODE", "0"}};
    for (const char* reason : {"PREINIT", "CARRIER", "STOPPED", "NOCARRIER"}) EXPECT_EQ(runDHCPv6Hook(reason, preinit, recording), 0);
    // Four reasons but three entries: one of them leaves the mode alone. The entries do not say
    // which, as they hold only the interface and the mode.
    EXPECT_EQ(modes, (std::vector<std::string>{"tap0 0", "tap0 0", "tap0 0"}));
    // Only a VPN interface, only a mode the kernel knows.
    modes.clear();
    // The whole value has to be a known mode, so "1\n2" fails although it begins with one. Unlike
    // a lease for eth0, which reports 1, these are passed over and report success.
    for (const auto& environment : {with(preinit, "interface", "eth0"), with(preinit, "TAMBERLYN_ADDR_GEN_MODE", "1\n2"),
                                    with(preinit, "TAMBERLYN_ADDR_GEN_MODE", "7"), with(preinit, "TAMBERLYN_ADDR_GEN_MODE", std::nullopt)})
        EXPECT_EQ(runDHCPv6Hook("PREINIT", environment, recording), 0);
    EXPECT_TRUE(modes.empty());
    recording.setAddressGenerationMode = [](const std::string&, const std::string&) { return EACCES; };
    // A mode that cannot be set is reported through the hook's result, not swallowed.
    EXPECT_EQ(runDHCPv6Hook("PREINIT", preinit, recording), 1);
}

TEST_F(DHCPHookTest, RouterAdvertisementsAreSwitchedPerInterface)
{
    const auto configuration = root / "conf";
    // The interface's folder has to be there first, as the function does not create it.
    std::filesystem::create_directories(configuration / "tap0");
    // A missing file reads as an empty string, so the comparisons below fail for it too.
    auto read = [&](const char* name) {
        std::ifstream file(configuration / "tap0" / name);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    };
    ASSERT_TRUE(setRouterAdvertisements("tap0", true, configuration));
    EXPECT_EQ(read("accept_ra"), "2\n");
    EXPECT_EQ(read("autoconf"), "1\n");
    EXPECT_EQ(read("disable_ipv6"), "0\n");
    ASSERT_TRUE(setRouterAdvertisements("tap0", false, configuration));
    // Only accept_ra is checked after switching off; what happens to the other two files is left
    // open here.
    EXPECT_EQ(read("accept_ra"), "0\n");
    // Only a VPN interface's own folder, and only one that exists.
    EXPECT_FALSE(setRouterAdvertisements("eth0", true, configuration));
    // The name is used as part of a path, so one that leads out of the configuration folder must
    // be refused.
    EXPECT_FALSE(setRouterAdvertisements("../tap0", true, configuration));
    EXPECT_FALSE(setRouterAdvertisements("tap1", true, configuration));
    // A refusal must not leave a new folder behind.
    EXPECT_FALSE(std::filesystem::exists(configuration / "tap1"));
}

} // namespace
} // namespace tamberlyn::helper

/*
 * Exercises KRNetworkInterface without opening a device: class and address rules on a fresh
 * object, parsing of the interface tool's text, argument conversion, and the store keys that
 * follow from attaching, registering and removing. The Registration fixture replaces the system
 * tools with shell scripts and points TAMBERLYN_RUN_DIR at a temporary folder, so a test first
 * sets what the ifconfig script prints, then attaches, and then compares the recorded calls and
 * the written keys. The ServiceLinks test works on network preferences instead: it writes services
 * and sets, runs a removal and compares the sets that are left.
 */
#include "helper-networking/Interfaces/KRNetworkInterface.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "CorvantisCore/Core/ToolPaths.hpp"
#include "helper-networking/Buffer/KRLog.hpp"
#include "platform/sysconfig/DynamicStore.hpp"
#include "platform/sysconfig/NetworkPreferences.hpp"
#include "tests/support/StoreTestSupport.hpp"

using kr::KREtherAddress;
using kr::KRIPAddress;
using kr::KRIPNetwork;
using kr::KRNetworkInterface;
using platform::PropertyList;
namespace fs = std::filesystem;

namespace {

// Dereferences the result without a check, so both texts must be literals that parse.
KRIPNetwork network(const std::string& address, const std::string& mask) { return *KRIPNetwork::initWithAddress(address, mask); }
KRIPAddress ip(const std::string& text) { return *KRIPAddress::ipAddressWithAddress(text); }

// Collects the KR log for one scope.
class LogLines {
public:
    // The sink holds this, so the object must stay where it is for as long as the sink is
    // installed.
    LogLines()
    {
        previous_ = kr::setKRLogSink([this](const std::string& line) { lines.push_back(line); });
    }
    // Puts the earlier sink back, so collectors that overlap have to end in the reverse order of
    // their creation, as nested scopes do.
    ~LogLines() { kr::setKRLogSink(previous_); }
    // Compares whole lines, so a message that differs in one character or carries a suffix does
    // not count.
    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    std::vector<std::string> lines;

private:
    std::function<void(const std::string&)> previous_;
};

// Goes through the rules in order on one object after the class table: address families, the
// Ethernet address, the layer, the MTU and the closed descriptor. Later checks rely on the layer
// that the earlier ones leave behind.
TEST(KRNetworkInterface, ClassLayerAndConfigurationRules)
{
    struct Case {
        const char* name;
        std::int64_t klass, layer;
    };
    // The name "bridge" is unknown to the class: it falls back to class 0 and layer 3, the same
    // values as utun, and is the one row that must log the warning.
    for (const Case& c : {Case{"utun", 0, 3}, Case{"tun", 1, 3}, Case{"ppp", 3, 3}, Case{"tap", 2, 2}, Case{"vtap", 2, 2},
                          Case{"feth", 2, 2}, Case{"en", 2, 2}, Case{"bridge", 0, 3}}) {
        SCOPED_TRACE(c.name);
        // A collector per row keeps the warning of one name from satisfying the check for another.
        LogLines log;
        KRNetworkInterface interface;
        interface.setInterfaceClass(c.name);
        EXPECT_EQ(interface.bsdAdapterClass(), c.klass);
        EXPECT_EQ(interface.osiLayer(), c.layer);
        EXPECT_EQ(log.has("Unknown network interface class, defaulting to Utun"), std::string(c.name) == "bridge");
    }

    LogLines log;
    // No class is set here, and the object acts as a layer 3 interface from the start.
    KRNetworkInterface interface;
    // Layer 3 wants an IPv4 destination; layer 2 takes none.
    interface.addIPv4AddressAndMask(network("10.8.0.2", "255.255.255.0"));
    EXPECT_TRUE(interface.ipv4Addresses().empty());
    EXPECT_TRUE(log.has("Invalid IPv4 Address"));
    // A destination of the other IP version counts as invalid too, and so does a missing network
    // with a good destination; both leave the list empty.
    interface.addIPv4AddressAndMask(network("10.8.0.2", "255.255.255.0"), ip("fd00::1"));
    EXPECT_TRUE(interface.ipv4Addresses().empty());
    interface.addIPv4AddressAndMask(std::nullopt, ip("10.8.0.1"));
    EXPECT_TRUE(interface.ipv4Addresses().empty());
    // An IPv4 network handed to the IPv6 list is refused with that list's own message.
    interface.addIPv6AddressAndMask(network("10.8.0.2", "255.255.255.0"));
    EXPECT_TRUE(log.has("Invalid IPv6 Address"));
    // IPv6 needs no destination even on layer 3, unlike IPv4 above.
    interface.addIPv6AddressAndMask(KRIPNetwork::initWithAddress("fd00::2", 64));
    ASSERT_EQ(interface.ipv6Addresses().size(), 1u);
    EXPECT_FALSE(interface.ipv6Addresses()[0].destination);

    // The interface is still on layer 3, so the address is refused with a message and the getter
    // stays empty.
    interface.setEthernetAddress(KREtherAddress::etherAddressWithRandomLocalAddress());
    EXPECT_TRUE(log.has("Ethernet address count not be set: interface is not a TAP interface"));
    EXPECT_FALSE(interface.getEthernetAddress());

    // Setting the layer moves the class with it: layer 2 gives class 2, and going back to layer 3
    // gives class 0.
    interface.setOSILayer(2);
    EXPECT_EQ(interface.bsdAdapterClass(), 2);
    // The form without a destination that layer 3 refused above is taken now that the layer is 2.
    interface.addIPv4AddressAndMask(network("10.9.0.2", "255.255.255.0"));
    ASSERT_EQ(interface.ipv4Addresses().size(), 1u);
    EXPECT_FALSE(interface.ipv4Addresses()[0].destination);
    interface.setOSILayer(3);
    EXPECT_EQ(interface.bsdAdapterClass(), 0);

    // Emptied so that the comparison with the full list counts MTU messages and nothing earlier.
    log.lines.clear();
    // A value out of range is reported but still stored: 0 and 65537 each add one line, and mtu()
    // returns them unchanged.
    interface.setMTU(0);
    EXPECT_EQ(interface.mtu(), 0);
    EXPECT_EQ(log.lines, std::vector<std::string>{"Invalid MTU value"});
    interface.setMTU(65537);
    EXPECT_EQ(interface.mtu(), 65537);
    EXPECT_EQ(log.lines.size(), 2u);

    // Packets move only while the interface is open.
    auto buffer = kr::KRBuffer::make(64);
    // One byte goes in so the length can show that a failed call leaves the buffer alone: the
    // refused write does not drain it, and the refused read does not add its 14 leading bytes, so
    // it is still 1 afterwards.
    buffer->writeUInt8(0x45);
    EXPECT_EQ(interface.write(*buffer), -1);
    EXPECT_EQ(interface.readToBuffer(*buffer, 14), -1);
    EXPECT_EQ(interface.read(), nullptr);
    EXPECT_EQ(buffer->length(), 1);
    EXPECT_EQ(interface.getTraffic(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

// Eleven lines go in and six entries come out, in the order of the lines. The short Ethernet
// address, the inet line that ends before its mask, the options, the error message and the empty
// line give no entry and do not stop the parse.
TEST(KRNetworkInterface, ReadsTheInterfaceToolsOutput)
{
    const std::vector<std::string> lines = {
        "utun3: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1400",
        "\tether 02:00:5e:10:00:01",
        "\tinet 10.8.0.2 --> 10.8.0.1 netmask 0xffffff00",
        "\tinet 192.168.7.2 netmask 0xffff0000 broadcast 192.168.255.255",
        "\tinet6 fe80::1%utun3 prefixlen 64 scopeid 0x10",
        "\tinet6 fd00::2 prefixlen 120",
        "\tether 02:00:5e:10:00",               // not an address
        "\tinet 10.8.0.2 --> 10.8.0.1 netmask", // five words
        "\toptions=6463<RXCSUM,TXCSUM>",
        "ifconfig: interface utun9 does not exist",
        "",
    };
    const auto entries = KRNetworkInterface::parseIfconfigOutput(lines);
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[0].kind, "mtu");
    // The first line yields the MTU alone; the interface name and flags before it make no entry.
    EXPECT_EQ(entries[0].mtu, 1400);
    EXPECT_EQ(entries[1].kind, "ether");
    EXPECT_EQ(entries[1].ether->address(), "02:00:5e:10:00:01");
    EXPECT_EQ(entries[2].kind, "inet");
    EXPECT_EQ(entries[2].network->address(), "10.8.0.2");
    // The tool prints the mask in hexadecimal, and 0xffffff00 becomes 255.255.255.0.
    EXPECT_EQ(entries[2].network->mask(), "255.255.255.0");
    EXPECT_EQ(entries[2].destination->address(), "10.8.0.1");
    EXPECT_EQ(entries[3].network->address(), "192.168.7.2");
    EXPECT_EQ(entries[3].network->mask(), "255.255.0.0");
    // Without the arrow there is no destination; the broadcast address must not be taken for one.
    EXPECT_FALSE(entries[3].destination);
    EXPECT_EQ(entries[4].kind, "inet6");
    // The zone after the percent sign is cut off, so fe80::1%utun3 is held as fe80::1.
    EXPECT_EQ(entries[4].network->address(), "fe80::1");
    EXPECT_EQ(entries[4].network->prefix(), 64);
    EXPECT_EQ(entries[5].network->addressAndMask(), "fd00::2/120");
    EXPECT_TRUE(KRNetworkInterface::parseIfconfigOutput({"ifconfig: interface utun9 does not exist"}).empty());
}

TEST(KRNetworkInterface, ToolArgumentsConvertAndSkip)
{
    // Octets of one digit are accepted and come back with two, so 2:0:5e:10:0:1 is printed as
    // 02:00:5e:10:00:01 below.
    const auto ether = *KREtherAddress::etherAddressWithAddress(std::string("2:0:5e:10:0:1"));
    // Six arguments make five words, because the empty alternative is skipped, and the address
    // built from a network gives its address without the mask. With false as the second parameter
    // the Ethernet address drops out as well, which leaves four.
    const std::vector<KRNetworkInterface::Argument> arguments = {
        std::string("utun3"), KRIPAddress(network("10.8.0.2", "255.255.255.0")), std::monostate{}, std::int64_t{1400},
        ether, ip("fd00::1")};
    EXPECT_EQ(KRNetworkInterface::argumentWords(arguments, true),
              (std::vector<std::string>{"utun3", "10.8.0.2", "1400", "02:00:5e:10:00:01", "fd00::1"}));
    EXPECT_EQ(KRNetworkInterface::argumentWords(arguments, false),
              (std::vector<std::string>{"utun3", "10.8.0.2", "1400", "fd00::1"}));
}

// A temporary run folder for the store, tools that record their arguments, and the system's
// keys as the test gives them.
class Registration : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kr-interface-XXXXXX").string();
        // mkdtemp writes the chosen name into the pattern itself, which is why the pattern is a
        // string that can be changed.
        root_ = mkdtemp(pattern.data());
        // Kept as an optional, so that TearDown can tell a variable that was unset from one that
        // was empty.
        previousRun_ = std::getenv("TAMBERLYN_RUN_DIR") ? std::optional<std::string>(std::getenv("TAMBERLYN_RUN_DIR")) : std::nullopt;
        ::setenv("TAMBERLYN_RUN_DIR", (root_ / "run").c_str(), 1);
        // Each run appends one line with its arguments joined by spaces, then prints the output
        // file. The script ends with cat, so its exit status says nothing about whether the
        // interface exists.
        writeTool("ifconfig", "printf '%s\\n' \"$*\" >> " + (root_ / "ifconfig-calls").string() + "\ncat " + (root_ / "output").string());
        writeTool("route", "printf '%s\\n' \"$*\" >> " + (root_ / "route-calls").string());
        writeTool("resolvectl", "exit 0");
        corvantis::ToolPaths::set("/sbin/ifconfig", root_ / "ifconfig");
        corvantis::ToolPaths::set("/sbin/route", root_ / "route");
        corvantis::ToolPaths::set("/usr/bin/resolvectl", root_ / "resolvectl");
        // The source reads the member at the time of the call, so a test can change systemKeys
        // after SetUp.
        platform::DynamicStore::setSystemKeysSource([this] { return systemKeys; });
    }
    void TearDown() override
    {
        // The source holds a pointer to this fixture and has to go before the fixture does.
        platform::DynamicStore::setSystemKeysSource(nullptr);
        for (const char* tool : {"/sbin/ifconfig", "/sbin/route", "/usr/bin/resolvectl"}) corvantis::ToolPaths::set(tool, std::nullopt);
        if (previousRun_) ::setenv("TAMBERLYN_RUN_DIR", previousRun_->c_str(), 1);
        else ::unsetenv("TAMBERLYN_RUN_DIR");
        // With an error code, a folder that cannot be removed does not throw out of TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void writeTool(const std::string& name, const std::string& body)
    {
        // The temporary stream closes at the end of the statement, so the script is complete
        // before it is made executable.
        std::ofstream(root_ / name) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(root_ / name, fs::perms(0755));
    }
    // Replaces the whole text, which the script then prints on each run until the next call.
    void toolPrints(const std::string& text) { std::ofstream(root_ / "output") << text; }
    // One entry per run, in order, collected over the whole test. A tool that did not run has no
    // file, which reads as an empty list.
    std::vector<std::string> calls(const std::string& tool) const
    {
        std::ifstream in(root_ / (tool + "-calls"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The written keys, read back from the store's files.
    std::set<std::string> writtenKeys() const
    {
        auto store = platform::DynamicStore::create("reader");
        std::set<std::string> written;
        // The store lists the system's keys beside the stored ones, so those in systemKeys are
        // left out.
        for (const auto& key : store->copyKeyList(".*"))
            if (!systemKeys.count(key)) written.insert(key);
        return written;
    }
    // Opens a new session for each read, and an absent key gives a default PropertyList.
    PropertyList value(const std::string& key) const
    {
        return platform::DynamicStore::create("reader")->copyValue(key).value_or(PropertyList());
    }

    fs::path root_;
    std::optional<std::string> previousRun_;
    PropertyList::Dictionary systemKeys;
};

const char* kUtun3 = "utun3: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1500\n"
                     "\tinet 10.8.0.2 --> 10.8.0.1 netmask 0xffffff00\n";

TEST_F(Registration, AttachWithoutRegistrationReadsAndRunsOnlyTheQuery)
{
    // The output would describe a good interface, so the names below can fail for their form
    // alone.
    toolPrints(kUtun3);
    LogLines log;
    KRNetworkInterface interface;
    // The form wanted is lower-case letters and then a number: these lack the number, start with
    // one, have a capital, end in a letter, or are empty.
    for (const char* name : {"utun", "3utun", "Utun3", "utun3a", ""}) {
        interface.attachToExistingInterface(name, false);
        EXPECT_EQ(interface.getStatus(), 0) << name;
    }
    EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "Failed to attach to interface: interface name invalid"), 5);
    EXPECT_TRUE(calls("ifconfig").empty());

    interface.attachToExistingInterface("utun3", false);
    // An attached interface has status 3 and a refused one stays at 0.
    EXPECT_EQ(interface.getStatus(), 3);
    EXPECT_EQ(interface.getInterfaceName(), "utun3");
    EXPECT_EQ(interface.bsdAdapterClass(), 0);
    ASSERT_EQ(interface.ipv4Addresses().size(), 1u);
    EXPECT_EQ(interface.ipv4Addresses()[0].network.address(), "10.8.0.2");
    EXPECT_EQ(interface.ipv4Addresses()[0].network.mask(), "255.255.255.0");
    EXPECT_EQ(interface.ipv4Addresses()[0].destination->address(), "10.8.0.1");
    EXPECT_EQ(interface.ipv4Mode(), 1);
    EXPECT_EQ(interface.mtu(), 1500);
    // The query is the name alone; the recorded list shows that nothing else was asked of the
    // tool.
    EXPECT_EQ(calls("ifconfig"), std::vector<std::string>{"utun3"});
    EXPECT_TRUE(calls("route").empty());
    EXPECT_TRUE(writtenKeys().empty());

    // The script still exits with success here, so the missing interface has to be seen from the
    // printed text.
    toolPrints("ifconfig: interface utun4 does not exist\n");
    KRNetworkInterface missing;
    missing.attachToExistingInterface("utun4", false);
    EXPECT_TRUE(log.has("Failed to attach to interface: interface does not exist"));
    EXPECT_EQ(missing.getStatus(), 0);
}

TEST_F(Registration, KeysFollowModesAndLists)
{
    // What the system is made to publish for utun3; in manual mode the registration copies it into
    // the service's keys.
    const PropertyList::Dictionary utun3State{{"Addresses", PropertyList::Array{"10.8.0.2"}},
                                              {"SubnetMasks", PropertyList::Array{"255.255.255.0"}}};
    struct Case {
        const char* what;
        bool systemPublishesIPv4;
        std::int64_t ipv4Mode, ipv6Mode;
        std::vector<std::string> dns, searchDomains, wins;
        std::set<std::string> suffixes;  // after the service's Setup and State prefixes
        // The first search domain, or "tamberlyn." and the interface name where there is none.
        const char* domain;
    };
    // In these rows the DNS keys come with DNS servers, and the IPv4 keys need both mode 1 and an
    // IPv4 key published by the system. Mode 2 on layer 3 gives IPv6 keys but no IPv4 ones, and a
    // WINS server adds an SMB key under Setup with no State counterpart.
    const std::vector<Case> cases = {
        {"manual IPv4, DNS and a domain", true, 1, 0, {"10.8.0.1", "10.8.0.3"}, {"corp.example"}, {},
         {"Setup:", "Setup:/Interface", "Setup:/IPv4", "Setup:/DNS", "State:/IPv4", "State:/DNS"}, "corp.example"},
        {"nothing to resolve with", true, 1, 0, {}, {}, {},
         {"Setup:", "Setup:/Interface", "Setup:/IPv4", "State:/IPv4"}, "tamberlyn.utun3"},
        {"no published IPv4", false, 1, 0, {"10.8.0.1"}, {}, {},
         {"Setup:", "Setup:/Interface", "Setup:/DNS", "State:/DNS"}, "tamberlyn.utun3"},
        {"automatic modes on layer 3, WINS", true, 2, 2, {}, {}, {"10.8.0.9"},
         {"Setup:", "Setup:/Interface", "Setup:/IPv6", "Setup:/SMB", "State:/IPv6"}, "tamberlyn.utun3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        systemKeys.clear();
        if (c.systemPublishesIPv4) systemKeys["State:/Network/Interface/utun3/IPv4"] = utun3State;
        toolPrints(kUtun3);
        KRNetworkInterface interface;
        interface.attachToExistingInterface("utun3", false);
        // Attaching has already set mode 1 from the address it found, so the modes of the row have
        // to be set after it.
        interface.setIPv4Mode(c.ipv4Mode);
        interface.setIPv6Mode(c.ipv6Mode);
        for (const auto& s : c.dns) interface.addDNSServer(ip(s));
        for (const auto& s : c.searchDomains) interface.addSearchDomain(s);
        for (const auto& s : c.wins) interface.addWINSServer(ip(s));
        interface.registerWithDynamicStore();
        EXPECT_EQ(interface.serviceId(), "com.corvantis.Tamberlyn.utun3");
        EXPECT_EQ(interface.domain(), c.domain);

        std::set<std::string> expected;
        for (const auto& suffix : c.suffixes) {
            // Both prefixes have six characters, so the text splits there: "Setup:/IPv4" becomes
            // Setup:/Network/Service/com.corvantis.Tamberlyn.utun3/IPv4, and a bare "Setup:"
            // becomes the key of the service itself.
            const std::string kind = suffix.substr(0, 6);
            expected.insert(kind + "/Network/Service/com.corvantis.Tamberlyn.utun3" + suffix.substr(6));
        }
        EXPECT_EQ(writtenKeys(), expected);
        if (c.systemPublishesIPv4 && c.ipv4Mode == 1) {
            // The State copy has the interface name added, while the Setup copy equals the
            // published dictionary exactly.
            auto state = value("State:/Network/Service/com.corvantis.Tamberlyn.utun3/IPv4");
            ASSERT_NE(state.find("InterfaceName"), nullptr);
            EXPECT_EQ(*state.find("InterfaceName")->asString(), "utun3");
            EXPECT_EQ(*value("Setup:/Network/Service/com.corvantis.Tamberlyn.utun3/IPv4").asDictionary(), utun3State);
        }
        if (!c.dns.empty()) {
            auto dns = value("State:/Network/Service/com.corvantis.Tamberlyn.utun3/DNS");
            EXPECT_EQ(dns.find("ServerAddresses")->asArray()->size(), c.dns.size());
            EXPECT_EQ(*dns.find("DomainName")->asString(), c.domain);
        }
        // The interface-scoped default route goes (the shim refuses it: Linux has none).
        EXPECT_EQ(calls("route").back(), "-n delete 0.0.0.0 -netmask 0.0.0.0 -ifscope utun3");

        // The keys have to be gone before the next row, which compares the full set again.
        interface.removeInterface();
        EXPECT_TRUE(writtenKeys().empty());
        EXPECT_EQ(interface.getStatus(), 0);
    }
}

TEST_F(Registration, IdentifiersAreReusedAndPPPServicesKept)
{
    toolPrints(kUtun3);
    KRNetworkInterface interface;
    interface.attachToExistingInterface("utun3", false);
    interface.addSearchDomain("first.example");
    interface.registerWithDynamicStore();
    // The second registration must keep the service identifier, and a domain set by hand wins over
    // both search domains.
    interface.addSearchDomain("second.example");
    interface.setDomain("chosen.example");
    interface.registerWithDynamicStore();
    EXPECT_EQ(interface.serviceId(), "com.corvantis.Tamberlyn.utun3");
    EXPECT_EQ(interface.domain(), "chosen.example");
    EXPECT_EQ(*value("Setup:/Network/Service/com.corvantis.Tamberlyn.utun3/DNS").find("DomainName")->asString(),
              "chosen.example");

    // A key of the interface's own, as an opened interface's would be: withdrawal of an
    // attached interface leaves it.
    auto store = platform::DynamicStore::create("test");
    store->setValue("State:/Network/Interface/utun3/IPv4", PropertyList::Dictionary{{"Addresses", PropertyList::Array{"10.8.0.2"}}});
    interface.removeInterface();
    EXPECT_EQ(writtenKeys(), std::set<std::string>{"State:/Network/Interface/utun3/IPv4"});
    // Removal withdraws the keys, yet the object keeps its identifier.
    EXPECT_EQ(interface.serviceId(), "com.corvantis.Tamberlyn.utun3");

    // Two PPP services exist, and the one whose InterfaceName is ppp0 must lend its identifier,
    // not the one for ppp1.
    store->setValue("State:/Network/Service/1A2B-PPP/PPP", PropertyList::Dictionary{{"InterfaceName", "ppp0"}});
    store->setValue("State:/Network/Service/0000-OTHER/PPP", PropertyList::Dictionary{{"InterfaceName", "ppp1"}});
    toolPrints("ppp0: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1500\n"
               "\tinet 10.64.0.2 --> 10.64.0.1 netmask 0xff000000\n");
    KRNetworkInterface ppp;
    // Without the second argument attaching also registers, so the keys are there without a
    // further call.
    ppp.attachToExistingInterface("ppp0");
    EXPECT_EQ(ppp.bsdAdapterClass(), 3);
    EXPECT_EQ(ppp.serviceId(), "1A2B-PPP");
    EXPECT_TRUE(writtenKeys().count("Setup:/Network/Service/1A2B-PPP/Interface"));
    auto interfaceValue = value("Setup:/Network/Service/1A2B-PPP/Interface");
    EXPECT_EQ(*interfaceValue.find("DeviceName")->asString(), "ppp0");
    EXPECT_EQ(*interfaceValue.find("UserDefinedName")->asString(), "Tamberlyn Interface ppp0");
}

// Network preferences of the test's own: services and sets that link to them.
class ServiceLinks : public platform::testing::StoreFolders {
protected:
    using Dict = PropertyList::Dictionary;
    using Array = PropertyList::Array;
    static Dict service(const std::string& device) { return Dict{{"Interface", Dict{{"DeviceName", device}}}}; }
    static Dict set(Dict links, Array order)
    {
        // The same identifier can stand in two places, as a link under Service and in the
        // ServiceOrder list, and a removal has to clear both.
        return Dict{{"Network", Dict{{"Service", std::move(links)}, {"Global", Dict{{"IPv4", Dict{{"ServiceOrder", std::move(order)}}}}}}}};
    }
    static void write(const Dict& services, const Dict& sets)
    {
        auto preferences = platform::NetworkPreferences::create("fixture");
        preferences->setValue("NetworkServices", services);
        preferences->setValue("Sets", sets);
        // The commit makes the values visible to the other sessions that the code and
        // committedSets open.
        ASSERT_TRUE(preferences->commitChanges());
    }
    // Reads through a session of its own, so it sees what was committed and not a caller's pending
    // changes.
    static PropertyList committedSets() { return *platform::NetworkPreferences::create("check")->getValue("Sets"); }
};

TEST_F(ServiceLinks, ARemovedServiceLeavesEveryPlaceInTheServiceOrder)
{
    // V is listed twice in S1 and twice in S2; A stays where it was.
    const Dict twice{{"S1", set(Dict{{"A", Dict{}}, {"V", Dict{}}}, Array{"V", "A", "V"})}, {"S2", set(Dict{}, Array{"V", "V"})}};
    // The order of S2 ends as an empty array and is not dropped, and S1 keeps its link to A.
    const PropertyList without(Dict{{"S1", set(Dict{{"A", Dict{}}}, Array{"A"})}, {"S2", set(Dict{}, Array{})}});

    write(Dict{{"A", service("en0")}, {"V", service("en20")}}, twice);
    auto preferences = platform::NetworkPreferences::create("caller");
    // The result is read from the caller's own session, because nothing in this step commits it.
    KRNetworkInterface::manuallyRemoveServiceFromSets("V", *preferences);
    EXPECT_EQ(*preferences->getValue("Sets"), without) << "by identifier";

    // V has no service any more, but both sets still name it.
    write(Dict{{"A", service("en0")}}, twice);
    ::testing::internal::CaptureStdout();
    KRNetworkInterface::manuallyCleanupUnlinkedServicesInSets();
    // One line for V, although it stands four times in the two orders and once among the links.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Leftover invalid service link cleaned up: V\n");
    EXPECT_EQ(committedSets(), without) << "unlinked, in one run";

    // The first service of the device goes through the system's own removal; a second one of
    // the same device through the links.
    write(Dict{{"A", service("en0")}, {"U", service("en20")}, {"V", service("en20")}}, twice);
    KRNetworkInterface().removeUserEthernetServiceForBSDInterface(std::string("en20"));
    EXPECT_EQ(committedSets(), without) << "by device";
}

} // namespace

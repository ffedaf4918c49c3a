/*
 * Drives one Linux network interface: opens a TUN or TAP device or attaches to an existing one,
 * configures it through ifconfig, and moves packets between its descriptor and a KRBuffer.
 * Settings given while status_ is 0 are only stored. createInterface() opens the device, enters
 * status 2, replays the stored settings and ends in status 1, the one status in which write() and
 * the reads work. attachToExistingInterface() fills the same fields from parsed ifconfig output
 * and ends in status 3. bsdAdapterClass_ decides the framing: class 0 carries a 4-byte header
 * before the packet, the other classes do not.
 */
#include "helper-networking/Interfaces/KRNetworkInterface.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "CorvantisCore/Core/ToolPaths.hpp"
#include "CorvantisCore/IP/NetworkInterface.hpp"
#include "CorvantisCore/IP/NetworkInterfaceVirtualEthernet.hpp"
#include "helper-networking/Buffer/KRLog.hpp"
#include "helper-networking/Configuration/KRVPNConfiguration.hpp"
#include "helper-networking/Platform/KRPlatform.hpp"
#include "platform/net/Netlink.hpp"

namespace kr {

namespace {

// The packet-information header carries an EtherType where the BSD header has a family.
constexpr std::uint8_t kInfoIPv4[4] = {0, 0, 0x08, 0x00};
constexpr std::uint8_t kInfoIPv6[4] = {0, 0, 0x86, 0xDD};
// The 4 extra bytes leave room for the packet header in front of 65536 bytes, the largest MTU that
// setMTU() takes without logging.
constexpr std::int64_t kMaximumReadSize = 65536 + 4;

std::string toolPath(const char* tool) { return corvantis::ToolPaths::resolve(tool).string(); }

// A decimal number as the tool prints it: leading digits, capped; 0 when there are none.
std::int64_t leadingNumber(const std::string& text)
{
    std::int64_t value = 0;
    // The cap is applied after each digit, so the product stays near ten times the cap and a long
    // run of digits cannot overflow. "1500" gives 1500 and "12x" gives 12.
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = std::min<std::int64_t>(value * 10 + (c - '0'), 1'000'000'000);
    }
    return value;
}

// Takes lowercase letters followed by digits up to the end: "utun12" passes, while "utun", "12"
// and "enp3s0" fail. attachToExistingInterface() cuts the class name off at the first digit and
// relies on this shape.
bool isAttachableName(const std::string& name)
{
    std::size_t letters = 0;
    while (letters < name.size() && name[letters] >= 'a' && name[letters] <= 'z') ++letters;
    if (letters == 0 || letters == name.size()) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(letters), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// Returns the descriptor, -2 when the device node itself does not open, or -1 when this one name
// is too long or refused. openUtun() gives up on -2 but tries the next unit on -1.
int attachTun(const std::string& name, short flags)
{
    // The name must leave a byte for the terminating null, which comes from the zeroed request
    // because memcpy copies the characters alone.
    if (name.size() >= IFNAMSIZ) return -1;
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -2;
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(), name.size());
    // A unit that exists already is taken, whoever holds it.
    request.ifr_flags = static_cast<short>(flags | IFF_TUN_EXCL);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

KRNetworkInterface::KRNetworkInterface()
{
    // The counters come from the kernel's 64-bit link statistics, which need no halving.
    trafficInWorkaround_ = false;
    trafficOutWorkaround_ = false;
    corvantis::NetworkInterfaceVirtualEthernet::ethernetQueue();
}

KRNetworkInterface::~KRNetworkInterface() { close(); }

// Sets class and layer together, and only while status_ is 0, because the class fixes how packets
// are framed on an open device. An unknown name is not refused: it becomes class 0 at layer 3.
void KRNetworkInterface::setInterfaceClass(const std::string& name)
{
    if (status_ != 0) return;
    if (name == "utun") {
        bsdAdapterClass_ = 0;
        osiLayer_ = 3;
    } else if (name == "tun") {
        bsdAdapterClass_ = 1;
        osiLayer_ = 3;
    } else if (name == "ppp") {
        bsdAdapterClass_ = 3;
        osiLayer_ = 3;
    } else if (name == "tap" || name == "vtap" || name == "feth" || name == "en") {
        bsdAdapterClass_ = 2;
        osiLayer_ = 2;
    } else {
        krLog("Unknown network interface class, defaulting to Utun");
        bsdAdapterClass_ = 0;
        osiLayer_ = 3;
    }
}

void KRNetworkInterface::setOSILayer(std::int64_t layer)
{
    if (status_ != 0) return;
    osiLayer_ = layer;
    // Class and layer have to agree. Going to layer 3 turns classes 2 and 3 into 0 but keeps 1, so
    // a chosen tun survives; going to layer 2 ends in class 2 whatever it was before.
    if (layer == 3 && (bsdAdapterClass_ == 2 || bsdAdapterClass_ == 3)) bsdAdapterClass_ = 0;
    if (layer == 2 && bsdAdapterClass_ != 2) bsdAdapterClass_ = 2;
}

void KRNetworkInterface::addIPv4AddressAndMask(const std::optional<KRIPNetwork>& network)
{
    // Without a destination the entry passes at layer 2 alone; the check in the other overload
    // rejects it at layer 3.
    addIPv4AddressAndMask(network, std::nullopt);
}

void KRNetworkInterface::addIPv4AddressAndMask(const std::optional<KRIPNetwork>& network,
                                               const std::optional<KRIPAddress>& destination)
{
    const bool accepted = network && network->ipVersion() == 4 &&
                          (osiLayer_ == 2 || (osiLayer_ == 3 && destination && destination->ipVersion() == 4));
    if (!accepted) {
        krLog("Invalid IPv4 Address");
        return;
    }
    // An accepted entry is stored first, because createInterface() replays the list. In status 1
    // or 3 the device already exists, so the address is also applied at once.
    ipv4Addresses_.push_back({*network, destination});
    if (status_ == 1 || status_ == 3) applyIPv4(ipv4Addresses_.back());
}

void KRNetworkInterface::addIPv6AddressAndMask(const std::optional<KRIPNetwork>& network)
{
    // Unlike IPv4, an IPv6 network needs no destination at layer 3.
    if (!network || network->ipVersion() != 6 || (osiLayer_ != 2 && osiLayer_ != 3)) {
        krLog("Invalid IPv6 Address");
        return;
    }
    ipv6Addresses_.push_back({*network, std::nullopt});
    if (status_ == 1 || status_ == 3) applyIPv6(ipv6Addresses_.back());
}

void KRNetworkInterface::applyIPv4(const KRInterfaceAddress& entry)
{
    const KRIPAddress address = entry.network;
    const Argument mask = entry.network.mask() ? Argument(*entry.network.mask()) : Argument();
    // Layer 2 names the inet family and has no peer. Layer 3 is point-to-point, so the destination
    // follows directly after the interface's own address.
    if (osiLayer_ == 2) {
        ifconfig({bsdAdapter_.value_or(""), std::string("inet"), address, std::string("netmask"), mask, std::string("add")});
    } else {
        const Argument destination = entry.destination ? Argument(*entry.destination) : Argument();
        ifconfig({bsdAdapter_.value_or(""), address, destination, std::string("netmask"), mask, std::string("add")});
    }
}

void KRNetworkInterface::applyIPv6(const KRInterfaceAddress& entry)
{
    ifconfig({bsdAdapter_.value_or(""), std::string("inet6"), entry.network.addressAndMask().value_or("")});
}

void KRNetworkInterface::setMTU(std::int64_t value)
{
    if (value < 1 || value > 65536) krLog("Invalid MTU value");
    mtu_ = value;
    // The tool runs only in status 1; before that, createInterface() sends the stored value. mtu_
    // also sizes the reads, so it matters beyond the device setting.
    if (status_ == 1) ifconfig({bsdAdapter_.value_or(""), std::string("mtu"), value});
}

void KRNetworkInterface::setEthernetAddress(const KREtherAddress& address)
{
    if (osiLayer_ != 2) {
        krLog("Ethernet address count not be set: interface is not a TAP interface");
        return;
    }
    // setEtherAddress() records the address without touching the device. Before status 1 the
    // record is enough, since createInterface() passes it to the tool.
    setEtherAddress(address);
    if (status_ == 1) ifconfig({bsdAdapter_.value_or(""), std::string("ether"), address});
}

std::optional<KREtherAddress> KRNetworkInterface::getEthernetAddress() const
{
    std::lock_guard lock(etherMutex_);
    return etherAddress_;
}

void KRNetworkInterface::setEtherAddress(const std::optional<KREtherAddress>& address)
{
    std::lock_guard lock(etherMutex_);
    etherAddress_ = address;
}

void KRNetworkInterface::closeFileDescriptor()
{
    if (fileDescriptor_ >= 0) ::close(fileDescriptor_);
    // Resetting to -1 makes a repeated call do nothing, so a number the kernel has since reused is
    // not closed by mistake.
    fileDescriptor_ = -1;
}

// A negative index searches units 0 to 254 and takes the first that attaches; otherwise just the
// given unit is tried. Only bsdAdapter_ is set here, and the caller must store the returned
// descriptor.
std::int64_t KRNetworkInterface::openTunTap(std::int64_t index, const char* prefix, short kind)
{
    const std::int64_t first = index < 0 ? 0 : index;
    const std::int64_t last = index < 0 ? 254 : index;
    for (std::int64_t unit = first; unit <= last; ++unit) {
        const std::string name = prefix + std::to_string(unit);
        // With IFF_NO_PI the packet starts at byte 0, which is what write() and readToBuffer()
        // expect for classes 1 and 2.
        const int fd = attachTun(name, static_cast<short>(kind | IFF_NO_PI));
        if (fd < 0) {
            krLog("Could not open /dev/" + name);
            continue;
        }
        bsdAdapter_ = name;
        krLog("Opened " + name);
        return fd;
    }
    return -1;
}

std::int64_t KRNetworkInterface::openTun(std::int64_t index) { return openTunTap(index, "tun", IFF_TUN); }

std::int64_t KRNetworkInterface::openTap(std::int64_t index) { return openTunTap(index, "vtap", IFF_TAP); }

std::int64_t KRNetworkInterface::openUtun(std::int64_t index)
{
    // Units 0 to 9 are the system's own.
    const std::int64_t first = index < 0 ? 10 : index;
    const std::int64_t last = index < 0 ? 254 : index;
    for (std::int64_t unit = first; unit <= last; ++unit) {
        const std::string name = "utun" + std::to_string(unit);
        // IFF_NO_PI is left out on purpose of the class 0 framing: the kernel then expects and
        // delivers the 4-byte header that write() adds and readToBuffer() strips.
        const int fd = attachTun(name, IFF_TUN);
        // If the device node does not open, no other unit can succeed either, so the search ends
        // here.
        if (fd == -2) {
            krLog("Error: socket(SYSPROTO_CONTROL), utun support probably not available");
            return -1;
        }
        if (fd < 0) {
            krLog("connect(AF_SYS_CONTROL), Already in use or no admin rights");
            continue;
        }
        bsdAdapter_ = name;
        krLog("Opened " + name);
        return fd;
    }
    return -1;
}

bool KRNetworkInterface::setNonBlocking(int descriptor)
{
    const int flags = ::fcntl(descriptor, F_GETFL);
    return flags >= 0 && ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool KRNetworkInterface::doesInterfaceExist(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

std::int64_t KRNetworkInterface::write(KRBuffer& buffer) { return write(buffer, buffer.length()); }

// Sends one packet from the front of the buffer. Returns -1 when the status is not 1 or the write
// fails hard, 0 when nothing went and the packet stays in the buffer, and otherwise the packet
// bytes written, without the header.
std::int64_t KRNetworkInterface::write(KRBuffer& buffer, std::int64_t lengthToWrite)
{
    if (status_ != 1) return -1;
    const std::int64_t length = std::min(lengthToWrite, buffer.length());
    if (length <= 0) return 0;
    auto data = buffer.rawData();
    if (!data || static_cast<std::int64_t>(data->size()) < length) return 0;

    std::int64_t count = 0;
    ssize_t written = 0;
    if (bsdAdapterClass_ == 0) {
        // The top four bits of an IP packet hold its version: 0x60 gives 6 and selects the IPv6
        // header, 0x45 gives 4. Whatever is not 6 is labelled IPv4.
        const std::uint8_t* header = ((*data)[0] >> 4) == 6 ? kInfoIPv6 : kInfoIPv4;
        iovec parts[2] = {{const_cast<std::uint8_t*>(header), 4}, {data->data(), static_cast<std::size_t>(length)}};
        // A TUN device takes one write call as one packet, so header and packet must go together;
        // two calls would be read as two packets. The const_cast is needed because iovec has no
        // const pointer, and writev only reads from it.
        written = ::writev(fileDescriptor_, parts, 2);
        // Up to 4 bytes means that no packet byte went. A 1500-byte packet gives written 1504 and
        // count 1500; a failure gives -1 and falls through to the errno checks.
        if (written >= 0 && written <= 4) return 0;
        count = written - 4;
    } else {
        written = ::write(fileDescriptor_, data->data(), static_cast<std::size_t>(length));
        count = written;
    }
    if (written < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        // The kernel refused this packet, but the descriptor still works, so the caller gets 0 and
        // not the -1 of a hard error.
        if (errno == EINVAL) {
            krLog(std::string("Warning: Could not write to network interface: ") + std::strerror(errno));
            return 0;
        }
        krLog(std::string("Error: Could not write to network interface: ") + std::strerror(errno));
        return -1;
    }
    if (count <= 0) return 0;
    // A packet cannot be resumed: all of it leaves the buffer, but only what went is reported.
    if (count < length) {
        krLog("Packet written to " + bsdAdapter_.value_or("(null)") + " interface was destructively truncated (packet=" +
              std::to_string(length) + ",written=" + std::to_string(count));
    }
    buffer.removeData(length);
    return count;
}

std::shared_ptr<KRBuffer> KRNetworkInterface::read()
{
    if (status_ != 1) return nullptr;
    // The lower bound of 1 keeps the requested size positive. The result of the read is dropped,
    // so a caller sees an unchanged buffer when there was no packet and a null pointer only when
    // the status is not 1.
    auto buffer = KRBuffer::make(std::clamp<std::int64_t>(mtu_, 1, kMaximumReadSize));
    readToBuffer(*buffer);
    return buffer;
}

std::int64_t KRNetworkInterface::readToBuffer(KRBuffer& buffer) { return readToBuffer(buffer, 0); }

std::int64_t KRNetworkInterface::readToBuffer(KRBuffer& buffer, std::int32_t padding)
{
    if (status_ != 1) return -1;
    // Scratch space kept per thread: it grows to the largest size asked for and is reused, and
    // concurrent readers do not overwrite each other's packet.
    thread_local std::vector<std::uint8_t> packet;
    // A utun device puts its family header before a packet of up to the MTU, and a short read
    // would cut the packet's last bytes off.
    const std::int64_t header = bsdAdapterClass_ == 0 && mtu_ > 0 ? 4 : 0;
    // MTU 1500 in class 0 asks for 1504 bytes. The lower bound matters as well, since a negative
    // sum would turn into a huge unsigned size.
    const auto size = static_cast<std::size_t>(std::clamp<std::int64_t>(mtu_ + header, 0, kMaximumReadSize));
    if (packet.size() < size) packet.resize(size);
    const ssize_t n = ::read(fileDescriptor_, packet.data(), size);
    if (n == 0) return 0;
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        krLog(std::string("Could not read from network interface: ") + std::strerror(errno));
        return -1;
    }
    bool stored = true;
    // Padding is written only once a packet has arrived, so an empty read leaves the buffer as it
    // was. These zero bytes come before the packet and are not counted in the result.
    for (std::int32_t i = 0; i < padding && stored; ++i) stored = buffer.writeInt8(0);
    std::int64_t result = n;
    if (bsdAdapterClass_ == 0) {
        // At least one byte must follow the header. For 1504 bytes read, 1500 are stored and
        // returned.
        if (n >= 5) {
            stored = stored && buffer.writeRawData(packet.data() + 4, n - 4);
            result = n - 4;
        }
    } else {
        stored = stored && buffer.writeRawData(packet.data(), n);
    }
    if (!stored) krLog("Write to buffer failed");
    return result;
}

// Turns an argument into at most one word: {"utun10", "mtu", 1500} gives "utun10", "mtu", "1500".
// A null placeholder matches no branch and vanishes, as does an address that has no text form.
std::vector<std::string> KRNetworkInterface::argumentWords(const std::vector<Argument>& arguments, bool forInterfaceTool)
{
    std::vector<std::string> words;
    for (const auto& argument : arguments) {
        if (auto* text = std::get_if<std::string>(&argument)) {
            words.push_back(*text);
        } else if (auto* number = std::get_if<std::int64_t>(&argument)) {
            words.push_back(std::to_string(*number));
        } else if (auto* address = std::get_if<KRIPAddress>(&argument)) {
            if (auto text = address->address()) words.push_back(*text);
        } else if (auto* ether = std::get_if<KREtherAddress>(&argument)) {
            if (forInterfaceTool) words.push_back(ether->address());
        }
    }
    return words;
}

std::int64_t KRNetworkInterface::ifconfig(const std::vector<Argument>& arguments)
{
    return KRPlatform::runTask(toolPath("/sbin/ifconfig"), argumentWords(arguments, true));
}

std::int64_t KRNetworkInterface::route(const std::vector<Argument>& arguments)
{
    return KRPlatform::runTask(toolPath("/sbin/route"), argumentWords(arguments, false));
}

std::vector<KRIfconfigEntry> KRNetworkInterface::getIfconfigData(const std::string& name)
{
    std::optional<std::vector<std::string>> output;
    KRPlatform::runTask(toolPath("/sbin/ifconfig"), std::vector<std::string>{name}, &output, std::nullopt);
    // No output gives an empty list, which attachToExistingInterface() takes to mean that the
    // interface does not exist.
    if (!output) return {};
    return parseIfconfigOutput(*output);
}

std::vector<KRIfconfigEntry> KRNetworkInterface::parseIfconfigOutput(const std::vector<std::string>& lines)
{
    const auto tokenizer = KRVPNConfiguration::configuration();
    std::vector<KRIfconfigEntry> entries;
    for (const auto& line : lines) {
        auto parsed = tokenizer.parseLine(line);
        if (!parsed) continue;
        const auto& w = *parsed;
        KRIfconfigEntry entry;
        // Lines are recognised by word count and position. Both six-word IPv4 forms land here:
        // "inet ADDRESS --> PEER netmask MASK" has its mask at index 5, "inet ADDRESS netmask MASK
        // broadcast ADDRESS" at index 3.
        if (w.size() == 6 && w[0] == "inet") {
            entry.kind = "inet";
            if (w[2] == "-->") {
                entry.network = KRIPNetwork::initWithAddress(w[1], w[5]);
                entry.destination = KRIPAddress::ipAddressWithAddress(w[3]);
            } else {
                entry.network = KRIPNetwork::initWithAddress(w[1], w[3]);
            }
        } else if (w.size() >= 4 && w[0] == "inet6") {
            entry.kind = "inet6";
            // Drops a zone such as "%utun10" from a link-local address. Without a percent sign
            // find() gives npos and substr() keeps the whole word.
            const std::string address = w[1].substr(0, w[1].find('%'));
            // Three digits at most keep stoll from throwing on an oversized number; "64" gives 64,
            // and a word that is not such a number gives -1.
            const bool numeric = !w[3].empty() && w[3].size() <= 3 &&
                                 w[3].find_first_not_of("0123456789") == std::string::npos;
            entry.network = KRIPNetwork::initWithAddress(address, numeric ? std::stoll(w[3]) : -1);
        } else if (w.size() == 2 && w[0] == "ether") {
            entry.kind = "ether";
            entry.ether = KREtherAddress::etherAddressWithAddress(w[1]);
            if (!entry.ether) continue;
        } else if (w.size() == 4 && w[2] == "mtu") {
            // The interface's heading line: name, flags, "mtu" and the value, as in "mtu 1500".
            entry.kind = "mtu";
            entry.mtu = leadingNumber(w[3]);
        } else {
            continue;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::int64_t KRNetworkInterface::flushDNS()
{
    // Without systemd-resolved there is no cache daemon to tell.
    std::error_code ec;
    // The error_code overload does not throw; if the path cannot be examined, it counts as absent
    // and the result is 0.
    if (!std::filesystem::exists("/run/systemd/resolve/io.systemd.Resolve", ec)) return 0;
    return KRPlatform::runTask(toolPath("/usr/bin/resolvectl"), std::vector<std::string>{"flush-caches"});
}

std::pair<std::uint64_t, std::uint64_t> KRNetworkInterface::getTraffic() const
{
    if (!bsdAdapter_) return {0, 0};
    auto link = platform::linkByName(*bsdAdapter_);
    if (!link) return {0, 0};
    // The kernel's view sets the direction: what this process writes into a TUN device is received
    // by the system, so it counts as in.
    std::uint64_t in = link->rxBytes.value_or(0), out = link->txBytes.value_or(0);
    if (bsdAdapterClass_ == 0) {
        if (trafficInWorkaround_) in >>= 1;
        if (trafficOutWorkaround_) out >>= 1;
    }
    return {in, out};
}

std::array<std::uint64_t, 2> KRNetworkInterface::getTrafficAsArray() const
{
    auto [in, out] = getTraffic();
    return {in, out};
}

void KRNetworkInterface::createInterface()
{
    if (status_ != 0) return;
    if (osiLayer_ == 2) {
        fileDescriptor_ = static_cast<int>(openTap(-1));
    } else {
        // The class must be settled before packets flow. Left at -1, the reads and writes would
        // treat a utun as having no header.
        if (bsdAdapterClass_ == -1) bsdAdapterClass_ = 0;
        fileDescriptor_ = static_cast<int>(bsdAdapterClass_ == 1 ? openTun(-1) : openUtun(-1));
    }
    if (fileDescriptor_ < 0) {
        // status_ is still 0 on this path, so createInterface() can be called again.
        fileDescriptor_ = -1;
        krLog("Fatal error: interface could not be created");
        return;
    }
    krLog(bsdAdapter_.value_or("(null)") + " network interface opened");
    // Status 2 holds back packets while the device is being set up: write() and the reads return
    // at once until status 1.
    status_ = 2;
    const std::string name = bsdAdapter_.value_or("");
    if (osiLayer_ == 2) {
        if (auto ether = getEthernetAddress()) ifconfig({name, std::string("ether"), *ether});
    }
    for (const auto& entry : ipv4Addresses_) applyIPv4(entry);
    for (const auto& entry : ipv6Addresses_) applyIPv6(entry);
    ifconfig({name, std::string("mtu"), mtu_});
    ifconfig({name, std::string("up")});
    // With no address chosen, the one the kernel gave the device is read back and recorded, taking
    // the first "ether" entry.
    if (osiLayer_ == 2 && !getEthernetAddress()) {
        for (const auto& entry : getIfconfigData(name)) {
            if (entry.kind == "ether") {
                setEtherAddress(entry.ether);
                break;
            }
        }
    }
    registerWithDynamicStore();
    // The reads and writes report 0 for "nothing now" through EAGAIN, which needs a non-blocking
    // descriptor. A failure is logged and does not stop the set-up.
    if (!setNonBlocking(fileDescriptor_)) krLog("Failed to make interface non-blocking");
    status_ = 1;
}

void KRNetworkInterface::attachToExistingInterface(const std::string& name, bool andRegister)
{
    if (!isAttachableName(name)) {
        krLog("Failed to attach to interface: interface name invalid");
        return;
    }
    const auto entries = getIfconfigData(name);
    if (entries.empty()) {
        krLog("Failed to attach to interface: interface does not exist");
        return;
    }
    bsdAdapter_ = name;
    // "utun12" gives "utun". This has to come before the loop, because the address methods check
    // osiLayer_.
    setInterfaceClass(name.substr(0, name.find_first_of("0123456789")));
    // While the status is still 0, the methods called here record what the device already has
    // without running ifconfig on it again.
    for (const auto& entry : entries) {
        if (entry.kind == "ether") {
            setEtherAddress(entry.ether);
        } else if (entry.kind == "inet") {
            addIPv4AddressAndMask(entry.network, entry.destination);
            ipv4Mode_ = 1;
        } else if (entry.kind == "inet6") {
            addIPv6AddressAndMask(entry.network);
            ipv6Mode_ = 1;
        } else if (entry.kind == "mtu") {
            setMTU(entry.mtu);
        }
    }
    if (andRegister) registerWithDynamicStore();
    status_ = 3;
}

void KRNetworkInterface::removeInterface()
{
    // Deregistration comes before the close, because closing the descriptor of a TUN or TAP device
    // that is not persistent removes the device. Attaching opens no descriptor, so status 3 has
    // none to close and the device stays.
    if (status_ == 1 || status_ == 3) removeFromDynamicStore();
    if (status_ == 1) closeFileDescriptor();
    status_ = 0;
}

// The order matters for a feth pair: closing the descriptor first closes the interface's end of
// the socket pair, which tearDown() forgets without closing. closeFeth() then waits for the relay
// and deletes the devices.
void KRNetworkInterface::close()
{
    closeUserEthernet();
    closeFileDescriptor();
    closeFeth();
}

} // namespace kr

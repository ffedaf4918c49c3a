// The socket filter on a real tunnel: packets written on the helper's end of the pair reach a
// server behind openvpn and its answers come back there, never to the client's kernel, while
// the kernel's own traffic on the same device and address goes on.

#include "NamespaceHarness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>

namespace platform::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kServerAddress = "10.232.0.1";  // the server's end of the tunnel

// A socket made in the namespace at nsPath: it stays there whichever thread uses it.
int socketIn(const std::string& nsPath, int type) {
  // setns changes the namespace of the calling thread only, so a short-lived thread enters it and
  // the test's own thread stays where it was. The join makes fd ready to read, and it remains -1
  // when opening, entering or creating failed.
  int fd = -1;
  std::thread([&] {
    int ns = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0) fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (ns >= 0) close(ns);
  }).join();
  return fd;
}

sockaddr_in endpoint(const std::string& address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

// poll also returns 1 for an error or a hangup, so a true result means that the next call will not
// block, not that data is certain.
bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// The ones' complement sum of big-endian 16-bit words, with carries folded back in. For ff ff 00
// 02 the sum is 0x10001, which folds to 0x0002 and gives 0xfffd. The sum parameter lets ipPacket
// start from the pseudo header.
std::uint16_t checksum(const std::uint8_t* data, std::size_t length, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero, so 0x67 adds 0x6700.
  if (length % 2) sum += static_cast<std::uint32_t>(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Writes in network order, high byte first. The caller makes sure that at + 1 lies inside the
// buffer.
void put16(Bytes& b, std::size_t at, std::uint16_t value) {
  b[at] = static_cast<std::uint8_t>(value >> 8);
  b[at + 1] = static_cast<std::uint8_t>(value);
}

std::uint16_t get16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
std::uint32_t get32(const Bytes& b, std::size_t at) { return static_cast<std::uint32_t>(get16(b, at)) << 16 | get16(b, at + 2); }

// An IPv4 packet around a transport segment whose checksum field is at checksumAt.
Bytes ipPacket(std::uint8_t protocol, const std::string& source, const std::string& destination, Bytes segment,
               std::size_t checksumAt) {
  // The segment comes in with its checksum field zero. It is taken by value, so the checksum is
  // written into a copy and the caller's bytes stay as they were.
  Bytes b(20, 0);
  // Version 4 and a header of five 32-bit words, which is the 20 bytes allocated above.
  b[0] = 0x45;
  put16(b, 2, static_cast<std::uint16_t>(20 + segment.size()));
  // The don't-fragment flag, with a fragment offset of zero.
  put16(b, 6, 0x4000);
  b[8] = 64;
  b[9] = protocol;
  inet_pton(AF_INET, source.c_str(), &b[12]);
  inet_pton(AF_INET, destination.c_str(), &b[16]);
  // Has to follow the other header fields, and bytes 10 and 11 must still be zero while the sum is
  // taken.
  put16(b, 10, checksum(b.data(), 20));
  // The transport checksum also covers protocol, segment length and both addresses. For a UDP
  // segment carrying "ping" the start value is 17 + 12 = 29, and the loop adds the four address
  // words at bytes 12 to 19.
  std::uint32_t pseudo = protocol + static_cast<std::uint32_t>(segment.size());
  for (std::size_t i = 12; i < 20; i += 2) pseudo += get16(b, i);
  put16(segment, checksumAt, checksum(segment.data(), segment.size(), pseudo));
  b.insert(b.end(), segment.begin(), segment.end());
  return b;
}

Bytes udpPacket(const std::string& source, std::uint16_t sourcePort, std::uint16_t destinationPort, const std::string& data) {
  Bytes segment(8, 0);
  put16(segment, 0, sourcePort);
  put16(segment, 2, destinationPort);
  // The UDP length includes its own 8-byte header, so "ping" gives 12.
  put16(segment, 4, static_cast<std::uint16_t>(8 + data.size()));
  segment.insert(segment.end(), data.begin(), data.end());
  return ipPacket(IPPROTO_UDP, source, kServerAddress, segment, 6);
}

constexpr std::uint8_t kSyn = 0x02, kAck = 0x10;

Bytes tcpPacket(const std::string& source, std::uint16_t sourcePort, std::uint16_t destinationPort, std::uint32_t seq,
                std::uint32_t ack, std::uint8_t flags) {
  Bytes segment(20, 0);
  put16(segment, 0, sourcePort);
  put16(segment, 2, destinationPort);
  put16(segment, 4, static_cast<std::uint16_t>(seq >> 16));
  put16(segment, 6, static_cast<std::uint16_t>(seq));
  put16(segment, 8, static_cast<std::uint16_t>(ack >> 16));
  put16(segment, 10, static_cast<std::uint16_t>(ack));
  // A header length of five words in the high half: 20 bytes without options, so data would begin
  // right behind it.
  segment[12] = 0x50;
  segment[13] = flags;
  put16(segment, 14, 65535);
  return ipPacket(IPPROTO_TCP, source, kServerAddress, segment, 16);
}

// The first datagram on the filter that satisfies `wanted`, within the timeout.
std::optional<Bytes> receive(int fd, std::chrono::milliseconds timeout, const std::function<bool(const Bytes&)>& wanted) {
  // Datagrams that do not satisfy the predicate are read and dropped. A later call cannot see
  // them, so the calls must follow the order in which the answers are expected.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remainder is rounded down to whole milliseconds. Without the minimum it could be 0,
    // which makes poll spin, or negative, which makes poll wait without limit.
    if (!readable(fd, std::max(left, 1ms))) continue;
    Bytes b(65536);
    ssize_t n = recv(fd, b.data(), b.size(), MSG_DONTWAIT);
    if (n <= 0) continue;
    b.resize(static_cast<std::size_t>(n));
    // 28 bytes are an IPv4 header without options plus a UDP header, so a predicate may read the
    // protocol at 9 and the ports at 20 to 23 without a length check.
    if (b.size() >= 28 && wanted(b)) return b;
  }
  return std::nullopt;
}

std::string payload(const Bytes& packet) {
  // Both header lengths are counted in 32-bit words. 0x45 gives 20 bytes, and a TCP byte 12 of
  // 0x50 gives 20 more, so the data starts at 40; for other protocols 8 bytes are assumed, as for
  // UDP. A start beyond the end yields an empty string.
  std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  std::size_t start = header + (packet[9] == IPPROTO_TCP ? static_cast<std::size_t>(packet[header + 12] >> 4) * 4 : 8);
  return start <= packet.size() ? std::string(packet.begin() + static_cast<long>(start), packet.end()) : "";
}

std::string filterTables(const std::string& ns) {
  std::string out, found;
  // Keeps only the tables with the filter's prefix, one a line, so that "" means none is left and
  // a failure prints their names.
  runIn(ns, {"nft", "list", "tables"}, &out);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.find("tamberlyn_sf_") != std::string::npos) found += line + "\n";
  return found;
}

int packetSockets(const std::string& ns) {
  std::string out;
  runIn(ns, {"cat", "/proc/net/packet"}, &out);
  // When nothing could be read the result is -1, which does not pass for the expected 0.
  return static_cast<int>(std::count(out.begin(), out.end(), '\n')) - 1;  // less the heading
}

// A counter of /proc/net/snmp, e.g. ("Tcp", "OutRsts").
long snmpCounter(const std::string& ns, const std::string& group, const std::string& name) {
  // The file has two lines for a group, first the names and then the values in the same order. The
  // first match fills names, the second is read at the position where the name was found. A
  // missing group or name gives -1.
  std::string out;
  runIn(ns, {"cat", "/proc/net/snmp"}, &out);
  std::istringstream lines(out);
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(group + ":", 0) != 0) continue;
    std::istringstream words(line.substr(group.size() + 1));
    std::vector<std::string> row{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    if (names.empty()) {
      names = row;
      continue;
    }
    auto at = std::find(names.begin(), names.end(), name);
    if (at != names.end()) return std::stol(row[static_cast<std::size_t>(at - names.begin())]);
  }
  return -1;
}

std::string deviceAddress(const std::string& ns, const std::string& device) {
  std::string out;
  runIn(ns, {"ip", "-4", "-o", "addr", "show", "dev", device}, &out);
  std::istringstream words(out);
  for (std::string word; words >> word;) {
    if (word == "inet" && words >> word) return word.substr(0, word.find('/'));
  }
  return "";
}

std::string dump(FakeHelper& helper) {
  std::string text;
  for (const auto& line : helper.lines()) text += line + "\n";
  return text;
}

// Closes its descriptors when the test leaves its scope, also through a failed ASSERT. add()
// returns what it was given, so a failed call's -1 can be passed in and is skipped at the end. Do
// not copy it, as both copies would close the same numbers.
struct Fds {
  std::vector<int> fds;
  int add(int fd) {
    fds.push_back(fd);
    return fd;
  }
  ~Fds() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

// One connection serves the whole test, and its steps build on each other: a leftover table, a
// refused enable, a working filter with UDP and TCP beside the kernel's own traffic, a disable,
// and a second enable that is ended by the program's exit.
TEST(SocketFilterE2E, ChildFlowsCrossTheTunnelBesideTheKernelsOwnAndLeaveNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN devices";
  NamespaceHarness harness;
  ASSERT_TRUE(harness.ready()) << harness.failure();
  const std::string work = harness.directory() + "/client";
  const std::string client = harness.clientNamespacePath(), server = harness.serverNamespacePath();
  // What a killed run on the device the helper opens first would have left.
  std::string said;
  // Must exist before the helper opens the device. The table name contains the device name, which
  // is why the test insists on utun0 further down.
  ASSERT_EQ(runIn(client, {"nft", "add", "table", "inet", "tamberlyn_sf_utun0"}, &said), 0) << said;
  ASSERT_EQ(runIn(client, {"nft", "add", "set", "inet", "tamberlyn_sf_utun0", "flows",
                           "{ type ipv4_addr . inet_service . inet_service . inet_proto; }"}, &said), 0) << said;
  FakeHelper helper(client, work + "/manage.socket", FakeHelper::Mode::Normal);
  pid_t adapter = harness.startAdapter(work);
  helper.start();
  ASSERT_TRUE(helper.waitForLine(",CONNECTED,SUCCESS", 20s)) << harness.adapterOutput();
  const std::string device = helper.deviceName();
  ASSERT_EQ(device, "utun0");
  // The leftover table has to be gone by now, although no socket-filter command was sent yet.
  EXPECT_EQ(filterTables(client), "");
  // The handmade packets use the device's own address as their source, so only the ports tell them
  // from the kernel's traffic.
  const std::string local = deviceAddress(client, device);
  ASSERT_FALSE(local.empty());

  Fds fds;
  int udpServer = fds.add(socketIn(server, SOCK_DGRAM));
  int tcpServer = fds.add(socketIn(server, SOCK_STREAM));
  auto udpAddress = endpoint(kServerAddress, 7000), tcpAddress = endpoint(kServerAddress, 7001);
  ASSERT_EQ(bind(udpServer, reinterpret_cast<sockaddr*>(&udpAddress), sizeof udpAddress), 0);
  ASSERT_EQ(bind(tcpServer, reinterpret_cast<sockaddr*>(&tcpAddress), sizeof tcpAddress), 0);
  ASSERT_EQ(listen(tcpServer, 4), 0);

  // The helper's empty answer leaves nothing behind.
  helper.refuseSocketFilter(true);
  // The refusal comes before the first success, so that a table or packet socket found now can
  // only stem from the failed attempt.
  helper.send("socket-filter enable\n");
  EXPECT_TRUE(helper.waitForLine("ERROR: socket filter: the helper opened none", 5s)) << dump(helper);
  EXPECT_EQ(filterTables(client), "");
  EXPECT_EQ(packetSockets(client), 0);
  helper.refuseSocketFilter(false);

  helper.send("socket-filter enable\n");
  ASSERT_TRUE(helper.waitForLine("SUCCESS: socket-filter enabled", 5s)) << dump(helper) << harness.adapterOutput();
  EXPECT_TRUE(helper.sawLine(">OPENSF:" + device));
  const int filter = helper.socketFilter();
  ASSERT_GE(filter, 0);
  EXPECT_NE(filterTables(client).find("inet tamberlyn_sf_" + device), std::string::npos);
  // A second enable is turned down, and the first filter has to go on working, which the traffic
  // below depends on.
  helper.send("socket-filter enable\n");
  EXPECT_TRUE(helper.waitForLine("ERROR: socket filter: enabled already", 5s));
  // Taken before the first handmade packet. The client's kernel has no socket on ports 40001 and
  // 40002, so if it saw the answers it would send a TCP reset or an ICMP unreachable and these
  // counters would rise.
  const long resetsBefore = snmpCounter(client, "Tcp", "OutRsts");
  const long unreachableBefore = snmpCounter(client, "Icmp", "OutDestUnreachs");

  // UDP there and back.
  Bytes ping = udpPacket(local, 40001, 7000, "ping");
  ASSERT_EQ(send(filter, ping.data(), ping.size(), 0), static_cast<ssize_t>(ping.size()));
  ASSERT_TRUE(readable(udpServer, 3s)) << harness.adapterOutput();
  char text[64] = {};
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  ASSERT_EQ(recvfrom(udpServer, text, sizeof text, 0, reinterpret_cast<sockaddr*>(&from), &fromLength), 4);
  EXPECT_EQ(std::string(text, 4), "ping");
  // The source port must reach the server unchanged, since the reply is sent to the address and
  // port received here.
  EXPECT_EQ(ntohs(from.sin_port), 40001);
  ASSERT_EQ(sendto(udpServer, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), fromLength), 4);
  // Offset 22 is the destination port behind a 20-byte IP header.
  auto pong = receive(filter, 3s, [](const Bytes& b) { return b[9] == IPPROTO_UDP && get16(b, 22) == 40001; });
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(payload(*pong), "pong");

  // A TCP handshake and the server's first data.
  Bytes syn = tcpPacket(local, 40002, 7001, 1000, 0, kSyn);
  ASSERT_EQ(send(filter, syn.data(), syn.size(), 0), static_cast<ssize_t>(syn.size()));
  auto synAck = receive(filter, 3s, [](const Bytes& b) {
    // Byte 33 is the flags byte, 13 into the TCP header. Both bits must be set, while others are
    // ignored.
    return b[9] == IPPROTO_TCP && get16(b, 22) == 40002 && (b[33] & (kSyn | kAck)) == (kSyn | kAck);
  });
  ASSERT_TRUE(synAck.has_value()) << harness.adapterOutput();
  // Offset 28 holds the acknowledgement number. A SYN uses up one sequence number, so 1000 is
  // answered with 1001.
  EXPECT_EQ(get32(*synAck, 28), 1001u);
  // Offset 24 is the server's sequence number; its SYN also counts as one, hence the + 1.
  Bytes ack = tcpPacket(local, 40002, 7001, 1001, get32(*synAck, 24) + 1, kAck);
  ASSERT_EQ(send(filter, ack.data(), ack.size(), 0), static_cast<ssize_t>(ack.size()));
  ASSERT_TRUE(readable(tcpServer, 3s));
  int accepted = fds.add(accept4(tcpServer, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted, 0);
  ASSERT_EQ(write(accepted, "hello", 5), 5);
  // Segments without data, such as a bare acknowledgement, are passed over by asking for a
  // payload.
  auto hello = receive(filter, 3s, [](const Bytes& b) { return b[9] == IPPROTO_TCP && get16(b, 22) == 40002 && !payload(b).empty(); });
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(payload(*hello), "hello");

  // Meanwhile the kernel's own ping and TCP connection through the same device.
  EXPECT_EQ(runIn(client, {"ping", "-c", "1", "-W", "3", kServerAddress}, &said), 0) << said;
  int kernel = fds.add(socketIn(client, SOCK_STREAM));
  timeval limit{3, 0};
  // The limits keep a blocked connect or read from hanging the test; the send limit also bounds
  // connect on Linux.
  setsockopt(kernel, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(kernel, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ASSERT_EQ(connect(kernel, reinterpret_cast<sockaddr*>(&tcpAddress), sizeof tcpAddress), 0) << strerror(errno);
  // The child's connection was already accepted, so what is pending now is the kernel's.
  ASSERT_TRUE(readable(tcpServer, 3s));
  int kernelPeer = fds.add(accept4(tcpServer, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_EQ(write(kernelPeer, "k", 1), 1);
  ASSERT_EQ(read(kernel, text, 1), 1);
  EXPECT_EQ(text[0], 'k');

  // The client's kernel never answered the child's packets, and the server's side still stands.
  EXPECT_EQ(snmpCounter(client, "Tcp", "OutRsts"), resetsBefore);
  EXPECT_EQ(snmpCounter(client, "Icmp", "OutDestUnreachs"), unreachableBefore);
  int error = 0;
  socklen_t errorLength = sizeof error;
  // A reset from the client's side would be pending here as an error on the accepted connection.
  getsockopt(accepted, SOL_SOCKET, SO_ERROR, &error, &errorLength);
  EXPECT_EQ(error, 0) << strerror(error);

  helper.send("socket-filter disable\n");
  ASSERT_TRUE(helper.waitForLine("SUCCESS: socket-filter disabled", 5s)) << dump(helper);
  EXPECT_TRUE(helper.sawLine(">CLOSESF:" + device));
  // The helper must have given up its end too, not merely have been told to.
  EXPECT_EQ(helper.socketFilter(), -1);
  EXPECT_EQ(filterTables(client), "");
  EXPECT_EQ(packetSockets(client), 0);

  // Open once more: the program's end takes the filter with it.
  helper.send("socket-filter enable\n");
  // The same line was already recorded for the first enable, hence the extra argument 2.
  ASSERT_TRUE(helper.waitForLine("SUCCESS: socket-filter enabled", 5s, 2)) << dump(helper);
  EXPECT_NE(filterTables(client), "");
  helper.send("signal SIGTERM\n");
  int status = 0;
  // At most 300 rounds of 50 ms, so 15 seconds. The successful waitpid also reaps the adapter.
  for (int i = 0; i < 300 && waitpid(adapter, &status, WNOHANG) != adapter; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(processGone(adapter)) << harness.adapterOutput();
  // No disable was sent this time, so the table and the packet socket must have gone with the
  // adapter's shutdown.
  EXPECT_EQ(filterTables(client), "");
  EXPECT_EQ(packetSockets(client), 0);
}

}  // namespace
}  // namespace platform::testing

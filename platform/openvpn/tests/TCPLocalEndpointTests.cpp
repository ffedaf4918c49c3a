#include "platform/openvpn/TCPLocalEndpoint.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

// Two sockets to 10.231.0.1:1194 from 10.231.0.2:54321 (inode 12345) and :54322 (inode 99999),
// and a listening one.
constexpr const char* kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0200E70A:D431 0100E70A:04AA 01 00000000:00000000 00:00000000 00000000     0        0 12345 1 0 20 4 30 10 -1\n"
    "   1: 0200E70A:D432 0100E70A:04AA 01 00000000:00000000 00:00000000 00000000     0        0 99999 1 0 20 4 30 10 -1\n"
    "   2: 00000000:04AA 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 55555 1 0 20 4 30 10 -1\n";

// fd00::2 port 54321 to the IPv4-mapped ::ffff:10.231.0.1 port 1194, inode 777.
constexpr const char* kTable6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 000000FD000000000000000002000000:D431 0000000000000000FFFF00000100E70A:04AA 01 00000000:00000000 "
    "00:00000000 00000000     0        0 777 1 0 20 4 30 10 -1\n";

TEST(TCPLocalEndpoint, FindsOpenVPNsOwnEstablishedSocket) {
  struct Case {
    const char* name;
    const char* table;
    bool ipv6;
    std::string remote;
    int port;
    std::set<unsigned long> inodes;
    std::optional<std::string> expected;
  } cases[] = {
      {"owned", kTable, false, "10.231.0.1", 1194, {12345}, "10.231.0.2:54321"},
      {"the other owned one", kTable, false, "10.231.0.1", 1194, {99999, 4}, "10.231.0.2:54322"},
      {"not openvpn's", kTable, false, "10.231.0.1", 1194, {4}, std::nullopt},
      {"other port", kTable, false, "10.231.0.1", 443, {12345}, std::nullopt},
      {"listening only", kTable, false, "0.0.0.0", 0, {55555}, std::nullopt},
      {"mapped IPv4 over IPv6", kTable6, true, "10.231.0.1", 1194, {777}, "fd00::2:54321"},
      {"garbage", "heading\nnot a socket line\n", false, "10.231.0.1", 1194, {12345}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findTCPLocalEndpoint(c.table, c.ipv6, c.remote, c.port, c.inodes), c.expected) << c.name;
  }
}

TEST(TCPLocalEndpoint, OtherLogTextsGiveNoLine) {
  EXPECT_FALSE(tcpLocalAddressLine("UDPv4 link remote: [AF_INET]10.231.0.1:1194", 1));
  EXPECT_FALSE(tcpLocalAddressLine("TCP connection established with [AF_INET]10.231.0.1", 1));
}

}  // namespace
}  // namespace platform

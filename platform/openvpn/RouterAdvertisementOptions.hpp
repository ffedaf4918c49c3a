// The DNS a router advertisement carries on a TAP run's device. The kernel handles router
// advertisements itself but passes the options it does not use (RDNSS, DNSSL) to user space
// as RTM_NEWNDUSEROPT messages of the group RTNLGRP_ND_USEROPT, one option a message with the
// router's address beside it. The adapter turns them into its private log lines
// "tamberlyn_ipv6_ra_rdnss:", "tamberlyn_ipv6_ra_dnssl:" and "tamberlyn_ipv6_ra_router:".
//
//   auto watch = RouterAdvertisementWatch::open(if_nametoindex("tap0"));
//   poll(watch->fd()) ... for (const auto& line : watch->read()) log(line);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace platform {

struct RouterAdvertisementOptions {
  // Each RDNSS address whose lifetime is not 0, as text.
  std::vector<std::string> dnsServers;
  // Each DNSSL option's bytes after its 8-byte header (the names in wire form, zero padded).
  std::vector<std::vector<std::uint8_t>> searchLists;
  // The address each advertisement came from.
  std::vector<std::string> routers;
};

// The options in a buffer of netlink messages (as one receive gave them) that belong to router
// advertisements (ICMPv6 type 134) on interface `ifindex`. Messages of another kind, family or
// interface, options of other types, options too short for their kind or longer than what is
// left, and DNS options with a lifetime of 0 are skipped; nothing is read past `length`.
RouterAdvertisementOptions readRouterAdvertisementOptions(const std::uint8_t* bytes, std::size_t length, int ifindex);

// The adapter's log lines for what the options say: one per server, search list and router.
std::vector<std::string> routerAdvertisementLogLines(const RouterAdvertisementOptions& options);

// A netlink socket on the group of one interface's advertisements; each value once.
class RouterAdvertisementWatch {
 public:
  // Nothing when the socket cannot be made.
  static std::unique_ptr<RouterAdvertisementWatch> open(int ifindex);
  ~RouterAdvertisementWatch();
  RouterAdvertisementWatch(const RouterAdvertisementWatch&) = delete;
  RouterAdvertisementWatch& operator=(const RouterAdvertisementWatch&) = delete;

  int fd() const { return fd_; }
  // Reads what is waiting; the log lines not given before in this run.
  std::vector<std::string> read();

 private:
  RouterAdvertisementWatch(int fd, int ifindex) : fd_(fd), ifindex_(ifindex) {}

  int fd_ = -1;
  int ifindex_ = 0;
  std::set<std::string> given_;
};

}  // namespace platform

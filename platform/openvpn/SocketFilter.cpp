#include "platform/openvpn/SocketFilter.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace platform {

namespace {

constexpr const char* kSetName = "flows";
constexpr const char* kChainName = "prerouting";
constexpr std::uint32_t kSetId = 1;
constexpr int kBurst = 64;  // packets handled per wake-up, so neither direction starves the other
// A key: remote address . remote port . local port . protocol, each in a 32-bit register.
constexpr std::uint32_t kKeyLength = 16;

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// nftables' data type numbers, for `nft list` to show the set's key.
constexpr std::uint32_t kTypeIPv4Address = 7, kTypeProtocol = 12, kTypeService = 13, kTypeBits = 6;
constexpr std::uint32_t kKeyType =
    (((kTypeIPv4Address << kTypeBits | kTypeService) << kTypeBits | kTypeService) << kTypeBits) | kTypeProtocol;

std::array<std::uint8_t, kKeyLength> keyOf(const SocketFilterFlow& flow) {
  std::array<std::uint8_t, kKeyLength> key{};
  std::memcpy(key.data(), &flow.remoteAddress, 4);
  const std::uint16_t remotePort = htons(flow.remotePort), localPort = htons(flow.localPort);
  std::memcpy(key.data() + 4, &remotePort, 2);
  std::memcpy(key.data() + 8, &localPort, 2);
  key[12] = flow.protocol;
  return key;
}

class Batch {
 public:
  explicit Batch(std::uint32_t& sequence) : sequence_(sequence) {
    nftnl_batch_begin(current(), sequence_++);
    mnl_nlmsg_batch_next(batch_);
  }
  ~Batch() { mnl_nlmsg_batch_stop(batch_); }

  char* current() { return static_cast<char*>(mnl_nlmsg_batch_current(batch_)); }
  nlmsghdr* header(std::uint16_t type, std::uint16_t flags) {
    first_ = first_ ? first_ : sequence_;
    ++messages_;
    return nftnl_nlmsg_build_hdr(current(), type, NFPROTO_INET, flags | NLM_F_ACK, sequence_++);
  }
  void next() { mnl_nlmsg_batch_next(batch_); }

  // Sends the batch and waits for every acknowledgement; the first error wins.
  bool send(mnl_socket* socket, std::string& error) {
    nftnl_batch_end(current(), sequence_++);
    next();
    if (mnl_socket_sendto(socket, mnl_nlmsg_batch_head(batch_), mnl_nlmsg_batch_size(batch_)) < 0) {
      error = std::string("netlink send: ") + std::strerror(errno);
      return false;
    }
    const std::uint32_t last = first_ + messages_;
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    for (std::uint32_t pending = messages_; pending > 0;) {
      ssize_t n = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = std::string("netlink receive: ") + std::strerror(errno);
        return false;
      }
      int remaining = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); mnl_nlmsg_ok(h, remaining);
           h = mnl_nlmsg_next(h, &remaining)) {
        // Answers to an earlier batch that gave up on its acknowledgements are not ours.
        if (h->nlmsg_type != NLMSG_ERROR || h->nlmsg_seq < first_ || h->nlmsg_seq >= last) continue;
        const auto* reply = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(h));
        if (reply->error != 0) {
          error = std::strerror(-reply->error);
          return false;
        }
        --pending;
      }
    }
    return true;
  }

 private:
  std::uint32_t& sequence_;
  std::vector<char> buffer_ = std::vector<char>(MNL_SOCKET_BUFFER_SIZE * 2);
  mnl_nlmsg_batch* batch_ = mnl_nlmsg_batch_start(buffer_.data(), buffer_.size());
  std::uint32_t first_ = 0;
  std::uint32_t messages_ = 0;
};

void putTable(Batch& batch, const std::string& name, std::uint16_t type, std::uint16_t flags) {
  auto* table = nftnl_table_alloc();
  nftnl_table_set_str(table, NFTNL_TABLE_NAME, name.c_str());
  nftnl_table_nlmsg_build_payload(batch.header(type, flags), table);
  nftnl_table_free(table);
  batch.next();
}

nftnl_set* makeSet(const std::string& table) {
  auto* set = nftnl_set_alloc();
  nftnl_set_set_str(set, NFTNL_SET_TABLE, table.c_str());
  nftnl_set_set_str(set, NFTNL_SET_NAME, kSetName);
  nftnl_set_set_u32(set, NFTNL_SET_FAMILY, NFPROTO_INET);
  return set;
}

void putSet(Batch& batch, const std::string& table) {
  auto* set = makeSet(table);
  nftnl_set_set_u32(set, NFTNL_SET_KEY_TYPE, kKeyType);
  nftnl_set_set_u32(set, NFTNL_SET_KEY_LEN, kKeyLength);
  nftnl_set_set_u32(set, NFTNL_SET_ID, kSetId);
  nftnl_set_nlmsg_build_payload(batch.header(NFT_MSG_NEWSET, NLM_F_CREATE), set);
  nftnl_set_free(set);
  batch.next();
}

void putChain(Batch& batch, const std::string& table) {
  auto* chain = nftnl_chain_alloc();
  nftnl_chain_set_str(chain, NFTNL_CHAIN_TABLE, table.c_str());
  nftnl_chain_set_str(chain, NFTNL_CHAIN_NAME, kChainName);
  nftnl_chain_set_str(chain, NFTNL_CHAIN_TYPE, "filter");
  nftnl_chain_set_u32(chain, NFTNL_CHAIN_HOOKNUM, NF_INET_PRE_ROUTING);
  nftnl_chain_set_s32(chain, NFTNL_CHAIN_PRIO, -300);  // raw: before conntrack sees the packet
  nftnl_chain_set_u32(chain, NFTNL_CHAIN_POLICY, NF_ACCEPT);
  nftnl_chain_nlmsg_build_payload(batch.header(NFT_MSG_NEWCHAIN, NLM_F_CREATE), chain);
  nftnl_chain_free(chain);
  batch.next();
}

nftnl_expr* meta(std::uint32_t key, std::uint32_t reg) {
  auto* e = nftnl_expr_alloc("meta");
  nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
  nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, reg);
  return e;
}

nftnl_expr* equals(const void* data, std::uint32_t length) {
  auto* e = nftnl_expr_alloc("cmp");
  nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, NFT_CMP_EQ);
  nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, data, length);
  return e;
}

nftnl_expr* payload(std::uint32_t base, std::uint32_t offset, std::uint32_t length, std::uint32_t reg) {
  auto* e = nftnl_expr_alloc("payload");
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, base);
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, length);
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_DREG, reg);
  return e;
}

// iifname <device> meta nfproto ipv4 ip saddr . th sport . th dport . meta l4proto @flows drop
void putRule(Batch& batch, const std::string& table, const std::string& device) {
  auto* rule = nftnl_rule_alloc();
  nftnl_rule_set_str(rule, NFTNL_RULE_TABLE, table.c_str());
  nftnl_rule_set_str(rule, NFTNL_RULE_CHAIN, kChainName);
  nftnl_rule_set_u32(rule, NFTNL_RULE_FAMILY, NFPROTO_INET);
  char name[IFNAMSIZ] = {};
  std::memcpy(name, device.data(), std::min(device.size(), sizeof name - 1));
  nftnl_rule_add_expr(rule, meta(NFT_META_IIFNAME, NFT_REG_1));
  nftnl_rule_add_expr(rule, equals(name, sizeof name));
  const std::uint8_t ipv4 = NFPROTO_IPV4;
  nftnl_rule_add_expr(rule, meta(NFT_META_NFPROTO, NFT_REG_1));
  nftnl_rule_add_expr(rule, equals(&ipv4, sizeof ipv4));
  nftnl_rule_add_expr(rule, payload(NFT_PAYLOAD_NETWORK_HEADER, 12, 4, NFT_REG32_00));
  nftnl_rule_add_expr(rule, payload(NFT_PAYLOAD_TRANSPORT_HEADER, 0, 2, NFT_REG32_01));
  nftnl_rule_add_expr(rule, payload(NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2, NFT_REG32_02));
  nftnl_rule_add_expr(rule, meta(NFT_META_L4PROTO, NFT_REG32_03));
  auto* lookup = nftnl_expr_alloc("lookup");
  nftnl_expr_set_u32(lookup, NFTNL_EXPR_LOOKUP_SREG, NFT_REG32_00);
  nftnl_expr_set_str(lookup, NFTNL_EXPR_LOOKUP_SET, kSetName);
  nftnl_expr_set_u32(lookup, NFTNL_EXPR_LOOKUP_SET_ID, kSetId);
  nftnl_rule_add_expr(rule, lookup);
  auto* verdict = nftnl_expr_alloc("immediate");
  nftnl_expr_set_u32(verdict, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
  nftnl_expr_set_u32(verdict, NFTNL_EXPR_IMM_VERDICT, NF_DROP);
  nftnl_rule_add_expr(rule, verdict);
  nftnl_rule_nlmsg_build_payload(batch.header(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND), rule);
  nftnl_rule_free(rule);
  batch.next();
}

mnl_socket* openNetlink(std::string& error) {
  mnl_socket* socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (!socket || mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
    error = std::string("netlink: ") + std::strerror(errno);
    if (socket) mnl_socket_close(socket);
    return nullptr;
  }
  // A kernel that keeps an acknowledgement back must not hold the adapter for good.
  timeval limit{2, 0};
  setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return socket;
}

// Adding a table that is there is no error, so adding and deleting it removes it either way.
bool removeTable(mnl_socket* socket, std::uint32_t& sequence, const std::string& table, std::string& error) {
  Batch batch(sequence);
  putTable(batch, table, NFT_MSG_NEWTABLE, NLM_F_CREATE);
  putTable(batch, table, NFT_MSG_DELTABLE, 0);
  return batch.send(socket, error);
}

bool deviceAddress(const std::string& device, std::uint32_t& address, std::size_t& mtu, std::string& error) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  ifreq request{};
  std::memcpy(request.ifr_name, device.data(), device.size());
  bool ok = ioctl(fd, SIOCGIFADDR, &request) == 0;
  if (ok) {
    sockaddr_in in{};
    std::memcpy(&in, &request.ifr_addr, sizeof in);
    address = in.sin_addr.s_addr;
    ok = ioctl(fd, SIOCGIFMTU, &request) == 0 && request.ifr_mtu > 0;
    mtu = ok ? static_cast<std::size_t>(request.ifr_mtu) : 0;
  }
  if (!ok) error = "the device " + device + " has no IPv4 address";
  close(fd);
  return ok;
}

// Lets through the packets of the child's flows only, so that the kernel's own traffic is
// never copied to the adapter. Past the most flows a program can hold, every TCP or UDP
// packet for the address comes, and the adapter sorts them out itself.
bool attachFlowFilter(int fd, std::uint32_t address, const std::map<SocketFilterFlow, int>& flows) {
  const auto ret = [](std::uint32_t k) { return sock_filter BPF_STMT(BPF_RET | BPF_K, k); };
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xf0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x40, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 16),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(address), 0, 3),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 1, 0),  // a later fragment has no ports
      BPF_STMT(BPF_JMP | BPF_JA, 1),
      ret(0),
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),  // X: the IP header's length
  };
  constexpr std::size_t kPerFlow = 9;
  if (code.size() + flows.size() * kPerFlow + 1 > BPF_MAXINSNS) {
    code.push_back(BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 1, 0));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 1));
    code.push_back(ret(0xffff));
  } else {
    for (const auto& [flow, reservation] : flows) {
      code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 12));
      code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(flow.remoteAddress), 0, 7));
      code.push_back(BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9));
      code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, flow.protocol, 0, 5));
      code.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_IND, 0));
      code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, flow.remotePort, 0, 3));
      code.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2));
      code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, flow.localPort, 0, 1));
      code.push_back(ret(0xffff));
    }
  }
  code.push_back(ret(0));
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

}  // namespace

std::unique_ptr<SocketFilter> SocketFilter::open(const std::string& device, std::string& error) {
  std::unique_ptr<SocketFilter> filter(new SocketFilter());
  filter->device_ = device;
  filter->sequence_ = static_cast<std::uint32_t>(std::time(nullptr));
  filter->ifindex_ = device.size() < IFNAMSIZ ? static_cast<int>(if_nametoindex(device.c_str())) : 0;
  if (filter->ifindex_ == 0) {
    error = "no device " + device;
    return nullptr;
  }
  if (!deviceAddress(device, filter->localAddress_, filter->mtu_, error)) return nullptr;

  filter->netlink_ = openNetlink(error);
  if (!filter->netlink_) return nullptr;
  const std::string table = tableName(device);
  {
    Batch batch(filter->sequence_);
    putTable(batch, table, NFT_MSG_NEWTABLE, NLM_F_CREATE);
    putTable(batch, table, NFT_MSG_DELTABLE, 0);  // what an earlier run left
    putTable(batch, table, NFT_MSG_NEWTABLE, NLM_F_CREATE | NLM_F_EXCL);
    putSet(batch, table);
    putChain(batch, table);
    putRule(batch, table, device);
    if (!batch.send(filter->netlink_, error)) {
      error = "nftables table " + table + ": " + error;
      return nullptr;
    }
  }

  // Bound only once the filter is on, so that nothing else is ever queued on the socket.
  filter->packetFd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1, buffer = 1 << 20;
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_IP);
  address.sll_ifindex = filter->ifindex_;
  if (filter->packetFd_ < 0 || !attachFlowFilter(filter->packetFd_, filter->localAddress_, {}) ||
      setsockopt(filter->packetFd_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0 ||
      bind(filter->packetFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = std::string("packet socket on ") + device + ": " + std::strerror(errno);
    return nullptr;
  }
  setsockopt(filter->packetFd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  return filter;
}

void SocketFilter::removeLeftover(const std::string& device) {
  std::string error;
  mnl_socket* socket = openNetlink(error);
  if (!socket) return;
  std::uint32_t sequence = static_cast<std::uint32_t>(std::time(nullptr));
  // Looked for first: a run without a filter leaves nftables as it found it.
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  auto* table = nftnl_table_alloc();
  nftnl_table_set_str(table, NFTNL_TABLE_NAME, tableName(device).c_str());
  auto* header = nftnl_nlmsg_build_hdr(buffer.data(), NFT_MSG_GETTABLE, NFPROTO_INET, NLM_F_ACK, sequence++);
  nftnl_table_nlmsg_build_payload(header, table);
  nftnl_table_free(table);
  bool present = false;
  if (mnl_socket_sendto(socket, header, header->nlmsg_len) >= 0) {
    ssize_t n = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
    auto* reply = reinterpret_cast<nlmsghdr*>(buffer.data());
    present = n > 0 && reply->nlmsg_type != NLMSG_ERROR;
  }
  if (present) removeTable(socket, sequence, tableName(device), error);
  mnl_socket_close(socket);
}

SocketFilter::~SocketFilter() {
  closeFd(packetFd_);
  closeFd(childFd_);
  for (auto& [flow, fd] : flows_) close(fd);
  if (netlink_) {
    std::string error;
    Batch batch(sequence_);
    auto* set = makeSet(tableName(device_));
    nftnl_set_elems_nlmsg_build_payload(batch.header(NFT_MSG_DELSETELEM, 0), set);  // no elements: all
    nftnl_set_free(set);
    batch.next();
    putTable(batch, tableName(device_), NFT_MSG_DELTABLE, 0);
    if (!batch.send(netlink_, error)) removeTable(netlink_, sequence_, tableName(device_), error);
    mnl_socket_close(netlink_);
  }
}

void SocketFilter::attach(int childFd) {
  closeFd(childFd_);
  childFd_ = childFd;
}

bool SocketFilter::changeElement(std::uint16_t type, const SocketFilterFlow& flow) {
  Batch batch(sequence_);
  auto* set = makeSet(tableName(device_));
  auto* element = nftnl_set_elem_alloc();
  const auto key = keyOf(flow);
  nftnl_set_elem_set(element, NFTNL_SET_ELEM_KEY, key.data(), key.size());
  nftnl_set_elem_add(set, element);
  nftnl_set_elems_nlmsg_build_payload(batch.header(type, type == NFT_MSG_NEWSETELEM ? NLM_F_CREATE : 0), set);
  nftnl_set_free(set);
  batch.next();
  std::string error;
  return batch.send(netlink_, error);
}

bool SocketFilter::addFlow(const SocketFilterFlow& flow) {
  // The kernel must not use the child's port for a connection of its own to the same peer.
  int reservation = socket(AF_INET, (flow.protocol == IPPROTO_TCP ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = localAddress_;
  local.sin_port = htons(flow.localPort);
  if (reservation < 0 || bind(reservation, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      !changeElement(NFT_MSG_NEWSETELEM, flow)) {
    closeFd(reservation);
    return false;
  }
  flows_.emplace(flow, reservation);
  if (!attachFlowFilter(packetFd_, localAddress_, flows_)) {
    // Its answers would not come: the flow leaves the set again and its packet is not sent.
    changeElement(NFT_MSG_DELSETELEM, flow);
    close(reservation);
    flows_.erase(flow);
    return false;
  }
  return true;
}

void SocketFilter::readChild() {
  for (int i = 0; i < kBurst && childFd_ >= 0; ++i) {
    ssize_t n = recv(childFd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) {
      closeFd(childFd_);  // the table stays until the helper gives the filter back
      return;
    }
    auto [verdict, flow] = classifyChildDatagram(buffer_.data(), static_cast<std::size_t>(n), localAddress_, mtu_);
    if (verdict != ChildDatagram::Send) continue;
    if (!flows_.count(flow) && !addFlow(flow)) continue;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_IP);
    address.sll_ifindex = ifindex_;
    // A full device queue loses the packet, as the tunnel would; the child's stack sends again.
    sendto(packetFd_, buffer_.data(), static_cast<std::size_t>(n), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
           sizeof address);
  }
}

void SocketFilter::readDevice() {
  for (int i = 0; i < kBurst && packetFd_ >= 0; ++i) {
    ssize_t n = recv(packetFd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    auto flow = tunnelPacketFlow(buffer_.data(), static_cast<std::size_t>(n), localAddress_);
    // The kernel's own packets to the address are copies here: the kernel has them too.
    if (!flow || !flows_.count(*flow) || childFd_ < 0) continue;
    send(childFd_, buffer_.data(), static_cast<std::size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
}

}  // namespace platform

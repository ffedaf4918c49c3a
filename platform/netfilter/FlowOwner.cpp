#include "platform/netfilter/FlowOwner.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

constexpr std::size_t cacheLimit = 4096;

struct Descriptor {
    int fd;
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor()
    {
        if (fd >= 0) ::close(fd);
    }
};

bool sameAddress(const __be32* diag, const std::array<std::uint8_t, 16>& address, std::size_t size)
{
    return std::memcmp(diag, address.data(), size) == 0;
}

bool isZero(const __be32* diag, std::size_t size)
{
    static const std::uint8_t zero[16] = {};
    return std::memcmp(diag, zero, size) == 0;
}

// Dumps the sockets of one family and protocol and scores each against the flow.
std::optional<unsigned long> lookup(int family, int protocol, const std::array<std::uint8_t, 16>& local,
                                    std::uint16_t localPort, const std::array<std::uint8_t, 16>& remote,
                                    std::uint16_t remotePort)
{
    Descriptor sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (sock.fd < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = static_cast<std::uint8_t>(protocol);
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(localPort);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::nullopt;
    const std::size_t size = family == AF_INET ? 4 : 16;
    std::optional<unsigned long> exact, bound;
    std::vector<char> buffer(32768);
    for (;;) {
        const ssize_t n = ::recv(sock.fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        auto remaining = static_cast<unsigned>(n);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_type == NLMSG_DONE) return exact ? exact : bound;
            if (header->nlmsg_type == NLMSG_ERROR) return std::nullopt;
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            if (ntohs(diag->id.idiag_sport) != localPort || diag->idiag_inode == 0) continue;
            const bool localMatches = sameAddress(diag->id.idiag_src, local, size) || isZero(diag->id.idiag_src, size);
            if (!localMatches) continue;
            if (ntohs(diag->id.idiag_dport) == remotePort && sameAddress(diag->id.idiag_dst, remote, size))
                exact = diag->idiag_inode;
            else if (diag->id.idiag_dport == 0 && isZero(diag->id.idiag_dst, size) && !bound)
                bound = diag->idiag_inode;
        }
    }
}

std::array<std::uint8_t, 16> mapped(const std::array<std::uint8_t, 16>& v4)
{
    std::array<std::uint8_t, 16> result{};
    result[10] = result[11] = 0xff;
    std::copy(v4.begin(), v4.begin() + 4, result.begin() + 12);
    return result;
}

std::optional<std::pair<uid_t, gid_t>> credentials(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    while (std::getline(status, line)) {
        unsigned real = 0, effective = 0;
        if (std::sscanf(line.c_str(), "Uid: %u %u", &real, &effective) == 2) uid = effective;
        if (std::sscanf(line.c_str(), "Gid: %u %u", &real, &effective) == 2) gid = effective;
    }
    if (!uid || !gid) return std::nullopt;
    return std::make_pair(*uid, *gid);
}

template <class F>
void forEachSocketOf(pid_t pid, F&& visit)
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (auto* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[64] = {};
        const std::string link = folder + "/" + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        unsigned long inode = 0;
        if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1)
            if (!visit(inode)) break;
    }
    ::closedir(dir);
}

} // namespace

std::optional<unsigned long> FlowOwner::socketInode(const PacketFlow& flow)
{
    auto inode = lookup(flow.family, flow.protocol, flow.localAddress, flow.localPort, flow.remoteAddress,
                        flow.remotePort);
    if (!inode && flow.family == AF_INET)
        inode = lookup(AF_INET6, flow.protocol, mapped(flow.localAddress), flow.localPort, mapped(flow.remoteAddress),
                       flow.remotePort);
    return inode;
}

bool FlowOwner::processHoldsSocket(pid_t pid, unsigned long inode)
{
    bool found = false;
    forEachSocketOf(pid, [&](unsigned long held) { return !(found = held == inode); });
    return found;
}

std::optional<pid_t> FlowOwner::ownerOf(unsigned long inode)
{
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(inode); it != cache_.end()) {
        if (processHoldsSocket(it->second, inode)) return it->second;
        cache_.erase(it);
    }
    // A miss rescans every process and remembers every socket seen, which answers the flows
    // that follow from the same processes.
    if (cache_.size() > cacheLimit) cache_.clear();
    std::optional<pid_t> owner;
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    while (auto* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        forEachSocketOf(static_cast<pid_t>(pid), [&](unsigned long held) {
            cache_.emplace(held, static_cast<pid_t>(pid));
            if (held == inode && !owner) owner = static_cast<pid_t>(pid);
            return true;
        });
    }
    ::closedir(proc);
    return owner;
}

std::optional<AuditToken> FlowOwner::auditToken(const PacketFlow& flow)
{
    auto inode = socketInode(flow);
    if (!inode) return std::nullopt;
    auto pid = ownerOf(*inode);
    if (!pid) return std::nullopt;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    if (pidfd < 0) return std::nullopt;
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    // Checked again once pinned: the pid could have been a new process by the time it opened.
    auto identity = credentials(*pid);
    if (!identity || !processHoldsSocket(*pid, *inode)) {
        ::close(pidfd);
        return std::nullopt;
    }
    AuditToken token;
    token.pid = *pid;
    token.euid = identity->first;
    token.egid = identity->second;
    token.pidfd = pidfd;
    return token;
}

} // namespace platform

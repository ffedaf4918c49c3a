/*
 * Finds the socket at the other end of a Unix socket and the processes that hold it, from the
 * kernel's netlink socket diagnostics and the links under /proc. A descriptor gives an inode by
 * fstat, a netlink request gives the peer's inode, and a scan of the processes' descriptor folders
 * gives the pids. peerAloneHoldsSocket runs that whole path, and the other public functions are
 * its steps. Inodes tie the steps together and are 32 bits wide here. Functions that take over a
 * descriptor close it on all their paths.
 */
#include "platform/ipc/SocketHolders.hpp"

#include <linux/netlink.h>
#include <linux/sockios.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <vector>
#include <unistd.h>

namespace platform {

namespace {

// Picks the pids, thread ids and descriptor numbers out of a /proc listing, which also has entries
// such as "." and "self". An empty name is no number.
bool isNumber(const char* name)
{
    if (*name == '\0') return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

// Whether the descriptor folder `fdFolder` (opened as a directory) holds the socket; false
// for an empty one too, and `empty` tells which.
bool folderHolds(int fdFolder, std::uint32_t inode, bool& empty)
{
    // Set before the first return, so a folder that cannot be read counts as empty and
    // processHolds goes on to the threads.
    empty = true;
    // On success the stream owns fdFolder and closedir closes it; after a failure it has to be
    // closed by hand.
    DIR* folder = ::fdopendir(fdFolder);
    if (!folder) {
        ::close(fdFolder);
        return false;
    }
    bool holds = false;
    while (auto* entry = ::readdir(folder)) {
        if (!isNumber(entry->d_name)) continue;
        empty = false;
        char link[64];
        ssize_t n = ::readlinkat(::dirfd(folder), entry->d_name, link, sizeof link);
        // readlinkat adds no terminator and cuts a long target without an error, so a result that
        // fills the buffer may be incomplete. The longest link of interest, with a ten-digit
        // inode, has 19 characters.
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) continue;
        if (socketInodeFromLink(std::string_view(link, static_cast<std::size_t>(n))) == inode) {
            holds = true;
            break;
        }
    }
    ::closedir(folder);
    return holds;
}

int openFolder(int at, const std::string& path)
{
    return ::openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Whether the process holds the socket. A process whose first thread has ended shows no
// descriptors of its own; its other threads still share them.
bool processHolds(int proc, const char* pid, std::uint32_t inode)
{
    const std::string base(pid);
    int fds = openFolder(proc, base + "/fd");
    // The process may have ended since the listing, or its descriptors may be closed to us; either
    // way it counts as not holding the socket.
    if (fds < 0) return false;
    bool empty = true;
    if (folderHolds(fds, inode, empty)) return true;
    if (!empty) return false;
    int tasks = openFolder(proc, base + "/task");
    if (tasks < 0) return false;
    DIR* threads = ::fdopendir(tasks);
    if (!threads) {
        ::close(tasks);
        return false;
    }
    bool holds = false;
    while (auto* entry = ::readdir(threads)) {
        // The entry named like the process is its first thread, whose folder was just found empty.
        if (!isNumber(entry->d_name) || base == entry->d_name) continue;
        int threadFds = openFolder(::dirfd(threads), std::string(entry->d_name) + "/fd");
        bool threadEmpty = true;
        if (threadFds >= 0 && folderHolds(threadFds, inode, threadEmpty)) {
            holds = true;
            break;
        }
        // Threads share one table: the first that shows any shows it.
        if (threadFds >= 0 && !threadEmpty) break;
    }
    ::closedir(threads);
    return holds;
}

template <typename T>
bool readAt(std::span<const std::uint8_t> bytes, std::size_t at, T& into)
{
    // The first test keeps the subtraction from wrapping below zero. With 24 bytes, a 16-byte
    // header at 20 fails because just 4 are left.
    if (at > bytes.size() || bytes.size() - at < sizeof(T)) return false;
    // Copied, not cast, since the position need not be aligned for T.
    std::memcpy(&into, bytes.data() + at, sizeof(T));
    return true;
}

} // namespace

std::optional<std::uint32_t> socketInodeFromLink(std::string_view link)
{
    constexpr std::string_view prefix = "socket:[";
    if (!link.starts_with(prefix) || !link.ends_with(']')) return std::nullopt;
    // For "socket:[123]" this is 12 - 8 - 1 = 3 characters. The prefix ends in a different bracket
    // than the suffix, so a link that passes both tests has at least 9 and the length cannot go
    // below zero.
    auto digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
    // As the kernel writes it: decimal digits, no leading zero.
    if (digits.empty() || digits.size() > 10 || digits.front() < '0' || digits.front() > '9' ||
        (digits.size() > 1 && digits.front() == '0'))
        return std::nullopt;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Ten digits can still exceed 32 bits: 4294967296 gives a range error. The end check refuses
    // something like "12a", where the conversion stops early.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

Data unixPeerRequest(std::uint32_t inode, std::uint32_t sequence)
{
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without the dump flag the kernel looks up the one socket named by its inode instead of
    // listing them all.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = AF_UNIX;
    message.request.udiag_states = ~0u;
    message.request.udiag_ino = inode;
    message.request.udiag_show = UDIAG_SHOW_PEER;
    // All ones in both halves stand for no cookie, as only the inode is known here.
    message.request.udiag_cookie[0] = message.request.udiag_cookie[1] = ~0u;
    Data bytes(sizeof message);
    std::memcpy(bytes.data(), &message, sizeof message);
    return bytes;
}

std::optional<std::uint32_t> unixPeerFromReply(std::span<const std::uint8_t> reply, std::uint32_t inode,
                                               std::uint32_t sequence)
{
    std::size_t at = 0;
    while (at < reply.size()) {
        nlmsghdr header{};
        // The lower bound matters for progress too: a length of 0 would leave the position where
        // it is and loop forever.
        if (!readAt(reply, at, header) || header.nlmsg_len < sizeof header || header.nlmsg_len > reply.size() - at)
            return std::nullopt;
        const auto message = reply.subspan(at, header.nlmsg_len);
        // Messages start on 4-byte boundaries, so one of 38 bytes moves the position by 40. A step
        // past the end just ends the loop.
        at += NLMSG_ALIGN(header.nlmsg_len);
        if (header.nlmsg_seq != sequence) continue;
        // An error reply is also what comes back for an inode the kernel does not know.
        if (header.nlmsg_type == NLMSG_ERROR || header.nlmsg_type == NLMSG_DONE) return std::nullopt;
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        unix_diag_msg diag{};
        const std::size_t body = NLMSG_LENGTH(0);
        if (!readAt(message, body, diag) || diag.udiag_family != AF_UNIX || diag.udiag_ino != inode) continue;
        std::size_t attribute = body + NLMSG_ALIGN(sizeof diag);
        while (attribute < message.size()) {
            rtattr head{};
            // The same guard as for messages: a length below the attribute header would stall the
            // loop, and one past the message would read outside it.
            if (!readAt(message, attribute, head) || head.rta_len < sizeof head ||
                head.rta_len > message.size() - attribute)
                break;
            std::uint32_t peer = 0;
            if (head.rta_type == UNIX_DIAG_PEER && head.rta_len >= RTA_LENGTH(sizeof peer) &&
                readAt(message, attribute + RTA_LENGTH(0), peer))
                return peer == 0 ? std::nullopt : std::optional(peer);
            attribute += RTA_ALIGN(head.rta_len);
        }
        // The message for this inode has been found, so later ones are not searched. A socket
        // without a peer, such as a listening one, ends here.
        return std::nullopt;
    }
    return std::nullopt;
}

namespace {

// The peer of `inode` as the diagnostics socket `diag` sees it (it answers for its own network
// namespace only); takes `diag` over.
std::optional<std::uint32_t> askPeer(int diag, std::uint32_t inode)
{
    // Lets callers pass the result of opening the socket straight in, failures included.
    if (diag < 0) return std::nullopt;
    static std::atomic<std::uint32_t> sequences{1};
    // The counter is atomic, so calls on different threads get different numbers and can tell
    // their replies apart.
    const auto sequence = sequences.fetch_add(1);
    const Data request = unixPeerRequest(inode, sequence);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<std::uint32_t> peer;
    if (::sendto(diag, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(request.size())) {
        alignas(nlmsghdr) std::uint8_t buffer[8192];
        // Another read follows only when a datagram came from some other sender than the kernel.
        // With four reads of up to two seconds, the wait stays near eight seconds at worst.
        for (int reads = 0; reads < 4 && !peer; ++reads) {
            pollfd wait{diag, POLLIN, 0};
            if (::poll(&wait, 1, 2000) <= 0) break;
            sockaddr_nl from{};
            socklen_t fromLength = sizeof from;
            ssize_t n = ::recvfrom(diag, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0) break;
            // Only the kernel answers.
            if (from.nl_pid != 0) continue;
            peer = unixPeerFromReply(std::span(buffer, static_cast<std::size_t>(n)), inode, sequence);
            if (!peer) break;
        }
    }
    ::close(diag);
    return peer;
}

int diagnosticsSocket() { return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); }

// A diagnostics socket in the network namespace `fd` belongs to: an accepted socket belongs to
// its client's, which may not be ours (a server started in a namespace of its own).
int diagnosticsSocketFor(int fd)
{
    // Gives a new descriptor for the socket's network namespace, to be closed here. If that fails,
    // our own namespace is asked instead.
    int space = ::ioctl(fd, SIOCGSKNS);
    if (space < 0) return diagnosticsSocket();
    struct stat theirs {}, ours {};
    // Two namespace files with the same device and inode are the same namespace, and then no
    // setns, with the privilege it needs, is called for. The path goes by thread because a
    // namespace belongs to a thread, not to the whole process.
    if (::fstat(space, &theirs) != 0 || ::stat("/proc/thread-self/ns/net", &ours) != 0 ||
        (theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino)) {
        ::close(space);
        return diagnosticsSocket();
    }
    // A socket keeps the namespace it was made in; only the thread that makes it enters it.
    int diag = -1;
    std::thread([&] {
        if (::setns(space, CLONE_NEWNET) == 0) diag = diagnosticsSocket();
    }).join();
    ::close(space);
    // Still -1 when the namespace could not be entered, which askPeer turns into no answer. The
    // join above makes the read of diag safe from a race.
    return diag;
}

} // namespace

std::optional<std::uint32_t> unixPeerInode(int fd)
{
    struct stat own {};
    // The inode field of stat can be wider than the 32 bits of the request, so a larger number is
    // refused and not cut to fit another socket.
    if (::fstat(fd, &own) != 0 || !S_ISSOCK(own.st_mode) || own.st_ino > UINT32_MAX) return std::nullopt;
    return askPeer(diagnosticsSocketFor(fd), static_cast<std::uint32_t>(own.st_ino));
}

std::optional<std::uint32_t> unixPeerOf(std::uint32_t inode) { return askPeer(diagnosticsSocket(), inode); }

std::optional<std::vector<pid_t>> socketHolders(std::uint32_t inode)
{
    int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return std::nullopt;
    // fdopendir takes over the descriptor it gets. The copy goes to the listing, so proc stays
    // open as the base for the scan's relative opens.
    int listing = ::dup(proc);
    DIR* processes = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!processes) {
        if (listing >= 0) ::close(listing);
        ::close(proc);
        return std::nullopt;
    }
    std::vector<std::string> pids;
    while (auto* entry = ::readdir(processes))
        if (isNumber(entry->d_name)) pids.emplace_back(entry->d_name);
    ::closedir(processes);
    // Every process costs a few system calls, most of them kernel threads with no descriptors,
    // and a new connection waits for the whole scan: a few threads share it.
    std::vector<char> holds(pids.size(), 0);
    std::atomic<std::size_t> next{0};
    // Run by several threads at once. Each fetch_add hands out the next 16 pids, so no index is
    // scanned twice: with 40 pids the batches start at 0, 16 and 32, and the last stops at 39. The
    // flags are chars because separate elements can be written without a lock, which the packed
    // bits of a vector<bool> would not allow.
    const auto scan = [&] {
        constexpr std::size_t batch = 16;
        for (std::size_t first; (first = next.fetch_add(batch)) < pids.size();)
            for (std::size_t i = first; i < std::min(first + batch, pids.size()); ++i)
                holds[i] = processHolds(proc, pids[i].c_str(), inode) ? 1 : 0;
    };
    // One helper per 64 processes, three at most: 100 processes get one, 192 or more get three,
    // and below 64 the calling thread scans alone.
    const std::size_t helpers = std::min<std::size_t>(3, pids.size() / 64);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back(scan);
        } catch (const std::system_error&) {
            break;  // the scan goes on with fewer
        }
    }
    scan();
    // Must come before proc is closed and the flags are read, as the helpers use both.
    for (auto& thread : threads) thread.join();
    ::close(proc);
    std::vector<pid_t> holders;
    for (std::size_t i = 0; i < pids.size(); ++i)
        if (holds[i]) holders.push_back(static_cast<pid_t>(std::atol(pids[i].c_str())));
    // An empty list means that no holder was found; no value at all means that /proc could not be
    // listed.
    return holders;
}

// A second holder may be there for a moment only, such as a forked child that has not yet dropped
// its copies. So the scan is repeated every 10 ms for about 200 ms, until pid is the sole holder.
// If pid is not among the holders, or the scan fails, the answer is no at once. The time is
// checked after a scan, so there is at least one.
bool aloneHoldsSocket(std::uint32_t inode, pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    for (;;) {
        auto holders = socketHolders(inode);
        if (!holders || std::find(holders->begin(), holders->end(), pid) == holders->end()) return false;
        if (holders->size() == 1) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool peerAloneHoldsSocket(int fd, pid_t pid)
{
    auto peer = unixPeerInode(fd);
    // A socket whose peer cannot be found counts as not held alone.
    return peer && aloneHoldsSocket(*peer, pid);
}

} // namespace platform

#include "com_corvantis_TamberlynHelper/Helper/WebRequest.hpp"

#include "platform/foundation/PropertyListJSON.hpp"
#include "platform/foundation/Spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <limits>

#ifndef TAMBERLYN_MAKER_DOMAIN
#error "TAMBERLYN_MAKER_DOMAIN comes from the build"
#endif

namespace tamberlyn::helper {

namespace {

// The body is at most 1 MiB; even fully escaped its JSON stays far below this. More is not a
// response of ours, and must not grow the helper without bound.
constexpr std::size_t maximumChildOutput = 16 * 1024 * 1024;

bool isHostCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::optional<std::string> value(const std::map<std::string, std::string>& environment, const char* name)
{
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
}

} // namespace

std::string makerDomain() { return TAMBERLYN_MAKER_DOMAIN; }

bool hostInDomain(const std::string& host, const std::string& domain)
{
    const std::string suffix = "." + domain;
    if (domain.empty() || host.size() <= suffix.size()) return false;
    if (host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    // The suffix check is textual; a decoded host with other bytes (a NUL, a slash) could name
    // something else once it reaches a resolver.
    for (char c : host)
        if (!isHostCharacter(c)) return false;
    return host.front() != '.' && host.find("..") == std::string::npos;
}

std::optional<std::int32_t> parseInt32(const std::string& text)
{
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    if (at == text.size()) return std::nullopt;
    std::int64_t number = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
        if (number > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
    }
    if (negative) number = -number;
    if (number > std::numeric_limits<std::int32_t>::max() || number < std::numeric_limits<std::int32_t>::min())
        return std::nullopt;
    return static_cast<std::int32_t>(number);
}

std::optional<WebRequestInput> readWebRequestInput(const std::map<std::string, std::string>& environment,
                                                   const std::string& domain)
{
    if (environment.empty()) return std::nullopt;
    const auto fdText = value(environment, "WR_FD");
    const auto fd = fdText ? parseInt32(*fdText) : std::nullopt;
    if (!fd) return std::nullopt;
    const auto interfaceName = value(environment, "WR_INT");
    if (!interfaceName) return std::nullopt;
    const auto mssText = value(environment, "WR_MSS");
    const auto mss = mssText ? parseInt32(*mssText) : std::nullopt;
    if (!mss) return std::nullopt;
    const auto urlText = value(environment, "WR_URL");
    if (!urlText) return std::nullopt;
    if (*fd < 1) return std::nullopt;
    auto url = platform::URL::parse(*urlText);
    if (!url) return std::nullopt;
    const auto host = url->host();
    if (!host || host->empty() || !hostInDomain(*host, domain)) return std::nullopt;
    return WebRequestInput{*fd, *interfaceName, *mss < 0 ? 0 : *mss, std::move(*url)};
}

std::vector<std::string> webRequestChildEnvironment(std::int32_t fileDescriptor, const std::string& interfaceName,
                                                    std::int32_t mss, const std::string& url)
{
    return {"WR_FD=" + std::to_string(fileDescriptor), "WR_INT=" + interfaceName, "WR_MSS=" + std::to_string(mss),
            "WR_URL=" + url};
}

std::optional<IPCDictionary> webResponseFromChildOutput(std::span<const std::uint8_t> output)
{
    if (output.empty()) return std::nullopt;
    try {
        const auto parsed = platform::propertyListFromJSONData(output);
        const auto* dictionary = parsed.asDictionary();
        if (!dictionary) return std::nullopt;
        for (const char* key : {"url", "statusCode", "headers", "data"})
            if (!dictionary->count(key)) return std::nullopt;
        return *dictionary;
    } catch (...) {
        // Malformed JSON, or a value (null) that has no property-list form.
        return std::nullopt;
    }
}

std::optional<IPCDictionary> runWebRequestChild(const std::string& url, const std::string& interfaceName,
                                                std::int32_t mss, std::int32_t fileDescriptor,
                                                const WebRequestChildLauncher& launcher)
{
    // The helper keeps 0 to 2 open, so its end of the socket filter is never one of them; a
    // number there would be lost to the child's standard output.
    if (fileDescriptor < 0 || fileDescriptor <= STDERR_FILENO) return std::nullopt;

    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return std::nullopt;
    // The socket filter's end is close-on-exec in the helper; the child uses it by number.
    // Nothing else of the helper's (the command channel, other tasks' sockets, the pipe's two
    // ends) may reach the child. The service blocks its signals in every thread; the child
    // starts with none blocked.
    const auto spawned = platform::spawnProcess({
        .arguments = launcher.arguments,
        .program = launcher.program,
        .environment = webRequestChildEnvironment(fileDescriptor, interfaceName, mss, url),
        .standardOutput = platform::ChildDescriptor::from(pipeEnds[1]),
        .keptDescriptors = {{fileDescriptor, fileDescriptor}},
        .closeOtherDescriptors = true,
    });
    ::close(pipeEnds[1]);
    if (!spawned) {
        ::close(pipeEnds[0]);
        return std::nullopt;
    }
    const pid_t pid = *spawned;
    const int readEnd = pipeEnds[0];
    // Watching the child itself as well: a program it started may hold the pipe open after it.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

    std::vector<std::uint8_t> output;
    bool failed = false;
    const auto deadline = std::chrono::steady_clock::now() + launcher.timeLimit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            failed = true;
            break;
        }
        pollfd watched[2] = {{readEnd, POLLIN, 0}, {pidfd, POLLIN, 0}};
        const int ready = ::poll(watched, pidfd >= 0 ? 2 : 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            failed = true;
            break;
        }
        if (ready == 0) continue;
        if (watched[0].revents != 0) {
            std::uint8_t chunk[4096];
            const ssize_t n = ::read(readEnd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            output.insert(output.end(), chunk, chunk + n);
            if (output.size() > maximumChildOutput) {
                failed = true;
                break;
            }
            continue;
        }
        // The child has ended and nothing more is waiting in the pipe.
        if (watched[1].revents != 0) break;
    }
    if (failed) ::kill(pid, SIGKILL);
    ::close(readEnd);
    if (pidfd >= 0) ::close(pidfd);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (failed) return std::nullopt;
    return webResponseFromChildOutput(output);
}

} // namespace tamberlyn::helper

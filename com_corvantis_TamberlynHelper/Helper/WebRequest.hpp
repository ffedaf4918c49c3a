#pragma once

// Tunnelled web requests: the helper starts itself again as a child ("-webRequest YES") that
// fetches one URL over a user-space TCP/IP stack on the task's socket filter and prints the
// outcome as one JSON object. This file holds what both sides share: the maker domain, the
// host rule, the child's environment and its reading, the launcher and the check of its
// output.

#include "CorvantisCore/Sockets/TamberlynIPCDelegate.hpp"
#include "platform/foundation/URL.hpp"

#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tamberlyn::helper {

using corvantis::IPCDictionary;

// The build's maker domain (TAMBERLYN_MAKER_DOMAIN). The child's environment carries nothing
// but its four variables, so both sides take it from the build.
std::string makerDomain();

// True when `host` lies below `domain`: it ends with "." + domain, compared exactly, and is a
// host name of letters, digits, hyphens and dots with no empty label. The bare domain fails.
bool hostInDomain(const std::string& host, const std::string& domain);

// A decimal 32-bit integer: an optional sign and at least one digit, nothing else, no overflow.
std::optional<std::int32_t> parseInt32(const std::string& text);

// The child's input, read from its environment in the order the checks run.
struct WebRequestInput {
    std::int32_t fileDescriptor = -1;
    std::string interfaceName;
    std::int32_t mss = 0;  // raised to 0 when negative
    platform::URL url;
};
std::optional<WebRequestInput> readWebRequestInput(const std::map<std::string, std::string>& environment,
                                                   const std::string& domain);

// "WR_FD", "WR_INT", "WR_MSS", "WR_URL", in that order, as NAME=value.
std::vector<std::string> webRequestChildEnvironment(std::int32_t fileDescriptor, const std::string& interfaceName,
                                                    std::int32_t mss, const std::string& url);

// The child's output, accepted only as a JSON object holding "url", "statusCode", "headers"
// and "data".
std::optional<IPCDictionary> webResponseFromChildOutput(std::span<const std::uint8_t> output);

struct WebRequestChildLauncher {
    // The installed helper.
    std::filesystem::path program;
    std::vector<std::string> arguments{"com.corvantis.TamberlynHelper", "-webRequest", "YES"};
    // The child's GET gives up after 120 s; a child still running past this is killed.
    std::chrono::milliseconds timeLimit{std::chrono::seconds(135)};
};

// Runs the child on `fileDescriptor` and waits for it; the accepted response or nothing.
std::optional<IPCDictionary> runWebRequestChild(const std::string& url, const std::string& interfaceName,
                                                std::int32_t mss, std::int32_t fileDescriptor,
                                                const WebRequestChildLauncher& launcher);

// --- the child ---------------------------------------------------------------------------

// The child's steps; tests replace the privilege switch, the environment and the fetch.
struct WebRequestChildSteps {
    // To "_tamberlyn"; false when root could not be given up.
    std::function<bool()> dropPermissions;
    std::function<std::map<std::string, std::string>()> environment;
    std::string domain = makerDomain();
    // The GET through the tunnel: the response object, or nothing on any failure.
    std::function<std::optional<IPCDictionary>(const WebRequestInput&, const std::string& domain)> fetch;
    std::function<void(const std::string&)> print;
};
// The real steps: the daemon user, the process's environment, the user-space stack, stdout.
WebRequestChildSteps standardWebRequestChildSteps();
// 0 once the response's JSON line is out; 1 on every failure, with nothing printed.
int runWebRequestChildSteps(const WebRequestChildSteps& steps);

} // namespace tamberlyn::helper

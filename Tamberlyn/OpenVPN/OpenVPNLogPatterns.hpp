// The regular expressions over OpenVPN's output and log lines. Each is built once, on first use,
// from a fixed pattern (Perl-compatible, Unicode classes, lazy quantifiers as written). A match
// is always the first match in the text; group texts are cut from the text by their ranges.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn {

class LogPattern {
public:
    struct Match {
        // One entry per group (0 is the whole match); none for a group that took no part.
        std::vector<std::optional<std::string>> groups;
        // The group's text, empty when it took no part.
        std::string group(std::size_t index) const
        {
            return index < groups.size() && groups[index] ? *groups[index] : std::string();
        }
    };

    // A pattern that does not compile is a program error: it aborts.
    explicit LogPattern(std::string_view pattern);
    ~LogPattern();
    LogPattern(const LogPattern&) = delete;
    LogPattern& operator=(const LogPattern&) = delete;

    // Malformed UTF-8 is matched, and cut into groups, with U+FFFD in place of each bad
    // sequence; a match that runs out of its step budget counts as no match.
    std::optional<Match> firstMatch(std::string_view text) const;
    bool matches(std::string_view text) const { return firstMatch(text).has_value(); }

private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

const LogPattern& echoRegex();
const LogPattern& timestampRegex();
const LogPattern& tcpConnectionEstablishedRegex();
const LogPattern& peerConnectionInitiatedRegex();
const LogPattern& tunDeviceOpenedRegex();
const LogPattern& authTokenRegex();
const LogPattern& crv1ChallengeRegex();
const LogPattern& ifconfigInetRegex();
const LogPattern& ifconfigInet6Regex();
const LogPattern& unrecognizedOptionRegex();
const LogPattern& weakCADigestRegex();
const LogPattern& unsupportedTLSProtocolRegex();
const LogPattern& connectionResetPushedRegex();
const LogPattern& failedToNegotiateCipherRegex();
const LogPattern& negotiatedCipherNotAllowedRegex();
const LogPattern& tcpLocalIPRegex();
// Linux's form of the tunnel's IPv6 address line: "net_addr_v6_add: ADDR/LEN dev tunN";
// group 1 the address, group 2 the prefix length, group 3 the device.
const LogPattern& netAddrV6AddRegex();

} // namespace tamberlyn

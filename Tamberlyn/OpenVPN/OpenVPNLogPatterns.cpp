#include "Tamberlyn/OpenVPN/OpenVPNLogPatterns.hpp"

#include "CorvantisCore/Configuration/UnicodeCharacterSet.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace tamberlyn {

namespace {

// Generous for a log line, small enough that no pattern can spin on hostile input.
constexpr std::uint32_t matchLimit = 1'000'000;

} // namespace

struct LogPattern::Compiled {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    ~Compiled()
    {
        pcre2_match_context_free(context);
        pcre2_code_free(code);
    }
};

LogPattern::LogPattern(std::string_view pattern) : compiled_(std::make_unique<Compiled>())
{
    int error = 0;
    PCRE2_SIZE offset = 0;
    compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (!compiled_->code) {
        std::fprintf(stderr, "log pattern does not compile at %zu: %.*s\n", static_cast<std::size_t>(offset),
                     static_cast<int>(pattern.size()), pattern.data());
        std::abort();
    }
    compiled_->context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(compiled_->context, matchLimit);
}

LogPattern::~LogPattern() = default;

std::optional<LogPattern::Match> LogPattern::firstMatch(std::string_view input) const
{
    // Malformed bytes read as U+FFFD, as text decoded from the helper's output would.
    std::string repaired;
    if (!corvantis::unicode_text::isValidUTF8(input)) repaired = corvantis::unicode_text::encode(corvantis::unicode_text::decode(input));
    const std::string_view text = repaired.empty() ? input : std::string_view(repaired);
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
    if (!data) return std::nullopt;
    const int count = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data,
                                  compiled_->context);
    std::optional<Match> result;
    if (count > 0) {
        std::uint32_t groups = 0;
        pcre2_pattern_info(compiled_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        Match match;
        for (std::uint32_t i = 0; i <= groups; ++i) {
            const PCRE2_SIZE start = ovector[2 * i], end = ovector[2 * i + 1];
            if (static_cast<int>(i) >= count || start == PCRE2_UNSET || end < start)
                match.groups.emplace_back(std::nullopt);
            else
                match.groups.emplace_back(std::string(text.substr(start, end - start)));
        }
        result = std::move(match);
    }
    pcre2_match_data_free(data);
    return result;
}

#define TAMBERLYN_LOG_PATTERN(name, text)                                                                              \
    const LogPattern& name()                                                                                           \
    {                                                                                                                  \
        static const LogPattern pattern(text);                                                                         \
        return pattern;                                                                                                \
    }

TAMBERLYN_LOG_PATTERN(echoRegex, R"(^ECHO:(\d+?),(\d+?):(\d+?):(.*?)$)")
TAMBERLYN_LOG_PATTERN(timestampRegex, R"(^\d+?(?:\.\d+?)? [0-9a-f]+? (.*?)$)")
TAMBERLYN_LOG_PATTERN(tcpConnectionEstablishedRegex,
                      R"(^TCP connection established with \[([0-9A-Z_]+?)\]\[?([0-9a-z\.:]+)\]?:(\d+?)$)")
TAMBERLYN_LOG_PATTERN(peerConnectionInitiatedRegex,
                      R"(^.*?Peer Connection Initiated with \[([0-9A-Z_]+?)\]\[?([0-9a-z\.:]+)\]?:(\d+?)$)")
TAMBERLYN_LOG_PATTERN(tunDeviceOpenedRegex, R"(^(TUN/TAP device |Opened utun device )(.*?)( opened)?$)")
TAMBERLYN_LOG_PATTERN(authTokenRegex, R"(^Auth-Token:(.*?)$)")
TAMBERLYN_LOG_PATTERN(crv1ChallengeRegex, R"(\['CRV1:(.+?):(.+?):(.+?):(.+?)'\])")
TAMBERLYN_LOG_PATTERN(ifconfigInet6Regex, R"(^/sbin/ifconfig (.*?) inet6 (.*?)/(\d{1,})( mtu \d+? up)?$)")
// The IPv4 forms: "dev local local netmask M mtu N up" (subnet), "dev local remote mtu N netmask
// M up" (point to point), "dev local netmask M mtu N up" (TAP).
TAMBERLYN_LOG_PATTERN(ifconfigInetRegex,
                      R"(^/sbin/ifconfig (\S+) ([0-9.]+)(?: [0-9.]+)?(?: mtu \d+)? netmask ([0-9.]+)(?: mtu \d+)? up$)")
TAMBERLYN_LOG_PATTERN(
    unrecognizedOptionRegex,
    R"(^Options error: Unrecognized option or missing or extra parameter\(s\) in (.+?):(\d+?): (.+?) \(([0-9\.]+?)\)$)")
TAMBERLYN_LOG_PATTERN(weakCADigestRegex,
                      R"(^.*?(OpenSSL: error|VERIFY ERROR):.+?(ca md too weak|CA signature digest algorithm too weak).*?$)")
TAMBERLYN_LOG_PATTERN(unsupportedTLSProtocolRegex, R"(^.*?OpenSSL: error:.+?SSL routines.+?unsupported protocol.*?$)")
TAMBERLYN_LOG_PATTERN(connectionResetPushedRegex, R"(^Connection reset command was pushed by server \('\[?([A-Z]*?)\]?'\)$)")
TAMBERLYN_LOG_PATTERN(
    failedToNegotiateCipherRegex,
    R"(^.*?OPTIONS ERROR: failed to negotiate cipher with server.\s+?Add the server's cipher \('([0-9A-Z\-:]+?)'\) to --data-ciphers \(currently '([0-9A-Z\-:]+?)'\) if you want to connect to this server.$)")
TAMBERLYN_LOG_PATTERN(negotiatedCipherNotAllowedRegex,
                      R"(^.*?Error: negotiated cipher not allowed - ([0-9A-Z\-:]+?) not in ([0-9A-Z\-:]+?)$)")
TAMBERLYN_LOG_PATTERN(tcpLocalIPRegex, R"(^tamberlyn_tcp_local_ip:\[([0-9A-Z_]+?)\]\[?([0-9a-z\.:]+)\]?:(\d+?)$)")
TAMBERLYN_LOG_PATTERN(netAddrV6AddRegex, R"(^net_addr_v6_add: ([0-9A-Fa-f:\.]+)/(\d{1,}) dev (\S+)$)")

#undef TAMBERLYN_LOG_PATTERN

} // namespace tamberlyn

#pragma once

// The netfilter rules of a running data filter: a table of our own in each of the ip and ip6
// families whose output chain sends the first packet of every new TCP or UDP connection to
// the host's NFQUEUE. The queue target is the xtables "NFQUEUE" through nft_compat (the
// kernel may lack the nft queue expression) and has no bypass flag: while the rules stand
// and no one reads the queue, new connections fail rather than pass unfiltered.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct FilterRules {
    static constexpr const char* tableName = "tamberlyn_filter";

    // Replaces any tables an earlier run left. Nothing on success, else the reason.
    static std::optional<std::string> install(std::uint16_t queueNumber);
    // Removes both tables; tables that are not there are no error.
    static void remove();
    // Whether our table of the family (AF_INET, AF_INET6) exists.
    static bool installed(int family);

    // Reading the kernel's answers, apart from the socket.
    // One received buffer of acknowledgements: each one to our port `portid` counts off
    // `pending` (down to 0), and the first error's text goes to `error` when it holds none yet
    // (one too short for its error is a protocol error).
    static void readAcknowledgements(const void* buffer, std::size_t size, std::uint32_t portid,
                                     std::uint32_t& pending, std::optional<std::string>& error);
    // The answer to the table query: false for an acknowledgement that carries an error, and for
    // an answer too short to read.
    static bool tableAnswerFound(const void* buffer, std::size_t size);
};

} // namespace platform

// The filter rules' reading of the kernel's nftables answers: acknowledgements counted and their
// first error kept, and answers whose lengths lie.

#include "platform/netfilter/FilterRules.hpp"
#include "tests/support/netlink/NetlinkMessages.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>

using namespace netlinktest;
using platform::FilterRules;

namespace {

constexpr std::uint32_t port = 4242;

struct Read {
    std::uint32_t pending;
    std::optional<std::string> error;
};

Read acknowledgementsOf(const Received& received, std::uint32_t pending)
{
    Read read{pending, std::nullopt};
    FilterRules::readAcknowledgements(received.data(), received.size, port, read.pending, read.error);
    return read;
}

} // namespace

TEST(FilterRulesAnswer, CountsAcknowledgementsAndKeepsTheFirstError)
{
    auto read = acknowledgementsOf(Received(join({acknowledgement(0, 1, port), acknowledgement(-ENOENT, 2, port),
                                                  acknowledgement(-EPERM, 3, port), acknowledgement(-EEXIST, 4, 77)})),
                                   5);
    EXPECT_EQ(read.pending, 2u);
    EXPECT_EQ(read.error, std::string(std::strerror(ENOENT)));
    EXPECT_EQ(acknowledgementsOf(Received(join({acknowledgement(0, 1, port), acknowledgement(0, 2, port)})), 1).pending, 0u);
}

TEST(FilterRulesAnswer, LyingLengthsAreNotFollowed)
{
    // A length past 2^31 turns negative as an int; the walk must still end at the buffer's end.
    auto huge = acknowledgement(-EPERM, 1, port);
    reinterpret_cast<nlmsghdr*>(huge.data())->nlmsg_len = 0x80000010u;
    auto read = acknowledgementsOf(Received(join({huge, acknowledgement(0, 2, port)})), 2);
    EXPECT_EQ(read.pending, 2u);
    EXPECT_FALSE(read.error);

    // An acknowledgement too short for its error: the storage after it holds one.
    const std::int32_t refused = -EPERM;
    read = acknowledgementsOf(Received(message(NLMSG_ERROR, {}, 1, port), bytesOf(refused)), 1);
    EXPECT_EQ(read.error, std::string(std::strerror(EPROTO)));
    EXPECT_EQ(read.pending, 0u);
    read = acknowledgementsOf(Received(acknowledgement(INT_MIN, 1, port)), 1);
    EXPECT_EQ(read.error, std::string(std::strerror(EPROTO)));
}

TEST(FilterRulesAnswer, TableAnswer)
{
    const Received found(acknowledgement(0));
    EXPECT_TRUE(FilterRules::tableAnswerFound(found.data(), found.size));
    const Received missing(acknowledgement(-ENOENT));
    EXPECT_FALSE(FilterRules::tableAnswerFound(missing.data(), missing.size));
    const Received table(message(0x0a00, Bytes(8, 0)));
    EXPECT_TRUE(FilterRules::tableAnswerFound(table.data(), table.size));
    // Too short for a message, or for the error it says it carries: nothing was found.
    const Received cut(Bytes(8, 0));
    EXPECT_FALSE(FilterRules::tableAnswerFound(cut.data(), cut.size));
    const std::int32_t none = 0;
    const Received errorless(message(NLMSG_ERROR, {}), bytesOf(none));
    EXPECT_FALSE(FilterRules::tableAnswerFound(errorless.data(), errorless.size));
}

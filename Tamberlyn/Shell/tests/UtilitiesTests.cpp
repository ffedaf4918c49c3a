/*
 * Checks that splitting text at a separator gives the parts before and after the first match, or
 * nothing when there is no match.
 */
#include "Tamberlyn/Shell/Utilities.hpp"

#include <gtest/gtest.h>

using tamberlyn::Utilities;

TEST(Utilities, SplitAtFirstIgnoresCaseAndSplitsOnce)
{
    using Parts = std::optional<std::vector<std::string>>;
    struct Case {
        const char* separator;
        const char* text;
        Parts parts;
    };
    // Only the separator is dropped; spaces and letter case around it stay. "and" matches "AND"
    // first, so the later "and" remains in the second part. A match at either end gives an empty
    // part, not a failure.
    const std::vector<Case> cases{
        {"://", "https://example.com", Parts({"https", "example.com"})},
        {"KEY=", "key=value", Parts({"", "value"})},
        {"and", "this AND that and more", Parts({"this ", " that and more"})},
        {"x", "none here", std::nullopt},
        {"", "anything", std::nullopt},
        {"tail", "at the TAIL", Parts({"at the ", ""})},
        {"ÜBER", "vorüberziehen", Parts({"vor", "ziehen"})},
        {"é", "CAFÉ crème", Parts({"CAF", " crème"})},
        {"longer than the text", "short", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utilities::splitAtFirst(c.separator, c.text), c.parts) << c.separator << " in " << c.text;
}

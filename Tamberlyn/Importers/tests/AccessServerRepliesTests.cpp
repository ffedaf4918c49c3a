// The address check, the sign-in page's query and the readers of the server's replies.
#include "Tamberlyn/Importers/AccessServerReplies.hpp"
#include "Tamberlyn/Importers/ImportFromServer.hpp"

#include "CorvantisCore/Core/Platform.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace tamberlyn;

// Compares the address check, the sign-in query and the reply readers with tables of inputs and
// expected results. An absent result is as much an expectation as a value, so the tables hold
// optionals and a refused input is an ordinary row. The functions are called directly, without a
// server or a window. The last reader tests use replies of megabytes, where the way of matching
// matters as much as the answer.
TEST(ImportAddress, TheTypedAddressBecomesAnHTTPSURLWithoutCredentialsOrQuery)
{
    // A bare name gets https, while a typed http or https stays and comes back in lower case.
    // User, password and query are dropped, but port, path and fragment are kept: of "user:pw@",
    // ":943", "/base", "?x=1" and "#top" the result has ":943/base#top".
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", std::nullopt},
        {"ftp://vpn.example.com", std::nullopt},
        {"vpn.example.com", "https://vpn.example.com"},
        {"http://vpn.example.com", "http://vpn.example.com"},
        {"HTTPS://vpn.example.com/", "https://vpn.example.com/"},
        {"https://user:pw@vpn.example.com:943/base?x=1#top", "https://vpn.example.com:943/base#top"},
        {"vpn.example.com/admin?user=a", "https://vpn.example.com/admin"},
        // A name before a colon reads as a scheme.
        {"vpn.example.com:943", std::nullopt},
        {"https://vpn.example.com:943", "https://vpn.example.com:943"},
        {"https://", std::nullopt},
        {"https://[::1]:943/x", "https://[::1]:943/x"},
        {"vpn example.com", std::nullopt},
        {"https:///path-only", std::nullopt},
    };
    for (const auto& [typed, expected] : cases) {
        auto url = ImportFromServer::serverURL(typed);
        // Turning the URL into an optional string lets a refusal and a wrong text fail through the
        // same comparison, with the typed address in the message.
        EXPECT_EQ(url ? std::optional<std::string>(url->string()) : std::nullopt, expected) << "typed: " << typed;
    }
}

TEST(ImportAddress, TheSignInPageQueryHasTwelveItemsInOrder)
{
    const auto query = webAuthenticationQuery();
    std::vector<std::string> names;
    for (const auto& [name, value] : query) names.push_back(name);
    // "auth" occurs three times with different values, so the query has to remain a list of pairs.
    // A map would fold the three into one and lose the order.
    EXPECT_EQ(names, (std::vector<std::string>{"embedded", "tls-cryptv2", "auth", "auth", "auth", "nativeAuth",
                                               "retryStartupEvents", "theme", "appVersion", "deviceID", "deviceOS",
                                               "deviceModel"}));
    EXPECT_EQ(query[2].second, "webauth");
    EXPECT_EQ(query[3].second, "openurl");
    EXPECT_EQ(query[4].second, "crtext");
    using corvantis::Platform;
    // Compared with the platform's own answers instead of fixed text, so that the test holds on
    // different machines.
    EXPECT_EQ(query[10].second, Platform::systemKernelName() + " " + Platform::operatingSystemVersion() + "(" +
                                    Platform::systemKernelVersion() + "/" + Platform::systemArchitecture());
    // A machine without an identifier still sends the item, with "unknown" as its value, so the
    // later positions do not shift.
    EXPECT_EQ(query[9].second, Platform::systemUUID().value_or("unknown"));
    EXPECT_EQ(query[11].second, "Apple Inc. - " + Platform::systemModelIdentifier().value_or("unknown"));
    // Checks the start alone, since the version after the name changes.
    EXPECT_EQ(query[8].second->rfind("Tamberlyn ", 0), 0u);
}

TEST(AccessServerReplies, CRV1ChallengesAreReadFromTheFirstMessageOnOneLine)
{
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::vector<std::string>> fields; // flags joined by "+", state, user, text
    };
    // The first three colons after "CRV1:" separate the fields and later ones belong to the text,
    // so "Code: 1:2" survives whole. The text ends at the first closing tag. A line feed or
    // carriage return within the message, an empty field or a missing one gives no challenge.
    const std::vector<Case> cases = {
        {"response and echo", "<Error><Message>CRV1:R,E:state1:dXNlcg==:Enter code</Message></Error>",
         std::vector<std::string>{"R+E", "state1", "dXNlcg==", "Enter code"}},
        {"text with colons", "<Message>CRV1:E:s:dXNlcg==:Code: 1:2</Message>",
         std::vector<std::string>{"E", "s", "dXNlcg==", "Code: 1:2"}},
        {"first of two", "<Message>CRV1:E:a:dQ==:one</Message>\n<Message>CRV1:R:b:dQ==:two</Message>",
         std::vector<std::string>{"E", "a", "dQ==", "one"}},
        {"text ends at the first close", "<Message>CRV1:R:s:dQ==:a</Message> b </Message>",
         std::vector<std::string>{"R", "s", "dQ==", "a"}},
        {"a later line", "<Type>x</Type>\r\n  <Message>CRV1:R:s:dQ==:t</Message>",
         std::vector<std::string>{"R", "s", "dQ==", "t"}},
        {"split over two lines", "<Message>CRV1:R:s:dXNl\ncg==:split</Message>", std::nullopt},
        {"split at a carriage return", "<Message>CRV1:R:s:dQ==:a\r</Message>", std::nullopt},
        {"no message", "<Error><Type>Authorization Required</Type></Error>", std::nullopt},
        {"not CRV1", "<Message>You are not allowed</Message>", std::nullopt},
        {"too few fields", "<Message>CRV1:R:s:text</Message>", std::nullopt},
        {"empty field", "<Message>CRV1::s:dQ==:text</Message>", std::nullopt},
    };
    for (const auto& c : cases) {
        auto challenge = findCRV1Challenge(c.text);
        std::optional<std::vector<std::string>> got;
        if (challenge) {
            std::string flags;
            // The joined form shows whether the flags were split: "R,E" read as two flags gives
            // "R+E", read as one it would stay "R,E".
            for (const auto& f : challenge->flags) flags += (flags.empty() ? "" : "+") + f;
            got = std::vector<std::string>{flags, challenge->stateID, challenge->usernameBase64, challenge->challengeText};
        }
        EXPECT_EQ(got, c.fields) << c.name;
    }
    EXPECT_TRUE(findCRV1Challenge("<Message>CRV1:R,E:s:dQ==:t</Message>")->needsResponse());
    // Flags are compared whole: "RR" contains an R but does not ask for a response.
    EXPECT_FALSE(findCRV1Challenge("<Message>CRV1:E,RR:s:dQ==:t</Message>")->needsResponse());
}

TEST(AccessServerReplies, TheEnrolmentNumberEndsTheMessageInParentheses)
{
    // The number has to stand directly before the closing tag, so "a (1)(9008)" gives 9008 and
    // "(9008) then more" gives nothing. Digits that do not fit in 64 bits give nothing instead of
    // a wrapped value.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"<Error><Message>You must enroll (9008)</Message></Error>", 9008},
        {"<Message>Locked (12)</Message>", 12},
        {"<Message>a (1)(9008)</Message>", 9008},
        {"<Message>no number</Message>", std::nullopt},
        {"<Message>(9008) then more</Message>", std::nullopt},
        {"<Message>(99999999999999999999999)</Message>", std::nullopt},
        {"<Message>split\n(9008)</Message>", std::nullopt},
        {"(9008)", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(findMessageErrorCode(text), expected) << text;
}

TEST(AccessServerReplies, HugeRepliesAreReadWithoutExhaustingTheStack)
{
    // At 4 MiB a matcher that recurses for each character would run out of stack.
    const std::string junk(4 * 1024 * 1024, 'a');
    EXPECT_FALSE(findCRV1Challenge("<Message>CRV1:" + junk));
    // This message is complete and ends in a number, yet nothing is expected. The last check of
    // this test finds a short message after equally long junk, so it is the message's own length
    // that counts.
    EXPECT_FALSE(findMessageErrorCode("<Message>" + junk + "(9008)</Message>"));
    // Without a match, backtracking would take cubic time over these.
    EXPECT_FALSE(findCRV1Challenge("<Message>CRV1:" + std::string(1024 * 1024, ':')));
    // Offers 300000 numbers and no closing tag, so a search that scans to the end from each
    // parenthesis would take quadratic time.
    std::string parentheses = "<Message>";
    for (int i = 0; i < 300000; ++i) parentheses += "(1)";
    EXPECT_FALSE(findMessageErrorCode(parentheses));
    // The same for challenges: each of the 100000 tags starts a plausible one, and none is closed.
    std::string tags;
    for (int i = 0; i < 100000; ++i) tags += "<Message>CRV1:a:b:c:";
    EXPECT_FALSE(findCRV1Challenge(tags));
    // A short message after a long line is still found.
    EXPECT_EQ(findMessageErrorCode(junk + "<Message>x (9008)</Message>"), 9008);
}

TEST(AccessServerReplies, Base64IsTheStandardPaddedAlphabetOnly)
{
    // Empty text is valid and decodes to no bytes. Missing or misplaced padding, the URL
    // alphabet's "-" and "_", and data after the padding are refused.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"dXNlcg==", "user"}, {"YWxpY2U=", "alice"}, {"", ""},          {"dXNlcg", std::nullopt},
        {"dXN!cg==", std::nullopt}, {"ab=c", std::nullopt}, {"-_-_", std::nullopt}, {"dQ==dQ==", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        auto bytes = fromBase64(text);
        EXPECT_EQ(bytes ? std::optional<std::string>(std::string(bytes->begin(), bytes->end())) : std::nullopt, expected)
            << text;
    }
    // The input has the shape of the request's credentials: the username's colon is escaped, so
    // the remaining one separates the password.
    EXPECT_EQ(base64("us%3Aer:pw"), "dXMlM0Flcjpwdw==");
    // Well-formed Base64 for the single byte 0xFF, so the refusal comes from the check of the
    // decoded text.
    EXPECT_EQ(decodeCRV1Username("/w=="), std::nullopt); // not UTF-8
}

// The login window's navigation, response and failure rules as tables.
#include "Tamberlyn/WebAuth/Login/WebAuthenticationPolicy.hpp"
#include "Tamberlyn/WebAuth/Login/WebAuthenticationScripts.hpp"

#include <gtest/gtest.h>

#include <span>

namespace {

using namespace tamberlyn;
using Effect = NavigationDecision::Effect;
using Mode = WebAuthenticationMode;
constexpr auto allow = platform::WebNavigationActionPolicy::allow;
constexpr auto cancel = platform::WebNavigationActionPolicy::cancel;

// Carries the address both as raw text and as the parse result, so rows can hold text that is no
// complete URL, such as the empty string or "xterm".
platform::WebNavigationAction action(const std::string& text, bool clicked)
{
    return {text, platform::URL::parse(text), clicked};
}

// The expected scripts come from the script builders themselves. The rows therefore pin down which
// JSON or URL goes into a script, while the script text around it is not checked here.
std::string awsResult(const std::string& json) { return webauthscripts::awsResultScript(json); }
std::string announce(const std::string& url) { return webauthscripts::profileDownloadScript(url); }

TEST(WebAuthenticationPolicy, NavigationsFollowTheFirstRuleThatMatches)
{
    // In the expected JSON "%2B" has become "+", and RelayState stands before SAMLResponse
    // although the query has them the other way round. The row after it shows that the later of
    // two equal names wins, here "second", and that a name without "=" gives an empty string.
    const std::string saml = "http://127.0.0.1:35001/?SAMLResponse=PHNhbWw%2B&RelayState=abc";
    struct Case {
        std::string url;
        Mode mode;
        platform::WebNavigationActionPolicy policy;
        Effect effect;
        std::string script, opened;
    } cases[] = {
        {"", Mode::openvpn, allow, Effect::none, "", ""},
        {"about:blank", Mode::aws, allow, Effect::none, "", ""},
        {"javascript:void(0)", Mode::openvpn, allow, Effect::none, "", ""},
        // The AWS listener: its query, when it holds the response, is posted as the result.
        {saml, Mode::aws, cancel, Effect::evaluateScript, awsResult(R"({"RelayState":"abc","SAMLResponse":"PHNhbWw+"})"), ""},
        {"https://127.0.0.1:35001/?SAMLResponse&SAMLResponse=second&empty", Mode::aws, cancel, Effect::evaluateScript,
         awsResult(R"({"SAMLResponse":"second","empty":""})"), ""},
        {"openvpn://127.0.0.1:35001/?SAMLResponse=x", Mode::aws, cancel, Effect::evaluateScript,
         awsResult(R"({"SAMLResponse":"x"})"), ""},
        {"http://127.0.0.1:35001/?RelayState=abc", Mode::aws, cancel, Effect::none, "", ""},
        {"http://127.0.0.1:35001/", Mode::aws, cancel, Effect::none, "", ""},
        {saml, Mode::openvpn, allow, Effect::none, "", ""},
        {saml, Mode::watchguard, allow, Effect::none, "", ""},
        {"http://127.0.0.1:35002/?SAMLResponse=x", Mode::aws, allow, Effect::none, "", ""},
        {"http://localhost:35001/?SAMLResponse=x", Mode::aws, allow, Effect::none, "", ""},
        // Profile links: the page announces the URL; anything else of the scheme is only cancelled.
        {"openvpn://import-profile/https://vpn.example.com/rest/GetUserlogin?x=1", Mode::openvpn, cancel,
         Effect::announceProfileDownload, announce("https://vpn.example.com/rest/GetUserlogin?x=1"), ""},
        {"openvpn://import-profile/:no-scheme", Mode::openvpn, cancel, Effect::none, "", ""},
        {R"(openvpn://import-profile/https://vpn.example.com/a"b)", Mode::openvpn, cancel, Effect::refuseToOpen, "",
         R"(openvpn://import-profile/https://vpn.example.com/a"b)"},
        {R"(openvpn://import-profile/https://vpn.example.com/a\b)", Mode::openvpn, cancel, Effect::refuseToOpen, "",
         R"(openvpn://import-profile/https://vpn.example.com/a\b)"},
        {"openvpn://connect-done", Mode::openvpn, cancel, Effect::none, "", ""},
        {"https://vpn.example.com/login", Mode::watchguard, allow, Effect::none, "", ""},
        {"http://vpn.example.com/login", Mode::openvpn, allow, Effect::none, "", ""},
        // Everything else is cancelled, and never handed to the system by the page alone ...
        {"mailto:help@example.com", Mode::openvpn, cancel, Effect::refuseToOpen, "", "mailto:help@example.com"},
        {"x-custom-handler:run?file=/tmp/x", Mode::openvpn, cancel, Effect::refuseToOpen, "", "x-custom-handler:run?file=/tmp/x"},
        {"com-okta-authenticator:/deviceChallenge?challengeRequest=x", Mode::openvpn, cancel, Effect::refuseToOpen, "",
         "com-okta-authenticator:/deviceChallenge?challengeRequest=x"},
        {"data:text/html,hello", Mode::aws, cancel, Effect::refuseToOpen, "", "data:text/html,hello"},
        {"file:///usr/bin/xterm", Mode::openvpn, cancel, Effect::refuseToOpen, "", "file:///usr/bin/xterm"},
        {"xterm", Mode::openvpn, cancel, Effect::refuseToOpen, "", "xterm"},
    };
    // ... nor on a click, but for a mail link.
    const Case clicked[] = {
        {"mailto:help@example.com", Mode::openvpn, cancel, Effect::openWithSystem, "", "mailto:help@example.com"},
        {"https://vpn.example.com/help", Mode::openvpn, allow, Effect::none, "", ""},
        {"x-custom-handler:run?file=/tmp/x", Mode::openvpn, cancel, Effect::refuseToOpen, "", "x-custom-handler:run?file=/tmp/x"},
        {"com-okta-authenticator:/deviceChallenge?challengeRequest=x", Mode::openvpn, cancel, Effect::refuseToOpen, "",
         "com-okta-authenticator:/deviceChallenge?challengeRequest=x"},
        {"ftp://files.example.com/a", Mode::openvpn, cancel, Effect::refuseToOpen, "", "ftp://files.example.com/a"},
        {"file:///usr/bin/xterm", Mode::openvpn, cancel, Effect::refuseToOpen, "", "file:///usr/bin/xterm"},
        {"openvpn://connect-done", Mode::openvpn, cancel, Effect::none, "", ""},
    };
    // The two tables differ in length and so in array type; wrapping each in a span gives the
    // conditional a single type. The click flag picks the table and is also passed to the
    // decision, so a row is tried only with the flag its table stands for.
    for (const bool click : {false, true}) {
        for (const auto& c : click ? std::span<const Case>(clicked) : std::span<const Case>(cases)) {
            // The mail link is the row where the click matters: unclicked it is refused, clicked
            // it goes to the system. The authenticator and file links are refused in both tables.
            const auto decision = decideNavigation(action(c.url, click), c.mode);
            EXPECT_EQ(decision.policy, c.policy) << c.url << (click ? " clicked" : "");
            EXPECT_EQ(decision.effect, c.effect) << c.url << (click ? " clicked" : "");
            EXPECT_EQ(decision.script, c.script) << c.url << (click ? " clicked" : "");
            // The address is expected for refusals as well as for openings. It stays empty for a
            // profile announcement, whose address travels inside the script.
            EXPECT_EQ(decision.url, c.opened) << c.url << (click ? " clicked" : "");
        }
    }
}

// Both ends of the range are tested from either side: 199 is cancelled and 200 allowed, 401
// allowed and 402 cancelled.
TEST(WebAuthenticationPolicy, ResponsesFrom200To401AreShown)
{
    using Policy = platform::WebNavigationResponsePolicy;
    const std::pair<long, Policy> cases[] = {{199, Policy::cancel}, {200, Policy::allow}, {302, Policy::allow},
                                             {401, Policy::allow},  {402, Policy::cancel}, {404, Policy::cancel},
                                             {500, Policy::cancel}};
    for (const auto& [status, policy] : cases) EXPECT_EQ(decideResponse(status), policy) << status;
}

// The status chooses between two wordings. From 200 to 401 the message quotes the load error and
// adds the code; outside that range it names the code alone, so a time-out after a 404 mentions
// only the 404. Zero, the window's initial status, falls in the second group.
TEST(WebAuthenticationPolicy, AFailedLoadSaysWhatTheLatestResponseWas)
{
    // One error serves all the rows, so differences between the messages come from the status
    // alone.
    const platform::WebError timedOut{platform::WebError::timedOut, "The request timed out."};
    const std::pair<long, std::string> cases[] = {
        {0, "Error: Authentication URL failed to load. Server returned HTTP code 0."},
        {199, "Error: Authentication URL failed to load. Server returned HTTP code 199."},
        {200, "Error: Authentication URL failed to load. The request timed out. Last status code: 200"},
        {401, "Error: Authentication URL failed to load. The request timed out. Last status code: 401"},
        {404, "Error: Authentication URL failed to load. Server returned HTTP code 404."},
    };
    // Whole strings are compared, punctuation included: the wording that quotes the error ends in
    // the bare code, with no full stop, while the other ends in one.
    for (const auto& [status, message] : cases) EXPECT_EQ(loadFailureMessage(status, timedOut), message) << status;
}

} // namespace

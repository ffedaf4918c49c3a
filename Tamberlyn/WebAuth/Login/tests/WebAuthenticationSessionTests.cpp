// The web authentication session on the headless host: which surface each method opens and how,
// the added query item, and the prompt that asks for the method (its texts, its answers and
// what it stores in the configuration file). The browser's opening is recorded, not run.
#include "Tamberlyn/WebAuth/Login/WebAuthenticationSession.hpp"
#include "Tamberlyn/WebAuth/Login/tests/WebLoginTestSupport.hpp"
#include "tests/support/DesktopTree.hpp"

#include "platform/ui/Application.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/Window.hpp"
#include "platform/ui/Workspace.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

using namespace weblogintest;
using Strings = std::vector<std::string>;
using Mode = WebAuthenticationMode;
namespace fs = std::filesystem;

// The URL already has a query, so an added item must be joined with "&". The optional is
// dereferenced during static initialization, so the text has to stay parseable.
const platform::URL loginURL = *platform::URL::parse("https://vpn.example.com/login?state=1");

// Binary mode keeps line ends as they are, so the result can be compared with the text that was
// written. A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class WebAuthenticationSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // No engine: the login window has no web view here.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }
    void SetUp() override
    {
        platform::Application::shared().setHost(host);
        // The opener is shared by the whole process and captures this fixture, so it must be taken
        // out again before the fixture is destroyed. Each opening lands in `opened`, in order.
        platform::Workspace::setURLOpener([this](const std::string& url) {
            opened.push_back(url);
            return true;
        });
    }
    void TearDown() override
    {
        // Sessions end first, then the work they queued runs, and only then is the opener removed.
        // In this order a late opening is still recorded instead of reaching an opener that is no
        // longer there.
        for (auto& session : sessions) session->end();
        drainMainQueue();
        platform::Workspace::setURLOpener(nullptr);
    }

    // A connecting OpenVPN connection whose configuration file is `text`.
    std::shared_ptr<RecordingConnection> connection(const std::string& text = "client\nremote vpn.example.com\n")
    {
        // The counter gives every connection a file of its own. The member names the latest one,
        // so a test that makes two connections reads the second one's file afterwards.
        configurationFile = desktop.root() / ("config-" + std::to_string(++files) + ".ovpn");
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the connection is made.
        std::ofstream(configurationFile) << text;
        auto made = requesters.connection(State::connecting, text, configurationFile);
        // From here on `journal` is the journal of this connection; events of an earlier one are
        // no longer seen through it.
        journal = made->journal;
        return made;
    }
    // Starts a session and keeps it in `sessions`, so that it lives until TearDown ends it even if
    // the test drops its pointer. `ephemeral` is true by default, which lets a test tell the
    // prompt's choice from the value passed in.
    std::shared_ptr<WebAuthenticationSession> begin(std::shared_ptr<WebAuthenticationDelegate> delegate, Mode mode,
                                                    const std::string& method, bool hide = false, bool ephemeral = true,
                                                    const platform::URL& url = loginURL)
    {
        auto session = WebAuthenticationSession::begin(url, std::move(delegate), mode, method, hide, ephemeral,
                                                       std::nullopt, std::nullopt);
        sessions.push_back(session);
        return session;
    }

    // Members are destroyed in reverse order, so the sessions and requesters go before the
    // directory tree that holds their files.
    platform::webtest::DesktopTree desktop;
    std::shared_ptr<platform::HeadlessWindowHost> host = std::make_shared<platform::HeadlessWindowHost>();
    Requesters requesters;
    // Starts as an empty journal, so it can be read before a connection has replaced it.
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    fs::path configurationFile;
    int files = 0;
    Strings opened;
    std::vector<std::shared_ptr<WebAuthenticationSession>> sessions;
};

TEST(WebAuthenticationSessionURL, AddsTheItemWhereTheQueryNeedsItUnlessAnEqualOneIsThere)
{
    struct Case {
        const char* url;
        const char* name;
        const char* value;
        const char* expected;
    };
    // A bare "?" takes the item without "&", and a trailing "&" is not doubled. The item goes
    // before the fragment. Names and values are compared after decoding, so "%74rue" counts as
    // "true" and nothing is added. "embedded=false" and a bare "embedded" are not equal to it:
    // they stay and the item is appended. In the last row space, "+", "&" and "=" are escaped as
    // %20, %2B, %26 and %3D, while "/" and "?" may stand in a query as they are.
    const std::vector<Case> cases = {
        {"https://h.example/p", "embedded", "true", "https://h.example/p?embedded=true"},
        {"https://h.example/p?", "embedded", "true", "https://h.example/p?embedded=true"},
        {"https://h.example/p?a=1&", "embedded", "true", "https://h.example/p?a=1&embedded=true"},
        {"https://h.example/p?a=1", "embedded", "true", "https://h.example/p?a=1&embedded=true"},
        {"https://h.example/p?a=1#top", "embedded", "true", "https://h.example/p?a=1&embedded=true#top"},
        // A second "#" cannot be in a URL; its escaped form stays part of the one fragment.
        {"https://h.example/p#a%23b?c", "embedded", "true", "https://h.example/p?embedded=true#a%23b?c"},
        {"https://h.example/p?x=1&embedded=true", "embedded", "true", "https://h.example/p?x=1&embedded=true"},
        {"https://h.example/p?embedded=%74rue", "embedded", "true", "https://h.example/p?embedded=%74rue"},
        {"https://h.example/p?embedded=false", "embedded", "true", "https://h.example/p?embedded=false&embedded=true"},
        {"https://h.example/p?embedded", "embedded", "true", "https://h.example/p?embedded&embedded=true"},
        {"https://h.example/p", "a b+c", "x&y=z/?", "https://h.example/p?a%20b%2Bc=x%26y%3Dz/?"},
    };
    for (const auto& c : cases) {
        const auto url = platform::URL::parse(c.url);
        // Stops here if the row's URL does not parse, since the next line dereferences it.
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(WebAuthenticationSession::url(*url, c.name, c.value).string(), c.expected) << c.url;
    }
    EXPECT_FALSE(platform::URL::parse("https://h.example/p#a#b"));
}

TEST(WebAuthenticationSessionURL, OnlyOpenVPNPagesGetEmbeddedAndOnlyAnExactOneHides)
{
    // The aws and watchguard modes must get the URL back unchanged; openvpn gets the item after
    // the existing "state=1".
    for (Mode mode : {Mode::openvpn, Mode::aws, Mode::watchguard})
        EXPECT_EQ(WebAuthenticationSession::pageURL(loginURL, mode).string(),
                  mode == Mode::openvpn ? "https://vpn.example.com/login?state=1&embedded=true" : loginURL.string());
    // The name must match in its exact case and the decoded value must be exactly "1": "%31"
    // hides, while "11", "0" and a bare name do not.
    const std::vector<std::pair<const char*, bool>> hidden = {
        {"?OVPN_WEBVIEW_HIDDEN=1", true},  {"?a=b&OVPN_WEBVIEW_HIDDEN=%31", true}, {"?OVPN_WEBVIEW_HIDDEN=0", false},
        {"?OVPN_WEBVIEW_HIDDEN", false},   {"?ovpn_webview_hidden=1", false},       {"?OVPN_WEBVIEW_HIDDEN=1 ", false},
        {"?OVPN_WEBVIEW_HIDDEN=11", false}, {"", false},
    };
    for (const auto& [query, hides] : hidden) {
        auto url = platform::URL::parse(std::string("https://vpn.example.com/login") + query);
        // The row with a trailing space may be refused by the parser already. Such a row must then
        // be one that does not hide, so a hiding row cannot drop out of the test unnoticed.
        if (!url) {
            EXPECT_FALSE(hides) << query;
            continue;
        }
        EXPECT_EQ(WebAuthenticationSession::asksToBeHidden(*url), hides) << query;
    }
}

TEST_F(WebAuthenticationSessionTest, TheMethodChoosesTheSurfaceExactlyAndTheWindowHidesAsAsked)
{
    struct Case {
        const char* name;
        Mode mode;
        const char* method;
        bool hide;
        const char* query;
        // The surface expected for the case; `hidden` is looked at only when that is the window.
        enum { window, browser, prompt } surface;
        bool hidden;
    };
    // The method is matched exactly: "internal" gives the window and "external" the browser.
    // "auto", "Internal" and "External" give the prompt, so an unknown method asks instead of
    // failing. Either the requester's flag or the page's query item is enough to hide the window,
    // in aws mode as well.
    const std::vector<Case> cases = {
        {"internal", Mode::openvpn, "internal", false, "", Case::window, false},
        {"other case is not internal", Mode::openvpn, "Internal", false, "", Case::prompt, false},
        {"external", Mode::openvpn, "external", false, "", Case::browser, false},
        {"other case is not external", Mode::aws, "External", false, "", Case::prompt, false},
        {"auto", Mode::aws, "auto", false, "", Case::prompt, false},
        {"requester hides", Mode::openvpn, "internal", true, "", Case::window, true},
        {"page hides", Mode::openvpn, "internal", false, "?OVPN_WEBVIEW_HIDDEN=1", Case::window, true},
        {"page hides in mode aws too", Mode::aws, "internal", false, "?OVPN_WEBVIEW_HIDDEN=1", Case::window, true},
        {"0 does not hide", Mode::openvpn, "internal", false, "?OVPN_WEBVIEW_HIDDEN=0", Case::window, false},
        {"a bare name does not hide", Mode::openvpn, "internal", false, "?OVPN_WEBVIEW_HIDDEN", Case::window, false},
        {"other case does not hide", Mode::openvpn, "internal", false, "?Ovpn_Webview_Hidden=1", Case::window, false},
    };
    for (const auto& c : cases) {
        const auto url = *platform::URL::parse(std::string("https://vpn.example.com/login") + c.query);
        auto session = begin(connection(), c.mode, c.method, c.hide, true, url);
        EXPECT_EQ(session->mode, c.mode) << c.name;
        // The three checks together prove that the expected surface exists and that the other two
        // do not.
        EXPECT_EQ(session->webAuthenticationWindow != nullptr, c.surface == Case::window) << c.name;
        EXPECT_EQ(session->webAuthenticationBrowser != nullptr, c.surface == Case::browser) << c.name;
        EXPECT_EQ(session->promptAuthenticationWindow != nullptr, c.surface == Case::prompt) << c.name;
        if (c.surface == Case::window) {
            EXPECT_EQ(session->webAuthenticationWindow->hideWebView, c.hidden) << c.name;
            EXPECT_EQ(session->webAuthenticationWindow->mode, c.mode) << c.name;
        }
        session->end();
        // Ending releases the surface, whichever it was, but the session object stays readable and
        // keeps its mode.
        EXPECT_FALSE(session->webAuthenticationWindow || session->webAuthenticationBrowser ||
                     session->promptAuthenticationWindow)
            << c.name;
        EXPECT_EQ(session->mode, c.mode) << c.name;
    }
    // The browser gets the URL as given: "embedded" is for the login window only.
    EXPECT_EQ(opened, Strings{"https://vpn.example.com/login"});
}

TEST_F(WebAuthenticationSessionTest, ThePromptAsksWithItsTextsInOrder)
{
    // Two name lines: the prompt below shows the last one, and its words, written with two spaces
    // between them, come out with one, as "Office VPN".
    auto session = begin(connection("client\n#tamberlyn name Office\n#tamberlyn name Office  VPN\n"), Mode::aws, "auto");
    auto alert = session->promptAuthenticationWindow;
    ASSERT_TRUE(alert);
    EXPECT_TRUE(alert->window()->isVisible());
    EXPECT_EQ(alert->window()->frame().size.width, 540);
    EXPECT_EQ(alert->titleLabel->stringValue(), "Web Authentication in Browser Requested");
    EXPECT_EQ(alert->messageLabel->stringValue(),
              "The VPN connection Office VPN is requesting that web authentication should take place using your "
              "default web browser. Please choose whether to allow this below.");
    // The order is part of the contract: other tests choose an item by its index, 0 for the shared
    // browser, 1 for the private one and 2 for the login window.
    EXPECT_EQ(alert->dropDownPopUp->itemTitles(),
              (Strings{"Open in Web Browser", "Open in Web Browser (Private Mode)", "Open in Tamberlyn"}));
    EXPECT_EQ(alert->dropDownPopUp->indexOfSelectedItem(), 0);
    EXPECT_EQ(alert->suppressionCheckbox->stringValue(), "Always use this method when authenticating");
    EXPECT_EQ(alert->firstButton->stringValue(), "Continue");
    EXPECT_EQ(alert->secondButton->stringValue(), "Cancel");
    EXPECT_EQ(alert->thirdButton, nullptr);
    // Asking alone neither logs nor reports anything; the requester hears only of an answer.
    EXPECT_TRUE(journal->events().empty());

    // This requester is no connection with a configuration file. The login window's title calls it
    // "Plain", yet the prompt falls back to "Unnamed Connection".
    auto plain = std::make_shared<RecordingRequester>();
    auto unnamed = begin(plain, Mode::openvpn, "auto");
    EXPECT_NE(unnamed->promptAuthenticationWindow->messageLabel->stringValue().find("connection Unnamed Connection is"),
              std::string::npos);
}

TEST_F(WebAuthenticationSessionTest, CancelReportsAndStoresNothingAndContinueUntouchedOpensTheSharedBrowser)
{
    const std::string text = "client\nremote vpn.example.com\n";
    auto cancelled = begin(connection(text), Mode::aws, "auto");
    // The box is ticked before Cancel to show that the tick alone stores nothing: the file must
    // keep its text and only the failure is reported.
    cancelled->promptAuthenticationWindow->suppressionCheckbox->performClick();
    cancelled->promptAuthenticationWindow->secondButton->performClick();
    EXPECT_EQ(journal->events(), Strings{"failed:Web Auth Prompt Cancelled"});
    EXPECT_EQ(readFile(configurationFile), text);
    EXPECT_FALSE(cancelled->webAuthenticationWindow || cancelled->webAuthenticationBrowser);
    EXPECT_TRUE(opened.empty());

    // The session is begun with ephemeral true, but the untouched prompt stands on item 0, the
    // shared browser. The answer overrides the argument, so the browser session must not be
    // ephemeral.
    auto continued = begin(connection(text), Mode::openvpn, "auto", false, true);
    continued->promptAuthenticationWindow->firstButton->performClick();
    // Both assertions stop the test before a null pointer is dereferenced below.
    ASSERT_TRUE(continued->webAuthenticationBrowser);
    ASSERT_TRUE(continued->webAuthenticationBrowser->authSession);
    EXPECT_FALSE(continued->webAuthenticationBrowser->authSession->prefersEphemeralWebBrowserSession);
    EXPECT_EQ(opened, Strings{loginURL.string()});
    // The journal belongs to the second connection now, so the failure of the cancelled login is
    // not in it.
    EXPECT_EQ(journal->events(), Strings{"log:info:Web authentication browser started..."});
    EXPECT_EQ(readFile(configurationFile), text);
}

TEST_F(WebAuthenticationSessionTest, EachRememberedChoiceIsWrittenToTheFileAndTheNextLoginAsksNothing)
{
    // `item` is the index in the pop-up; `method` and `ephemeral` are the parameters expected in
    // the file afterwards, where nullopt means that the command must be absent.
    struct Case {
        int item;
        std::optional<std::string> method, ephemeral;
        bool window, privateBrowser;
    };
    // Item 1, for example, must store "external" and "true" and open a private browser. Item 2
    // stores "internal" and removes the ephemeral command, which has no meaning for the window.
    const std::vector<Case> cases = {
        {0, "external", "false", false, false},
        {1, "external", "true", false, true},
        {2, "internal", std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        // A stored "ephemeral" that the window's choice removes.
        auto requester = connection("client\nremote vpn.example.com\n#tamberlyn web-authentication-ephemeral true\n");
        // Hiding is requested here so that the window choice can show that the flag survives the
        // detour through the prompt.
        auto session = begin(requester, Mode::aws, "auto", true);
        auto alert = session->promptAuthenticationWindow;
        // The choice and the tick have to come before Continue, which acts on both at once.
        alert->dropDownPopUp->chooseItem(c.item);
        alert->suppressionCheckbox->performClick();
        alert->firstButton->performClick();
        EXPECT_EQ(session->webAuthenticationWindow != nullptr, c.window) << c.item;
        EXPECT_EQ(session->webAuthenticationBrowser != nullptr, !c.window) << c.item;
        if (c.window) EXPECT_TRUE(session->webAuthenticationWindow->hideWebView);
        if (!c.window)
            EXPECT_EQ(session->webAuthenticationBrowser->authSession->prefersEphemeralWebBrowserSession, c.privateBrowser);

        // The file is read back through the configuration parser, so the check rests on what the
        // next reader will find and not on how the lines are laid out.
        const auto stored = corvantis::OpenVPNConfiguration::fromString(readFile(configurationFile), configurationFile);
        EXPECT_EQ(stored->getFirstParameterOfMetaCommand("web-authentication-method"), c.method) << c.item;
        EXPECT_EQ(stored->getFirstParameterOfMetaCommand("web-authentication-ephemeral"), c.ephemeral) << c.item;
        session->end();

        // The requester reads its choice again for the next request: no prompt.
        auto next = begin(requester, Mode::aws, *stored->getFirstParameterOfMetaCommand("web-authentication-method"));
        EXPECT_FALSE(next->promptAuthenticationWindow) << c.item;
        EXPECT_EQ(next->webAuthenticationWindow != nullptr, c.window) << c.item;
        next->end();
    }
}

TEST_F(WebAuthenticationSessionTest, TheCheckboxOfAnotherRequesterStoresNothingAndEndWithThePromptOpenReportsNothing)
{
    // This requester has no configuration file to write to. The tick is passed over without an
    // error and the chosen window still opens.
    auto plain = std::make_shared<RecordingRequester>();
    auto other = begin(plain, Mode::aws, "auto");
    other->promptAuthenticationWindow->dropDownPopUp->chooseItem(2);
    other->promptAuthenticationWindow->suppressionCheckbox->performClick();
    other->promptAuthenticationWindow->firstButton->performClick();
    EXPECT_TRUE(other->webAuthenticationWindow);
    EXPECT_TRUE(plain->journal->events().empty());

    const std::string text = "client\n";
    auto session = begin(connection(text), Mode::aws, "auto");
    // Keeping a pointer of its own lets the test press the buttons after the session has let go of
    // the prompt.
    auto alert = session->promptAuthenticationWindow;
    session->end();
    EXPECT_FALSE(alert->window()->isVisible());
    EXPECT_FALSE(session->promptAuthenticationWindow);
    // Even a press that reaches the closed prompt answers nothing.
    alert->firstButton->performClick();
    alert->secondButton->performClick();
    // Runs whatever the presses may have queued, so that a late answer would show up in the checks
    // that follow.
    drainMainQueue();
    EXPECT_TRUE(journal->events().empty());
    EXPECT_FALSE(session->webAuthenticationBrowser || session->webAuthenticationWindow);
    EXPECT_EQ(readFile(configurationFile), text);
    session->end();  // again: nothing
}

} // namespace

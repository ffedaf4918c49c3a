// WebKitGTK itself behind the web view: pages from a loopback HTTPS server whose CA only the
// tests know, scripts and messages, policies, cookies, trust, time-outs and stops.
#include <gtk/gtk.h>

#include <chrono>

#include "platform/foundation/PropertyListJSON.hpp"
#include "platform/ui/Window.hpp"
#include "platform/ui/gtk/GtkWindowHost.hpp"
#include "tests/support/WebTestSupport.hpp"

using namespace platform;
using namespace platform::webtest;

// Fontconfig and GLib keep their caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libglib-2.0.so\n"; }

namespace {

// Puts the kind of the body before its text, so that a string holding JSON can be told from an
// object. The posted text {"type":"CONNECT_SUCCESS"} gives "string {...}", the same thing posted
// as an object would give "dictionary {...}", and the number 7 gives "other 7".
std::string dictionaryText(const std::optional<PropertyList>& body) {
  if (!body) return "none";
  if (body->asString()) return "string " + *body->asString();
  const Data json = jsonData(*body);
  return (body->asDictionary() ? "dictionary " : "other ") + std::string(json.begin(), json.end());
}

TEST_F(WebTest, PagesGetTheCustomUserAgentAndRunUserScriptsInEveryFrame) {
  // The view refers to its delegate weakly, so this local pointer has to live as long as the loads
  // whose callbacks are counted.
  auto recorder = std::make_shared<Recorder>();
  auto view = makeView(recorder);
  ASSERT_TRUE(view);
  // Read before the custom agent is set, so this is the engine's own text. The suffix is added to
  // it below, and the echo page must show both together.
  const std::string engine = view->userAgent();
  EXPECT_NE(engine.find("AppleWebKit"), std::string::npos) << engine;
  view->setCustomUserAgent(engine + " Tamberlyn/9.9");
  EXPECT_TRUE(view->allowsContentJavaScript());
  // The server echoes the request's headers as the page's text.
  ASSERT_TRUE(loadAndWait(*view, *recorder, url("/echo")));
  EXPECT_EQ(recorder->finishes, 1);
  // The echoed header shows what was really sent with the request, which a look at the setter's
  // stored value would not.
  EXPECT_NE(evaluateText(*view, "document.body.innerText").find(engine + " Tamberlyn/9.9"), std::string::npos);

  // Each script stores the readyState it finds, which tells when it ran: "loading" at the
  // document's start, "interactive" once it is parsed. The third is for the main frame only, so
  // its mark must be missing in the iframe.
  view->addUserScript("window.startRan = document.readyState;", UserScriptInjectionTime::atDocumentStart, false);
  view->addUserScript("window.endRan = document.readyState;", UserScriptInjectionTime::atDocumentEnd, false);
  view->addUserScript("window.topOnly = true;", UserScriptInjectionTime::atDocumentStart, true);
  // Turns off the scripts of the page itself. The inline scripts of both documents then leave no
  // mark, while the user scripts and the evaluated checks go on working.
  view->setAllowsContentJavaScript(false);
  const std::string frame = pageText("<title>inner</title><script>window.inline = true;</script>");
  ASSERT_TRUE(loadAndWait(*view, *recorder,
                          page("<title>outer</title><script>window.inline = true;</script><iframe src='" + frame +
                               "'></iframe>")));
  // The frame is polled for its own title, because its document may arrive later than the outer
  // one. The check of frames[0] first keeps the script from throwing while there is no frame.
  ASSERT_TRUE(RunLoop::main().runUntil(
      [&] { return evaluateText(*view, "frames[0] && frames[0].document.title") == "inner"; }, 10s));
  // Gives four words for a window: start, end, topOnly, inline. String() is needed around each
  // value, as join would turn an undefined one into an empty text and the word would be lost.
  auto states = [&](const std::string& w) {
    return evaluateText(*view, "[String(" + w + ".startRan), String(" + w + ".endRan), String(" + w +
                                   ".topOnly), String(" + w + ".inline)].join(' ')");
  };
  EXPECT_EQ(states("window"), "loading interactive true undefined");
  EXPECT_EQ(states("frames[0]"), "loading interactive undefined undefined");
  // Both settings are turned round and a new page is loaded, so the four words turn round too: no
  // user script leaves a mark and the inline script does.
  view->removeAllUserScripts();
  view->setAllowsContentJavaScript(true);
  ASSERT_TRUE(loadAndWait(*view, *recorder, page("<script>window.inline = true;</script>")));
  EXPECT_EQ(states("window"), "undefined undefined undefined true");
  EXPECT_TRUE(recorder->provisionalFailures.empty() && recorder->failures.empty());
}

TEST_F(WebTest, PostedMessagesArriveAsPropertyListsAndARemovedHandlerGetsNone) {
  auto recorder = std::make_shared<Recorder>();
  auto view = makeView(recorder);
  ASSERT_TRUE(view);
  std::vector<std::string> got, other;
  ASSERT_TRUE(view->addScriptMessageHandler("jsHandler", [&](const WebScriptMessage& m) {
    got.push_back(m.name + ": " + dictionaryText(m.body));
  }));
  ASSERT_TRUE(view->addScriptMessageHandler("other", [&](const WebScriptMessage& m) { other.push_back(dictionaryText(m.body)); }));
  // A taken name is refused and the first handler stays in place: the 7 posted further down still
  // arrives in the first one's list.
  EXPECT_FALSE(view->addScriptMessageHandler("other", [](const WebScriptMessage&) {}));
  // The page's own messages go to the handler through a relay, from the page and its frame.
  view->addUserScript("window.addEventListener('message', function(e) { "
                      "window.webkit.messageHandlers.jsHandler.postMessage(e.data); });",
                      UserScriptInjectionTime::atDocumentEnd, false);
  ASSERT_TRUE(loadAndWait(*view, *recorder, page("<title>bridge</title>")));
  // Three kinds of value take the same way through the relay: an object, a text that happens to be
  // JSON and must stay a text, and an object whose null member is dropped. They are expected in
  // the order they were posted.
  evaluate(*view, "window.postMessage({type: 'ACTION_REQUIRED', data: {k: 'v', n: 2}}, '*');"
                  "window.postMessage(JSON.stringify({type: 'CONNECT_SUCCESS'}), '*');"
                  "window.postMessage({type: 'X', data: null}, '*');");
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return got.size() >= 3; }, 10s));
  EXPECT_EQ(got, (std::vector<std::string>{R"(jsHandler: dictionary {"data":{"k":"v","n":2},"type":"ACTION_REQUIRED"})",
                                           R"(jsHandler: string {"type":"CONNECT_SUCCESS"})",
                                           R"(jsHandler: dictionary {"type":"X"})"}));
  evaluate(*view, "window.webkit.messageHandlers.other.postMessage(7)");
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return other.size() == 1; }, 10s));
  EXPECT_EQ(other.front(), "other 7");

  // Only this name goes; jsHandler keeps working and serves as the marker for the check that
  // follows.
  view->removeScriptMessageHandler("other");
  EXPECT_EQ(evaluateText(*view, "String(window.webkit.messageHandlers.other)"), "undefined");
  // With the handler gone, the first call throws on undefined, and the catch lets the script reach
  // the second. Once 'after' has arrived, a 'late' message posted before it would have had its
  // chance, so the count of the other list can be checked.
  evaluate(*view, "try { window.webkit.messageHandlers.other.postMessage('late'); } catch (e) {}"
                  "window.webkit.messageHandlers.jsHandler.postMessage('after');");
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return got.size() == 4; }, 10s));
  EXPECT_EQ(got.back(), "jsHandler: string after");
  EXPECT_EQ(other.size(), 1u);
  // A handler that removes every handler while it runs.
  ASSERT_TRUE(view->addScriptMessageHandler("other", [&](const WebScriptMessage&) {
    // The note is taken before the removal, which also drops the handler that is running at that
    // moment; nothing captured is used after it.
    other.push_back("removing");
    view->removeAllScriptMessageHandlers();
  }));
  evaluate(*view, "window.webkit.messageHandlers.other.postMessage(1)");
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return other.size() == 2; }, 10s));
  // A missing window.webkit counts as removed just as a missing handler does. The typeof test has
  // to come first, since reading messageHandlers of an undefined object would throw.
  EXPECT_EQ(evaluateText(*view, "String(typeof window.webkit === 'undefined' || !window.webkit.messageHandlers.jsHandler)"),
            "true");
}

TEST_F(WebTest, TheActionPolicySeesEachNavigationInEveryFrameAndCancelsIt) {
  auto recorder = std::make_shared<Recorder>();
  auto view = makeView(recorder);
  ASSERT_TRUE(view);
  // The first load of a view asks for trust and loads again; from then on each navigation asks once.
  ASSERT_TRUE(loadAndWait(*view, *recorder, url("/echo")));
  // Drops what the first load recorded, its repeat after the trust question included, so that the
  // exact lists below hold only the navigations they name.
  recorder->actions.clear();
  const URL inner = page("<title>inner</title>");
  const URL outer = page("<title>outer</title><iframe src='" + inner.string() + "'></iframe>");
  ASSERT_TRUE(loadAndWait(*view, *recorder, outer));
  ASSERT_TRUE(RunLoop::main().runUntil(
      [&] { return evaluateText(*view, "frames[0] && frames[0].document.title") == "inner"; }, 10s));
  // The comparison is exact: one question for the outer page, then one for its frame, and none
  // repeated.
  EXPECT_EQ(recorder->actions, (std::vector<std::string>{outer.string(), inner.string()}));

  const std::string elsewhere = url("/echo?elsewhere").string();
  // Builds a script that clicks a link with the target _blank, so the navigation heads for a new
  // window and not for the page or its frame.
  auto newWindow = [](const std::string& target) {
    return "var a = document.createElement('a'); a.href = '" + target +
           "'; a.target = '_blank'; document.body.appendChild(a); a.click();";
  };
  // Lets only parsed https addresses through. The about:blank, mailto and openvpn cases are
  // therefore refused, while the https address at the end of the test is allowed.
  recorder->allowAction = [](const WebNavigationAction& a) { return a.url && a.url->scheme() == "https"; };
  struct Case {
    std::string script, url;
  } cases[] = {
      {"location.href = 'about:blank'", "about:blank"},
      {"location.href = 'mailto:help@example.com'", "mailto:help@example.com"},
      {"location.href = 'openvpn://import-profile/https://example.com/p'", "openvpn://import-profile/https://example.com/p"},
      {"frames[0].location.href = 'about:blank'", "about:blank"},
      {newWindow("mailto:new@example.com"), "mailto:new@example.com"},
      {newWindow("openvpn://done"), "openvpn://done"},
  };
  for (const auto& c : cases) {
    recorder->actions.clear();
    evaluate(*view, c.script);
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return !recorder->actions.empty(); }, 5s)) << c.script;
    EXPECT_EQ(recorder->actions, std::vector<std::string>{c.url}) << c.script;
    // The condition is never true, so this simply runs the loop for 100 ms. A navigation that went
    // on in spite of the refusal gets time to replace a document, which the two titles would then
    // show.
    RunLoop::main().runUntil([] { return false; }, 100ms);
    EXPECT_EQ(evaluateText(*view, "document.title + ' ' + frames[0].document.title"), "outer inner") << c.script;
  }
  // An allowed navigation of the frame goes on.
  recorder->actions.clear();
  // This address is https, so the same policy that refused the six cases allows it, and the frame
  // must really arrive there.
  evaluate(*view, "frames[0].location.href = '" + elsewhere + "'");
  EXPECT_TRUE(RunLoop::main().runUntil(
      [&] { return evaluateText(*view, "frames[0].location.href") == elsewhere; }, 10s));
  EXPECT_EQ(recorder->actions, std::vector<std::string>{elsewhere});
}

TEST_F(WebTest, ResponsesReachTheirPolicyAndCookiesAreListedAndDeleted) {
  auto recorder = std::make_shared<Recorder>();
  auto view = makeView(recorder);
  ASSERT_TRUE(view);
  // A 404 is refused by the policy: the load fails before its page is shown, without a finish.
  ASSERT_TRUE(loadAndWait(*view, *recorder, url("/missing")));
  EXPECT_EQ(recorder->responses, std::vector<long>{404});
  ASSERT_EQ(recorder->provisionalFailures.size(), 1u);
  // A response refused by the policy must not look like a stopped load, so its code has to differ
  // from -999.
  EXPECT_NE(recorder->provisionalFailures[0].code, WebError::cancelled);
  EXPECT_EQ(recorder->finishes, 0);

  ASSERT_TRUE(loadAndWait(*view, *recorder, url("/cookies")));
  EXPECT_EQ(recorder->finishes, 1);
  auto names = [&] {
    std::optional<std::vector<WebCookie>> cookies;
    view->getAllCookies([&](std::vector<WebCookie> all) { cookies = std::move(all); });
    RunLoop::main().runUntil([&] { return cookies.has_value(); }, 10s);
    std::vector<std::string> out;
    for (const auto& c : cookies.value_or(std::vector<WebCookie>{}))
      out.push_back(c.name + "=" + c.value + " " + c.domain + c.path + (c.secure ? " secure" : ""));
    std::sort(out.begin(), out.end());
    return std::make_pair(out, cookies.value_or(std::vector<WebCookie>{}));
  };
  auto [before, cookies] = names();
  // The list covers the whole store and not just what the current page would send: /other and
  // /echo do not match the page at /cookies, yet their cookies are there.
  EXPECT_EQ(before, (std::vector<std::string>{"elsewhere=3 127.0.0.1/other", "plain=1 127.0.0.1/",
                                              "scoped=2 127.0.0.1/echo", "secure=5 127.0.0.1/ secure"}));
  auto plain = std::find_if(cookies.begin(), cookies.end(), [](const WebCookie& c) { return c.name == "plain"; });
  ASSERT_NE(plain, cookies.end());
  bool deleted = false;
  // Takes the cookie as it was listed, with its domain and path. The three others must survive.
  view->deleteCookie(*plain, [&] { deleted = true; });
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return deleted; }, 10s));
  EXPECT_EQ(names().first, (std::vector<std::string>{"elsewhere=3 127.0.0.1/other", "scoped=2 127.0.0.1/echo",
                                                     "secure=5 127.0.0.1/ secure"}));
  // One put in by the application goes with the next load.
  bool set = false;
  view->setCookie({"added", "7", "127.0.0.1", "/", std::nullopt, false, true}, [&] { set = true; });
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return set; }, 10s));
  EXPECT_EQ(names().first, (std::vector<std::string>{"added=7 127.0.0.1/", "elsewhere=3 127.0.0.1/other",
                                                     "scoped=2 127.0.0.1/echo", "secure=5 127.0.0.1/ secure"}));
}

TEST_F(WebTest, AnUnknownCAIsAChallengeWithItsChainThatAcceptanceLoadsAndRefusalFails) {
  // Each round makes a view of its own, and an acceptance lasts only as long as its view, so
  // neither answer can affect the other round.
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    auto recorder = std::make_shared<Recorder>();
    recorder->trust = [accept](const WebServerTrustChallenge&) { return accept; };
    // The acceptance also covers an answer given from another thread, which the delegate's
    // contract permits for this handler alone.
    recorder->answerTrustFromAnotherThread = accept;
    auto view = makeView(recorder);
    ASSERT_TRUE(view);
    // Holds in the refused round as well: the wait ends with any outcome, and the checks below
    // tell a failure from a finish.
    ASSERT_TRUE(loadAndWait(*view, *recorder, page("<title>trusted</title>")));
    ASSERT_EQ(recorder->challenges.size(), 1u);
    const auto& challenge = recorder->challenges[0];
    EXPECT_EQ(challenge.host, "127.0.0.1");
    EXPECT_EQ(challenge.port, server()->port());
    EXPECT_EQ(challenge.certificateChain, (std::vector<Data>{leafDER(), caDER()}));
    if (!accept) {
      ASSERT_EQ(recorder->provisionalFailures.size(), 1u);
      EXPECT_EQ(recorder->provisionalFailures[0].code, WebError::serverCertificateUntrusted);
      // Leaves 200 ms for a finish that might still follow the failure, before the count is taken.
      RunLoop::main().runUntil([] { return false; }, 200ms);
      EXPECT_EQ(recorder->finishes, 0);
      continue;
    }
    EXPECT_EQ(recorder->finishes, 1);
    EXPECT_TRUE(recorder->provisionalFailures.empty());
    EXPECT_EQ(evaluateText(*view, "document.title"), "trusted");
    // Accepted once for the host, the certificate is not asked about again in this view.
    ASSERT_TRUE(loadAndWait(*view, *recorder, url("/echo")));
    // The count stays at one after a second load, while the finishes go up to two.
    EXPECT_EQ(recorder->challenges.size(), 1u);
    EXPECT_EQ(recorder->finishes, 2);
  }
}

TEST_F(WebTest, ASilentServerTimesOutAndAStoppedLoadIsCancelledWithoutAFinish) {
  test::SilentListener silent;
  const URL quiet = *URL::parse("https://127.0.0.1:" + std::to_string(silent.port()) + "/login");
  auto recorder = std::make_shared<Recorder>();
  auto view = makeView(recorder);
  ASSERT_TRUE(view);
  const auto started = std::chrono::steady_clock::now();
  // Two seconds replace the default of 60, which would outlast the ten-second wait below.
  view->load(quiet, 2s);
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return recorder->outcomes() > 0; }, 10s));
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the load was not given up early, with 100 ms of slack for the
  // clock; the upper one that the time-out did not come much too late.
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 4s);
  ASSERT_EQ(recorder->provisionalFailures.size(), 1u);
  EXPECT_EQ(recorder->provisionalFailures[0].code, WebError::timedOut);
  EXPECT_EQ(recorder->provisionalFailures[0].localizedDescription, "The request timed out.");

  // Without this the old time-out would satisfy the next wait at once and be taken for the result
  // of the stop.
  recorder->provisionalFailures.clear();
  // Uses the default of 60 seconds, so a failure within this test can only come from the stop and
  // not from the time-out.
  view->load(quiet);
  RunLoop::main().runUntil([] { return false; }, 300ms);
  EXPECT_TRUE(view->isLoading());
  view->stopLoading();
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return !recorder->provisionalFailures.empty(); }, 5s));
  EXPECT_EQ(recorder->provisionalFailures[0].code, WebError::cancelled);
  // Gives a second report of the same stop, or a late finish, time to show up before both are
  // ruled out.
  RunLoop::main().runUntil([] { return false; }, 300ms);
  EXPECT_EQ(recorder->finishes, 0);
  EXPECT_EQ(recorder->provisionalFailures.size(), 1u);
}

TEST_F(WebTest, AnAuthenticationRequestShowsTheServersPageWithoutADialog) {
  auto recorder = std::make_shared<Recorder>();
  auto view = makeView(recorder);
  ASSERT_TRUE(view);
  ASSERT_TRUE(loadAndWait(*view, *recorder, url("/auth")));
  // Unlike the 404 of the other test, this response is let through. Nobody gives a name or
  // password here, so a finished load with the server's own title shows that nothing waited for
  // one.
  EXPECT_EQ(recorder->responses, std::vector<long>{401});
  EXPECT_EQ(recorder->finishes, 1);
  EXPECT_EQ(evaluateText(*view, "document.title"), "denied");
}

// Offscreen (the headless host) and in a window of the live host, the page is as large as the
// view and follows its changes; on the live host it stands at the view's frame.
TEST_F(WebTest, ThePageTakesTheViewsFrameOffscreenAndOnTheLiveHostAndFollowsAResize) {
  auto recorder = std::make_shared<Recorder>();
  // Asks the page itself for its size, again and again for up to five seconds, since a new size of
  // the view reaches the page only after some turns of the loop.
  auto pageSize = [&](WebView& view, const std::string& wanted) {
    return RunLoop::main().runUntil(
        [&] { return evaluateText(view, "innerWidth + 'x' + innerHeight") == wanted; }, 5s);
  };
  const URL blank = page("<title>sized</title><body style='margin:0'></body>");
  {
    // Never put into a window, this view is laid out offscreen. The block ends its life before the
    // host is changed below.
    auto view = makeView(recorder, {0, 0, 300, 200});
    ASSERT_TRUE(view);
    ASSERT_TRUE(loadAndWait(*view, *recorder, blank));
    EXPECT_TRUE(pageSize(*view, "300x200")) << evaluateText(*view, "innerWidth + 'x' + innerHeight");
    view->setFrameSize({420, 260});
    EXPECT_TRUE(pageSize(*view, "420x260")) << evaluateText(*view, "innerWidth + 'x' + innerHeight");
  }

  // Set before the window and the second view are made, so that both belong to the live host.
  Application::shared().setHost(host());
  auto window = std::make_shared<platform::Window>(Rect(100, 200, 500, 400), WindowStyleMask::titled);
  auto view = makeView(recorder, {20, 30, 300, 200});
  ASSERT_TRUE(view);
  window->contentView()->addSubview(view);
  window->makeKeyAndOrderFront();
  ASSERT_TRUE(waitShown(*window));
  ASSERT_TRUE(loadAndWait(*view, *recorder, blank));
  auto* widget = static_cast<GtkWidget*>(view->nativeWidget());
  // Compares the widget's place as GTK has it, from the top left, and asks for a mapped widget
  // too. It polls because the allocation follows in a later layout pass.
  auto placedAt = [&](int x, int y, int w, int h) {
    return RunLoop::main().runUntil([&] {
      GtkAllocation a;
      gtk_widget_get_allocation(widget, &a);
      return gtk_widget_get_mapped(widget) && a.x == x && a.y == y && a.width == w && a.height == h;
    }, 5s);
  };
  // y up in the window: the view's top is 400 - 230 = 170 pixels from the window's top.
  EXPECT_TRUE(placedAt(20, 170, 300, 200));
  EXPECT_TRUE(pageSize(*view, "300x200")) << evaluateText(*view, "innerWidth + 'x' + innerHeight");
  view->setFrame({10, 10, 420, 260});
  // The top edge is now at 10 + 260 = 270 from the bottom, so the widget stands 400 - 270 = 130
  // pixels from the top.
  EXPECT_TRUE(placedAt(10, 130, 420, 260));
  EXPECT_TRUE(pageSize(*view, "420x260")) << evaluateText(*view, "innerWidth + 'x' + innerHeight");
  EXPECT_EQ(evaluateText(*view, "document.title"), "sized");
  // The view leaves the window before either is let go, so the window no longer holds it when the
  // test drops its own reference. The raw widget pointer must not be used from here on.
  view->removeFromSuperview();
  view.reset();
  window.reset();
}

}  // namespace

// A web page in a view: WebKitGTK's web view as the widget of a native view. On the live host
// the widget stands at the view's frame in its window; on the headless host it lives in an
// offscreen GTK window of the view's size, so pages load and run as they would on screen.
// Each web view has a web context of its own that keeps nothing on disk (cookies, accepted
// certificates and caches last as long as the view). Main thread only; the completion
// handlers run on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/PropertyList.hpp"
#include "platform/foundation/URL.hpp"
#include "platform/ui/NativeView.hpp"

namespace platform {

class WebView;

// A failed load or script: the code (-999 a stopped load, -1001 a timed-out one, -1202 a
// server certificate that was refused; otherwise WebKit's own code) and its text.
struct WebError {
  long code = 0;
  std::string localizedDescription;
  static constexpr long cancelled = -999;
  static constexpr long timedOut = -1001;
  static constexpr long serverCertificateUntrusted = -1202;
};

enum class WebNavigationActionPolicy { cancel, allow };
enum class WebNavigationResponsePolicy { cancel, allow };
enum class UserScriptInjectionTime { atDocumentStart, atDocumentEnd };

// A navigation about to start, in any frame or towards a new window.
struct WebNavigationAction {
  std::string urlString;
  std::optional<URL> url;  // none when the text does not parse
  // The user's own click or key started it, not the page's script by itself.
  bool userGesture = false;
};

// The response of a navigation in any frame, before its page is shown.
struct WebNavigationResponse {
  std::string urlString;
  long statusCode = 0;  // 0 when the response is not HTTP
};

// A server whose certificate chain the system does not trust. The chain is DER, leaf first.
struct WebServerTrustChallenge {
  std::string host;
  int port = 0;
  std::vector<Data> certificateChain;
};

struct WebScriptMessage {
  std::string name;
  // A text stays one; any other value is its JSON form as a property list, without JSON nulls
  // (none when nothing is left, as for null itself).
  std::optional<PropertyList> body;
};

struct WebCookie {
  std::string name, value, domain, path;
  std::optional<std::chrono::system_clock::time_point> expiresDate;  // none for a session cookie
  bool secure = false, httpOnly = false;
};

// What a web view asks and tells about its loads, on the main thread. Every decision handler
// must be called once, on the main thread; one that is dropped uncalled cancels.
class WebNavigationDelegate {
 public:
  virtual ~WebNavigationDelegate() = default;
  virtual void decidePolicyForNavigationAction(WebView&, const WebNavigationAction&,
                                               std::function<void(WebNavigationActionPolicy)> decisionHandler) {
    decisionHandler(WebNavigationActionPolicy::allow);
  }
  virtual void decidePolicyForNavigationResponse(WebView&, const WebNavigationResponse&,
                                                 std::function<void(WebNavigationResponsePolicy)> decisionHandler) {
    decisionHandler(WebNavigationResponsePolicy::allow);
  }
  // Only for a load that did not fail.
  virtual void didFinishNavigation(WebView&) {}
  // Before the page was committed (no answer, a refused response, a timeout) ...
  virtual void didFailProvisionalNavigation(WebView&, const WebError&) {}
  // ... and after.
  virtual void didFailNavigation(WebView&, const WebError&) {}
  // Trusting reloads the page with the certificate allowed for the host in this view; not
  // trusting fails the load (-1202). The answer may come from any thread. Without a delegate
  // the load fails.
  virtual void didReceiveServerTrustChallenge(WebView&, const WebServerTrustChallenge&,
                                              std::function<void(bool trust)> completionHandler) {
    completionHandler(false);
  }
};

class WebView : public NativeView {
 public:
  // Starts GTK on first use; null when there is no display.
  static std::shared_ptr<WebView> create(Rect frame = {});
  ~WebView() override;
  std::string className() const override { return "WebView"; }

  // The engine's own user agent, and the one sent instead when set (empty: the engine's).
  std::string userAgent() const;
  std::string customUserAgent() const { return customUserAgent_; }
  void setCustomUserAgent(const std::string& userAgent);
  // The page's own scripts; user scripts and evaluated ones run regardless.
  bool allowsContentJavaScript() const;
  void setAllowsContentJavaScript(bool allowed);

  void addUserScript(const std::string& source, UserScriptInjectionTime injectionTime, bool forMainFrameOnly);
  void removeAllUserScripts();
  // Pages post with window.webkit.messageHandlers.<name>.postMessage(value); false when the
  // name is taken.
  bool addScriptMessageHandler(const std::string& name, std::function<void(const WebScriptMessage&)> handler);
  void removeScriptMessageHandler(const std::string& name);
  void removeAllScriptMessageHandlers();

  // Held weakly.
  std::weak_ptr<WebNavigationDelegate> navigationDelegate() const;
  void setNavigationDelegate(std::weak_ptr<WebNavigationDelegate> delegate) { delegate_ = std::move(delegate); }
  // A load that has no response after `timeout` is stopped and fails as timed out.
  void load(const URL& url, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void stopLoading();
  bool isLoading() const;
  // Runs in the main frame; the result as a message body is (none for undefined or null).
  void evaluateJavaScript(const std::string& script,
                          std::function<void(std::optional<PropertyList> result, std::optional<WebError> error)>
                              completionHandler = {});

  void getAllCookies(std::function<void(std::vector<WebCookie>)> completionHandler);
  void deleteCookie(const WebCookie& cookie, std::function<void()> completionHandler);
  // Into the view's cookie store; loads started after the call send it.
  void setCookie(const WebCookie& cookie, std::function<void()> completionHandler = {});

  struct Engine;  // internal

 protected:
  void frameDidChange(Size oldSize) override;

 private:
  WebView(Rect frame, std::unique_ptr<Engine> engine);
  friend struct WebViewSignals;

  std::unique_ptr<Engine> engine_;
  std::weak_ptr<WebNavigationDelegate> delegate_;
  std::string customUserAgent_;
};

}  // namespace platform

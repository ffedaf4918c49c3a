// A login in the user's own browser. start() opens the page with xdg-open (the URL one
// argument, no shell); the login ends when the desktop hands a link of the callback scheme to
// the application (the program started with it passes it on to the running one, and
// Application::deliverUrl gives it to the oldest session of that scheme). So that the desktop
// knows where such links go, start() makes the running program their handler for this user
// when no program is (handlerEntry below).
//
// A browser cannot be made private or watched from here: `ephemeral` changes nothing, closing
// the browser's tab completes nothing, and there is no HTTPS callback. Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/URL.hpp"
#include "platform/ui/Application.hpp"

namespace platform {

class BrowserAuthenticationSession {
 public:
  struct Error {
    long code = 0;
    std::string localizedDescription;
    static constexpr long canceledLogin = 1;
  };
  // Exactly one of the two, once, on the main thread.
  using CompletionHandler = std::function<void(std::optional<std::string> callbackURL, std::optional<Error> error)>;

  BrowserAuthenticationSession() = default;
  // A session dropped while it runs ends without completing.
  ~BrowserAuthenticationSession();
  BrowserAuthenticationSession(const BrowserAuthenticationSession&) = delete;
  BrowserAuthenticationSession& operator=(const BrowserAuthenticationSession&) = delete;

  // False when the browser could not be started, or the session was started before.
  bool start(const URL& url, const std::string& callbackURLScheme, bool ephemeral, CompletionHandler completion);
  // Completes a running session with canceledLogin (on the main queue, after cancel returns).
  void cancel();
  static bool supportsHTTPSCallback() { return false; }
  // The caller's wish for a private login, kept as asked (the browser is opened the same way).
  bool prefersEphemeralWebBrowserSession = false;

  // The user's handler of `scheme` links: when xdg-mime names none, or names the entry this
  // installs (an older start), the entry "<program>-<scheme>-handler.desktop" goes to
  // $XDG_DATA_HOME/applications with Exec `program` and becomes the default. Another
  // program's handler is left alone. What was done:
  enum class HandlerEntry { installed, leftAlone, failed };
  static HandlerEntry installHandlerEntry(const std::string& scheme, const std::filesystem::path& program);

 private:
  void complete(std::optional<std::string> callbackURL, std::optional<Error> error);

  Application::URLClaim claim_;
  CompletionHandler completion_;
  bool started_ = false;
};

}  // namespace platform

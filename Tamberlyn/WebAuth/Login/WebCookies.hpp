// Cookie chores of the login window (and of the connection, which ends a WatchGuard session).
#pragma once

#include "platform/web/WebView.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

// Deletes a cookie from a store and calls back when done (a web view's deleteCookie).
using WebCookieDeleter = std::function<void(const platform::WebCookie&, std::function<void()> done)>;

// Deletes from `store` each cookie of `cookies` named `name` (and, when a domain is given, whose
// domain equals it once both lose their leading and trailing dots), then calls `completion`
// on the main queue once every deletion has completed (at once when none was selected).
void deleteWebCookies(const std::vector<platform::WebCookie>& cookies, const std::string& name,
                      const std::optional<std::string>& domain, const WebCookieDeleter& store,
                      std::function<void()> completion);

// Calls `completion` with the first cookie named `name`, in list order, or with none.
void findWebCookie(const std::vector<platform::WebCookie>& cookies, const std::string& name,
                   const std::function<void(std::optional<platform::WebCookie>)>& completion);

} // namespace tamberlyn

/*
 * Selects cookies by name from a list the caller already holds. Deletion passes each match to the
 * supplied store and counts them in a dispatch group, so the completion reaches the main queue
 * after the last one; the search answers before it returns.
 */
#include "Tamberlyn/WebAuth/Login/WebCookies.hpp"

#include "platform/dispatch/DispatchGroup.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

#include <string_view>

namespace tamberlyn {

namespace {

// ".example.com" and "example.com." both become "example.com", and dots alone become empty. The
// result points into the caller's string.
std::string_view trimmedDots(std::string_view text)
{
    while (!text.empty() && text.front() == '.') text.remove_prefix(1);
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return text;
}

} // namespace

void deleteWebCookies(const std::vector<platform::WebCookie>& cookies, const std::string& name,
                      const std::optional<std::string>& domain, const WebCookieDeleter& store,
                      std::function<void()> completion)
{
    auto group = platform::DispatchGroup::create();
    for (const auto& cookie : cookies) {
        if (cookie.name != name) continue;
        if (domain && trimmedDots(cookie.domain) != trimmedDots(*domain)) continue;
        // Entered before the store runs, as its callback may come at once and must find the group
        // entered.
        group->enter();
        store(cookie, [group] { group->leave(); });
    }
    group->notify(platform::DispatchQueue::main(), [completion = std::move(completion)] {
        if (completion) completion();
    });
}

void findWebCookie(const std::vector<platform::WebCookie>& cookies, const std::string& name,
                   const std::function<void(std::optional<platform::WebCookie>)>& completion)
{
    for (const auto& cookie : cookies)
        if (cookie.name == name) return completion(cookie);
    completion(std::nullopt);
}

} // namespace tamberlyn

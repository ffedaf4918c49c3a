/*
 * Keeps cookies in a flat vector behind one mutex, each stamped with a rising creation number.
 * Both setters check the accept policy and then go through store(), which replaces, removes,
 * evicts or appends. Lookups copy cookies out, so callers hold nothing that points into the jar.
 */
#include "platform/http/HTTPCookieStorage.hpp"

#include <algorithm>

namespace platform {

HTTPCookieStorage::AcceptPolicy HTTPCookieStorage::cookieAcceptPolicy() const {
  std::lock_guard lock(mutex_);
  return policy_;
}

void HTTPCookieStorage::setCookieAcceptPolicy(AcceptPolicy policy) {
  std::lock_guard lock(mutex_);
  // Switching to never leaves stored cookies in place, and lookups go on returning them.
  policy_ = policy;
}

void HTTPCookieStorage::setCookies(const std::vector<HTTPCookie>& cookies) {
  std::lock_guard lock(mutex_);
  if (policy_ == AcceptPolicy::never) return;
  for (const auto& cookie : cookies) store(cookie);
}

void HTTPCookieStorage::setCookie(const HTTPCookie& cookie) {
  std::lock_guard lock(mutex_);
  if (policy_ == AcceptPolicy::never) return;
  store(cookie);
}

// Expects mutex_ to be held: the callers lock it, and a std::mutex must not be locked twice by one
// thread.
void HTTPCookieStorage::store(const HTTPCookie& cookie) {
  auto old = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.cookie.sameIdentity(cookie); });
  if (cookie.isExpired()) {
    if (old != entries_.end()) entries_.erase(old);
    return;
  }
  if (old != entries_.end()) {
    old->cookie = cookie;
    return;
  }
  // Reached just for a new identity, so replacing in a full jar evicts nothing. With 3000 entries
  // the lowest creation number goes and the count stays 3000.
  if (entries_.size() >= maximumCookieCount) {
    entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                    [](const Entry& a, const Entry& b) { return a.created < b.created; }));
  }
  entries_.push_back({cookie, nextCreated_++});
}

void HTTPCookieStorage::deleteCookie(const HTTPCookie& cookie) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& entry) { return entry.cookie.sameIdentity(cookie); });
}

std::vector<HTTPCookie> HTTPCookieStorage::cookies(const URL& url) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::system_clock::now();
  std::erase_if(entries_, [&](const Entry& entry) { return entry.cookie.isExpired(now); });
  // Pointers into entries_ stay valid because the vector is not changed again before the lock is
  // released.
  std::vector<const Entry*> matching;
  for (const auto& entry : entries_) {
    if (entry.cookie.matches(url)) matching.push_back(&entry);
  }
  std::stable_sort(matching.begin(), matching.end(), [](const Entry* a, const Entry* b) {
    if (a->cookie.path().size() != b->cookie.path().size()) return a->cookie.path().size() > b->cookie.path().size();
    return a->created < b->created;
  });
  std::vector<HTTPCookie> result;
  for (const auto* entry : matching) result.push_back(entry->cookie);
  return result;
}

std::vector<HTTPCookie> HTTPCookieStorage::cookies() {
  std::lock_guard lock(mutex_);
  std::vector<HTTPCookie> result;
  // Unlike the lookup by URL, this one does not purge, so expired cookies can be among the
  // results.
  for (const auto& entry : entries_) result.push_back(entry.cookie);
  return result;
}

}  // namespace platform

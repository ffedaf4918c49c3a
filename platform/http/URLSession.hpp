// URL sessions on libcurl: data tasks whose completions and delegate calls run on the session's
// serial delegate queue, a cookie jar per session, redirects and server-trust challenges put to
// the delegate, idle time-outs and cancellation.
//
//   auto session = platform::URLSession::create(platform::URLSessionConfiguration::ephemeral(), delegate);
//   platform::URLRequest request(*platform::URL::parse("https://vpn.example.com/"), {}, 10);
//   auto task = session->dataTask(request, [](auto data, auto response, auto error) { ... });
//   task->resume();
//
// Each session has one transfer thread. Trust is decided before any byte of the request goes
// out: the handshake waits in the certificate check while the delegate (on its queue, never on
// the transfer thread) answers the challenge; meanwhile the session's other transfers wait too.
// The delegate is held weakly: whoever made it keeps it alive. Releasing the session cancels
// the tasks it still runs (their completions report cancelled) and ends its thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/HTTPCookieStorage.hpp"
#include "platform/http/URLError.hpp"
#include "platform/http/URLRequest.hpp"
#include "platform/http/URLResponse.hpp"

namespace platform {

class DispatchQueue;
class URLSession;
class URLSessionDataTask;

inline constexpr const char* URLAuthenticationMethodServerTrust = "NSURLAuthenticationMethodServerTrust";

// The peer's chain as the handshake presented it, for the host the request named.
struct URLServerTrust {
  std::string host;
  std::vector<std::vector<std::uint8_t>> certificates;  // DER, leaf first
};

// Whether a chain is trusted for a host: the answer of default handling. The process installs
// one (URLSession::setServerTrustEvaluator); this layer has no certificate evaluation of its own.
using URLServerTrustEvaluator =
    std::function<bool(const std::string& host, const std::vector<std::vector<std::uint8_t>>& certificates)>;

struct URLProtectionSpace {
  std::string host;
  int port = 0;
  std::string protocol;  // "https"
  std::string authenticationMethod;
  // The peer's chain, leaf first, evaluated for the host by the default handling.
  std::shared_ptr<const URLServerTrust> serverTrust;
};

struct URLAuthenticationChallenge {
  URLProtectionSpace protectionSpace;
  int previousFailureCount = 0;
};

class URLCredential {
 public:
  static URLCredential forTrust(std::shared_ptr<const URLServerTrust> trust) { return URLCredential(std::move(trust)); }
  const std::shared_ptr<const URLServerTrust>& serverTrust() const { return trust_; }

 private:
  explicit URLCredential(std::shared_ptr<const URLServerTrust> trust) : trust_(std::move(trust)) {}
  std::shared_ptr<const URLServerTrust> trust_;
};

enum class URLSessionAuthChallengeDisposition {
  useCredential,
  performDefaultHandling,
  cancelAuthenticationChallenge,
  rejectProtectionSpace,
};

using ChallengeCompletionHandler = std::function<void(URLSessionAuthChallengeDisposition, std::optional<URLCredential>)>;
// The request to follow, or nothing to refuse the redirect (its reply then ends the task).
using RedirectCompletionHandler = std::function<void(std::optional<URLRequest>)>;

// Calls arrive on the session's delegate queue. A completion handler that is dropped without
// being called counts as cancelling the challenge, or as following the redirect.
class URLSessionDelegate {
 public:
  virtual ~URLSessionDelegate() = default;

  // Server trust only; the default is default handling (the installed evaluator decides).
  virtual void didReceiveChallenge(URLSession& session, URLSessionDataTask& task,
                                   const URLAuthenticationChallenge& challenge, ChallengeCompletionHandler completion);
  // The default follows the proposed request.
  virtual void willPerformHTTPRedirection(URLSession& session, URLSessionDataTask& task,
                                          const std::shared_ptr<HTTPURLResponse>& response, URLRequest newRequest,
                                          RedirectCompletionHandler completion);
  // For tasks made without a completion handler: the whole body, then the end.
  virtual void didReceiveData(URLSession& session, URLSessionDataTask& task, const std::vector<std::uint8_t>& data);
  virtual void didCompleteWithError(URLSession& session, URLSessionDataTask& task, const std::optional<URLError>& error);
};

struct URLSessionConfiguration {
  // A fresh in-memory jar each; the two differ only in name here, since nothing is persisted.
  static URLSessionConfiguration defaultConfiguration();
  static URLSessionConfiguration ephemeral();

  // Nothing: no cookies are kept at all.
  std::shared_ptr<HTTPCookieStorage> httpCookieStorage;
  HTTPCookieStorage::AcceptPolicy httpCookieAcceptPolicy = HTTPCookieStorage::AcceptPolicy::always;
  // Whether requests get a Cookie field from the jar.
  bool httpShouldSetCookies = true;
};

using DataTaskCompletionHandler = std::function<void(std::optional<std::vector<std::uint8_t>> data,
                                                     std::shared_ptr<URLResponse> response, std::optional<URLError> error)>;

class URLSessionDataTask : public std::enable_shared_from_this<URLSessionDataTask> {
 public:
  enum class State { running, suspended, canceling, completed };

  std::uint64_t taskIdentifier() const { return identifier_; }
  const URLRequest& originalRequest() const { return originalRequest_; }
  URLRequest currentRequest() const;
  std::shared_ptr<URLResponse> response() const;
  std::optional<URLError> error() const;
  State state() const;

  // Starts a new task; no effect afterwards.
  void resume();
  // The task ends as cancelled, once, unless it already ended.
  void cancel();

  struct Internal;  // the session's side of the task
  URLSessionDataTask(std::uint64_t identifier, URLRequest request, std::shared_ptr<Internal> internal);
  const std::shared_ptr<Internal>& internal() const { return internal_; }

 private:
  std::uint64_t identifier_;
  URLRequest originalRequest_;
  std::shared_ptr<Internal> internal_;
};

class URLSession : public std::enable_shared_from_this<URLSession> {
 public:
  // The process's session of the default configuration, without a delegate.
  static std::shared_ptr<URLSession> shared();
  // Without a queue the session makes its own serial one.
  static std::shared_ptr<URLSession> create(URLSessionConfiguration configuration,
                                            std::shared_ptr<URLSessionDelegate> delegate = nullptr,
                                            std::shared_ptr<DispatchQueue> delegateQueue = nullptr);
  ~URLSession();
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;

  // A suspended task; without a completion the delegate hears of the data and the end. The
  // session holds a task only while it runs: one dropped before resume() never runs.
  std::shared_ptr<URLSessionDataTask> dataTask(URLRequest request, DataTaskCompletionHandler completion = nullptr);
  std::shared_ptr<URLSessionDataTask> dataTask(const URL& url, DataTaskCompletionHandler completion = nullptr);

  const URLSessionConfiguration& configuration() const { return configuration_; }
  const std::shared_ptr<DispatchQueue>& delegateQueue() const { return delegateQueue_; }
  std::shared_ptr<URLSessionDelegate> delegate() const { return delegate_.lock(); }

  // Cancels every task; the session takes no new ones. Also what releasing it does.
  void invalidateAndCancel();

  // The evaluator of every session's default handling, for the whole process; until one is
  // installed, default handling trusts nothing.
  static void setServerTrustEvaluator(URLServerTrustEvaluator evaluator);
  // The installed evaluator's answer; false without one.
  static bool evaluateServerTrust(const URLServerTrust& trust);

  struct Core;  // the transfer thread and its state

 private:
  struct Passkey {};

 public:
  URLSession(Passkey, URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate,
             std::shared_ptr<DispatchQueue> delegateQueue);

 private:
  URLSessionConfiguration configuration_;
  std::weak_ptr<URLSessionDelegate> delegate_;
  std::shared_ptr<DispatchQueue> delegateQueue_;
  std::shared_ptr<Core> core_;
};

}  // namespace platform

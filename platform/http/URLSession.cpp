/*
 * Runs a session's HTTP transfers on one thread through libcurl's multi interface. Tasks queue
 * starts and cancels in Core under its mutex and wake the poll; run() picks them up, begin() sets
 * up a curl handle, callbacks fill its Transfer, and completed() turns the outcome into a reply,
 * an error or a redirect. Delegates are asked on the delegate queue: a redirect question lets
 * other transfers go on, while a trust question blocks the transfer thread. Tasks end through
 * Internal::finish, where the first outcome wins.
 */
#include "platform/http/URLSession.hpp"

#include <pthread.h>
#include <signal.h>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <thread>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/http/HTTPRedirect.hpp"

namespace platform {

using SteadyClock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Sixteen redirects are followed; the seventeenth fails the task.
constexpr int kMaximumRedirects = 16;
constexpr auto kLongestPoll = std::chrono::milliseconds(1000);
// The largest wait that fits the int curl_multi_poll takes, about 24.8 days.
constexpr auto kIdlePoll = std::chrono::milliseconds(std::numeric_limits<int>::max());

// libcurl's global set-up must come before its handles are used. call_once makes sessions created
// at the same moment wait for a single run of it.
void initializeCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::chrono::milliseconds idleLimit(double seconds) {
  // Written as a negation so that NaN takes the default too, along with zero and negative values.
  if (!(seconds > 0)) seconds = 60;  // the platform's default for a request without one
  // The cap keeps the conversion to an integer in range: 1e9 seconds become 1e12 milliseconds,
  // while an infinite value would not fit.
  seconds = std::min(seconds, 1e9);
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

// A line break inside a name or value would begin another header line on the wire, and a NUL would
// cut the C string handed to curl. A colon or space would change where the name ends.
bool isSendableField(const HTTPHeaderField& field) {
  if (field.name.empty()) return false;
  const auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  if (std::any_of(field.name.begin(), field.name.end(), [&](char c) { return bad(c) || c == ':' || c == ' '; })) return false;
  return std::none_of(field.value.begin(), field.value.end(), bad);
}

bool isLoadable(const URL& url) {
  return (url.scheme() == "http" || url.scheme() == "https") && url.host() && !url.host()->empty();
}

// Translates what curl itself reports. Idle time-outs do not come through here, since
// expireIdleTransfers() ends those, and completed() deals with cancelled tasks, refused trust and
// oversized bodies before or instead of using this result.
URLError::Code errorCode(CURLcode result) {
  switch (result) {
    case CURLE_OPERATION_TIMEDOUT:
      return URLError::Code::timedOut;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return URLError::Code::cannotConnectToHost;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return URLError::Code::badURL;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return URLError::Code::secureConnectionFailed;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return URLError::Code::badServerResponse;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return URLError::Code::networkConnectionLost;
    default:
      return URLError::Code::unknown;
  }
}

// The process's default handling of server trust (URLSession::setServerTrustEvaluator).
std::mutex evaluatorMutex;
// Returns a bare reference to shared state, so callers hold evaluatorMutex for as long as they use
// it. The local static is constructed on first use.
URLServerTrustEvaluator& installedEvaluator() {
  static URLServerTrustEvaluator evaluator;
  return evaluator;
}

void blockAsynchronousSignals() {
  sigset_t blocked;
  sigfillset(&blocked);
  // Faults such as SIGSEGV are raised on the thread that causes them, and blocking them there is
  // undefined behaviour. Other signals are left to the process's other threads.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) sigdelset(&blocked, sig);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

}  // namespace

// --- delegate defaults ------------------------------------------------------------------------

void URLSessionDelegate::didReceiveChallenge(URLSession&, URLSessionDataTask&, const URLAuthenticationChallenge&,
                                             ChallengeCompletionHandler completion) {
  completion(URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
}

void URLSessionDelegate::willPerformHTTPRedirection(URLSession&, URLSessionDataTask&, const std::shared_ptr<HTTPURLResponse>&,
                                                    URLRequest newRequest, RedirectCompletionHandler completion) {
  // Passing the proposed request back unchanged follows the redirect; passing nothing would make
  // the redirect reply itself the task's result.
  completion(std::move(newRequest));
}

void URLSessionDelegate::didReceiveData(URLSession&, URLSessionDataTask&, const std::vector<std::uint8_t>&) {}
void URLSessionDelegate::didCompleteWithError(URLSession&, URLSessionDataTask&, const std::optional<URLError>&) {}

URLSessionConfiguration URLSessionConfiguration::defaultConfiguration() {
  URLSessionConfiguration configuration;
  // Each call makes a new jar, so sessions share cookies just when they are given the same storage
  // object.
  configuration.httpCookieStorage = std::make_shared<HTTPCookieStorage>();
  return configuration;
}

URLSessionConfiguration URLSessionConfiguration::ephemeral() {
  URLSessionConfiguration configuration;
  configuration.httpCookieStorage = std::make_shared<HTTPCookieStorage>();
  return configuration;
}

// --- the task's shared state ------------------------------------------------------------------

struct URLSessionDataTask::Internal {
  // Weak references: a task that a caller keeps does not hold the session, its core or its
  // delegate alive.
  std::weak_ptr<URLSession::Core> core;
  std::weak_ptr<URLSession> session;
  std::weak_ptr<URLSessionDelegate> delegate;
  std::shared_ptr<DispatchQueue> queue;
  // Atomic because the transfer thread reads it inside curl callbacks without taking the mutex
  // below. It is set before a cancel is queued.
  std::atomic<bool> cancelRequested{false};
  int redirects = 0;  // transfer thread only

  // Guards the fields from state to completion, which the caller's threads and the transfer thread
  // share.
  mutable std::mutex mutex;
  State state = State::suspended;
  URLRequest currentRequest;
  std::shared_ptr<URLResponse> response;
  std::optional<URLError> error;
  DataTaskCompletionHandler completion;

  explicit Internal(URLRequest request) : currentRequest(std::move(request)) {}

  // Ends the task once: the completion (or the delegate) hears of it on the delegate queue.
  static void finish(const std::shared_ptr<URLSessionDataTask>& task, std::optional<Bytes> data,
                     std::shared_ptr<URLResponse> response, std::optional<URLError> error) {
    auto& self = *task->internal_;
    DataTaskCompletionHandler completion;
    {
      std::lock_guard lock(self.mutex);
      // Several paths may try to end the same task, such as a cancel and a reply arriving
      // together. The first sets completed, and later calls return here without a second callback.
      if (self.state == State::completed) return;
      self.state = State::completed;
      self.response = response;
      self.error = error;
      // Taken out under the lock and run later on the queue, so the handler can call back into the
      // task without meeting a held mutex.
      completion = std::move(self.completion);
      self.completion = nullptr;
    }
    if (error) data.reset();
    // The block holds the task strongly, so the task lives until its callback has run even if the
    // caller dropped it.
    self.queue->async([task, completion = std::move(completion), data = std::move(data), response = std::move(response),
                       error = std::move(error)]() mutable {
      if (completion) {
        completion(std::move(data), std::move(response), std::move(error));
        return;
      }
      auto delegate = task->internal_->delegate.lock();
      auto session = task->internal_->session.lock();
      if (!delegate || !session) return;
      // The body arrives in one piece, before the completion call, and an empty body gives no data
      // call.
      if (data && !data->empty()) delegate->didReceiveData(*session, *task, *data);
      delegate->didCompleteWithError(*session, *task, error);
    });
  }
  static void finish(const std::shared_ptr<URLSessionDataTask>& task, URLError::Code code) {
    // currentRequest() locks the task's mutex, so this must not be called with it held. The error
    // names the URL of the latest hop, which after a redirect differs from the original one.
    finish(task, std::nullopt, nullptr, URLError(code, task->currentRequest().url));
  }
};

URLSessionDataTask::URLSessionDataTask(std::uint64_t identifier, URLRequest request, std::shared_ptr<Internal> internal)
    : identifier_(identifier), originalRequest_(std::move(request)), internal_(std::move(internal)) {}

URLRequest URLSessionDataTask::currentRequest() const {
  std::lock_guard lock(internal_->mutex);
  return internal_->currentRequest;
}

std::shared_ptr<URLResponse> URLSessionDataTask::response() const {
  std::lock_guard lock(internal_->mutex);
  return internal_->response;
}

std::optional<URLError> URLSessionDataTask::error() const {
  std::lock_guard lock(internal_->mutex);
  return internal_->error;
}

URLSessionDataTask::State URLSessionDataTask::state() const {
  std::lock_guard lock(internal_->mutex);
  return internal_->state;
}

// --- the transfer thread ----------------------------------------------------------------------

struct Transfer;

struct URLSession::Core : std::enable_shared_from_this<URLSession::Core> {
  // The configuration, delegate, queue and session are filled in before create() starts the
  // thread, which then reads them without the mutex.
  URLSessionConfiguration configuration;
  std::weak_ptr<URLSessionDelegate> delegate;
  std::shared_ptr<DispatchQueue> queue;
  std::weak_ptr<URLSession> session;
  CURLM* multi = nullptr;
  std::thread thread;

  // Guards stopping, starts, cancels and tasks, and also the contents of a TrustAnswer while its
  // challenge is open.
  std::mutex mutex;
  std::condition_variable changed;  // trust answers, cancellations, the end
  bool stopping = false;
  // The request travels beside its task because a followed redirect starts the same task with
  // another request.
  std::vector<std::pair<std::shared_ptr<URLSessionDataTask>, URLRequest>> starts;
  std::vector<std::shared_ptr<URLSessionDataTask>> cancels;
  std::vector<std::weak_ptr<URLSessionDataTask>> tasks;  // every task made, to cancel at the end

  // Transfers sit behind unique_ptr so that the raw pointers given to curl's callbacks keep their
  // target however the map changes.
  std::map<CURL*, std::unique_ptr<Transfer>> transfers;  // transfer thread only

  Core() {
    initializeCurl();
    multi = curl_multi_init();
  }
  ~Core() {
    if (thread.joinable()) thread.detach();
    for (auto& [easy, transfer] : transfers) release(easy);
    transfers.clear();
    curl_multi_cleanup(multi);
  }

  // curl_multi_wakeup may be called from another thread while the poll runs. If no poll is
  // running, the next one returns at once, so a wake-up sent between polls is not lost.
  void wake() { curl_multi_wakeup(multi); }

  void enqueueStart(const std::shared_ptr<URLSessionDataTask>& task, URLRequest request) {
    {
      std::lock_guard lock(mutex);
      // Checked under the mutex that shutdown() sets it under. A start is therefore either queued
      // before the end, where run() cancels it through the task list, or refused here and finished
      // as cancelled outside the lock.
      if (!stopping) {
        starts.emplace_back(task, std::move(request));
        wake();
        return;
      }
    }
    URLSessionDataTask::Internal::finish(task, URLError::Code::cancelled);
  }

  void enqueueCancel(const std::shared_ptr<URLSessionDataTask>& task) {
    {
      std::lock_guard lock(mutex);
      // cancel() has set cancelRequested before this lock is taken. A thread waiting in
      // decideTrust() therefore sees the flag when it tests its condition, or is already asleep
      // and gets the notification below.
      cancels.push_back(task);
    }
    changed.notify_all();
    wake();
  }

  // Called from another thread, this returns after run() has finished every live task, though
  // their callbacks may still be waiting on the delegate queue. A later call finds no joinable
  // thread and returns early.
  void shutdown() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    wake();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  void run();
  void begin(const std::shared_ptr<URLSessionDataTask>& task, URLRequest request);
  void completed(CURL* easy, CURLcode result);
  void expireIdleTransfers();
  void release(CURL* easy);
  std::chrono::milliseconds nextWait();
  bool decideTrust(Transfer& transfer, X509_STORE_CTX* store);
  void askRedirect(const std::shared_ptr<URLSessionDataTask>& task, std::shared_ptr<HTTPURLResponse> response, Bytes body,
                   URLRequest next);
};

struct Transfer {
  URLSession::Core* core = nullptr;
  std::shared_ptr<URLSessionDataTask> task;
  URLRequest request;
  CURL* easy = nullptr;
  // curl keeps using this list without copying it, so it must outlive the handle; release() frees
  // it.
  curl_slist* headers = nullptr;
  HTTPResponseHeadParser head;
  Bytes body;
  std::chrono::milliseconds idle{0};
  SteadyClock::time_point lastActivity = SteadyClock::now();
  // Starts below any real byte count, so the first progress report, even one of 0 bytes, counts as
  // activity.
  curl_off_t progress = -1;
  // These three flags record why a callback stopped the transfer, since curl's result code alone
  // would not tell completed().
  bool trustRefused = false;
  bool trustInterrupted = false;
  bool bodyTooLong = false;

  explicit Transfer(URLRequest request) : request(std::move(request)) {}
};

namespace {

size_t receiveHeader(char* data, size_t size, size_t count, void* argument) {
  auto* transfer = static_cast<Transfer*>(argument);
  // curl delivers one complete header line per call, line break included, which is what addLine()
  // expects.
  transfer->head.addLine(std::string_view(data, size * count));
  transfer->lastActivity = SteadyClock::now();
  return size * count;
}

size_t receiveBody(char* data, size_t size, size_t count, void* argument) {
  auto* transfer = static_cast<Transfer*>(argument);
  const auto& limit = transfer->request.maximumBodyLength;
  // Subtracting from the limit avoids an overflowing sum, and the stored body never exceeds the
  // limit, so the difference cannot wrap. With a limit of 10 and 8 bytes held, 2 more fit and 3
  // stop the transfer.
  if (limit && size * count > *limit - transfer->body.size()) {
    transfer->bodyTooLong = true;
    return 0;  // curl ends the transfer with a write error
  }
  transfer->body.insert(transfer->body.end(), data, data + size * count);
  transfer->lastActivity = SteadyClock::now();
  return size * count;
}

int progressMade(void* argument, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* transfer = static_cast<Transfer*>(argument);
  // curl also calls this when nothing has moved, so just a changed byte total renews the idle
  // clock.
  if (received + sent != transfer->progress) {
    transfer->progress = received + sent;
    transfer->lastActivity = SteadyClock::now();
  }
  // A nonzero result makes curl abort the transfer; completed() then sees the same flag and
  // reports a cancellation.
  return transfer->task->internal()->cancelRequested ? 1 : 0;
}

// OpenSSL calls this during the handshake, which curl drives from the transfer thread, so
// decideTrust() can touch the transfers without a lock.
int verifyPeer(X509_STORE_CTX* store, void* argument) {
  auto* transfer = static_cast<Transfer*>(argument);
  const bool trusted = transfer->core->decideTrust(*transfer, store);
  X509_STORE_CTX_set_error(store, trusted ? X509_V_OK : X509_V_ERR_APPLICATION_VERIFICATION);
  return trusted ? 1 : 0;
}

// Every connection's TLS context gets our own chain check in place of OpenSSL's. The check
// belongs to the transfer that opens the connection, so a later handshake on it (renegotiation,
// when another transfer may be using it) is refused rather than checked on that transfer's behalf.
CURLcode prepareTLS(CURL*, void* context, void* argument) {
  SSL_CTX_set_options(static_cast<SSL_CTX*>(context), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(context), verifyPeer, argument);
  return CURLE_OK;
}

}  // namespace

void URLSession::Core::run() {
  blockAsynchronousSignals();
  while (true) {
    decltype(starts) newStarts;
    decltype(cancels) newCancels;
    {
      std::lock_guard lock(mutex);
      if (stopping) break;
      // Swapping empties the shared lists quickly, and the work below then runs without the mutex,
      // which begin() and finish() may take long enough to contend for.
      newStarts.swap(starts);
      newCancels.swap(cancels);
    }
    // Starts go before cancels: a task started and cancelled in one round is then either stopped
    // by begin() or found among the transfers below.
    for (auto& [task, request] : newStarts) begin(task, std::move(request));
    for (auto& task : newCancels) {
      for (auto it = transfers.begin(); it != transfers.end();) {
        if (it->second->task == task) {
          CURL* easy = it->first;
          // Advances first because release() erases the element the iterator stands on.
          ++it;
          release(easy);
        } else {
          ++it;
        }
      }
      // Runs even when no transfer was found, as for a task whose redirect question is still with
      // the delegate.
      URLSessionDataTask::Internal::finish(task, URLError::Code::cancelled);
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      // The result is read out before completed() releases the handle, after which the message is
      // no longer valid.
      if (message->msg == CURLMSG_DONE) completed(message->easy_handle, message->data.result);
    }
    // Comes after the finished transfers are collected, so a reply that has just completed is not
    // reported as timed out.
    expireIdleTransfers();
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(nextWait().count()), nullptr);
  }

  // The end: whatever still runs, waits for an answer or was never started ends as cancelled.
  while (!transfers.empty()) {
    // Copied because release() destroys the Transfer that holds this reference.
    auto task = transfers.begin()->second->task;
    release(transfers.begin()->first);
    URLSessionDataTask::Internal::finish(task, URLError::Code::cancelled);
  }
  std::vector<std::shared_ptr<URLSessionDataTask>> remaining;
  {
    std::lock_guard lock(mutex);
    for (auto& weak : tasks) {
      // Strong references are gathered under the lock and finished after it. The list covers tasks
      // never resumed, still queued or waiting for a redirect answer; those already completed are
      // left as they are by finish().
      if (auto task = weak.lock()) remaining.push_back(std::move(task));
    }
    tasks.clear();
    starts.clear();
    cancels.clear();
  }
  for (auto& task : remaining) {
    task->internal()->cancelRequested = true;
    URLSessionDataTask::Internal::finish(task, URLError::Code::cancelled);
  }
}

std::chrono::milliseconds URLSession::Core::nextWait() {
  long curlWait = -1;
  curl_multi_timeout(multi, &curlWait);
  // Idle, nothing is due until a start, a cancel or the end wakes the poll: an idle application
  // must not wake every second.
  if (transfers.empty()) return curlWait >= 0 ? std::chrono::milliseconds(curlWait) : kIdlePoll;
  auto wait = kLongestPoll;
  if (curlWait >= 0) wait = std::min(wait, std::chrono::milliseconds(curlWait));
  const auto now = SteadyClock::now();
  for (const auto& [easy, transfer] : transfers) {
    const auto due = transfer->lastActivity + transfer->idle;
    // The cast drops fractions, so one millisecond is added to wake after the deadline rather than
    // just before it. With 0.4 ms left the wait is 1 ms, where 0 would spin.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now) + std::chrono::milliseconds(1);
    // An overdue transfer gives a wait of 0. With a limit of 60000 ms and 59800 ms of silence the
    // wait is at most 201 ms.
    wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
  }
  return wait;
}

void URLSession::Core::expireIdleTransfers() {
  const auto now = SteadyClock::now();
  for (auto it = transfers.begin(); it != transfers.end();) {
    auto& transfer = *it->second;
    // The limit applies to silence, not to the total duration, so a slow transfer that keeps
    // moving bytes may run for any length of time.
    if (now - transfer.lastActivity < transfer.idle) {
      ++it;
      continue;
    }
    auto task = transfer.task;
    CURL* easy = it->first;
    ++it;
    release(easy);
    URLSessionDataTask::Internal::finish(task, URLError::Code::timedOut);
  }
}

// The handle leaves the multi stack first, is then cleaned up, and after that the header list and
// the Transfer it pointed to can go. References into the Transfer are dead afterwards, so callers
// copy what they need beforehand. An unknown handle is ignored.
void URLSession::Core::release(CURL* easy) {
  auto found = transfers.find(easy);
  if (found == transfers.end()) return;
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(found->second->headers);
  transfers.erase(found);
}

void URLSession::Core::begin(const std::shared_ptr<URLSessionDataTask>& task, URLRequest request) {
  auto& internal = *task->internal();
  // Catches a cancel that came between queuing and this point, including one that overtook its own
  // start.
  if (internal.cancelRequested) {
    URLSessionDataTask::Internal::finish(task, URLError::Code::cancelled);
    return;
  }
  {
    std::lock_guard lock(internal.mutex);
    // Set before the URL is checked, because finish() reads the failing URL from here.
    internal.currentRequest = request;
  }
  if (!isLoadable(request.url)) {
    URLSessionDataTask::Internal::finish(task, URLError::Code::badURL);
    return;
  }
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    URLSessionDataTask::Internal::finish(task, URLError::Code::unknown);
    return;
  }
  auto transfer = std::make_unique<Transfer>(request);
  transfer->core = this;
  transfer->task = task;
  transfer->easy = easy;
  transfer->idle = idleLimit(request.timeoutInterval);

  HTTPHeaderFields fields;
  for (const auto& field : request.allHTTPHeaderFields) {
    if (isSendableField(field)) fields.push_back(field);
  }
  const auto& storage = configuration.httpCookieStorage;
  // A Cookie field set on the request takes precedence over the jar. The test looks at the
  // filtered list, so one that cannot be sent does not count.
  if (storage && configuration.httpShouldSetCookies && request.httpShouldHandleCookies && !headerValue(fields, "Cookie")) {
    for (auto& field : HTTPCookie::requestHeaderFields(storage->cookies(request.url))) {
      if (isSendableField(field)) fields.push_back(std::move(field));
    }
  }
  for (const auto& field : fields) {
    // In curl's header list "Name;" sends the field with an empty value, whereas "Name:" would
    // remove it.
    const auto line = field.value.empty() ? field.name + ";" : field.name + ": " + field.value;
    transfer->headers = curl_slist_append(transfer->headers, line.c_str());
  }
  // curl's own "Expect: 100-continue" would only slow a body down ("Name:" removes a field of curl's).
  if (!headerValue(fields, "Expect")) transfer->headers = curl_slist_append(transfer->headers, "Expect:");

  curl_easy_setopt(easy, CURLOPT_URL, request.url.string().c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Redirects come back as ordinary replies, so that completed() can store their cookies, count
  // them and ask the delegate.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps a proxy's answer to CONNECT away from the head parser, which should see the server's own
  // head.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, receiveHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, receiveBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  // curl calls the progress function just when this is off, and both the idle clock and prompt
  // cancellation rely on it.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progressMade);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
  // Trust is ours: curl asks for a verified peer, and our check is what verifies it (the host
  // included, which is why curl's own name check is off). No TLS session is resumed, so that
  // every new connection's certificate is looked at.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, prepareTLS);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, transfer.get());

  const auto& body = request.httpBody;
  // HEAD and GET go out without a body even when the request carries one.
  if (request.httpMethod == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.httpMethod == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    // This replaces the method word alone; the shape of the request still depends on whether a
    // body is set below.
    if (request.httpMethod != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.httpMethod.c_str());
    if (body || request.httpMethod == "POST") {
      // The size must be set before the copy: curl then copies exactly that many bytes, where it
      // would otherwise stop at the first NUL. A POST without a body sends length 0.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body && !body->empty() ? reinterpret_cast<const char*>(body->data()) : "");
    }
  }

  // Moving the unique_ptr does not move the Transfer, so the pointers handed to curl above stay
  // good.
  transfers.emplace(easy, std::move(transfer));
  curl_multi_add_handle(multi, easy);
}

void URLSession::Core::completed(CURL* easy, CURLcode result) {
  auto found = transfers.find(easy);
  if (found == transfers.end()) return;
  auto& transfer = *found->second;
  auto task = transfer.task;
  auto& internal = *task->internal();
  // Tested before the result, so a cancel wins even over a reply that arrived whole, and an
  // aborted transfer is not reported as unknown.
  if (internal.cancelRequested || transfer.trustInterrupted) {
    release(easy);
    URLSessionDataTask::Internal::finish(task, URLError::Code::cancelled);
    return;
  }
  if (result != CURLE_OK) {
    // The recorded reason replaces curl's generic TLS or write error.
    auto code = transfer.trustRefused ? URLError::Code::serverCertificateUntrusted : errorCode(result);
    if (transfer.bodyTooLong) code = URLError::Code::dataLengthExceedsMaximum;
    release(easy);
    URLSessionDataTask::Internal::finish(task, code);
    return;
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // The request is copied and the body moved out before release() destroys the Transfer.
  const auto request = transfer.request;
  auto response = std::make_shared<HTTPURLResponse>(request.url, static_cast<int>(status), transfer.head.fields());
  auto body = std::move(transfer.body);
  release(easy);

  const auto& storage = configuration.httpCookieStorage;
  // Cookies are stored before any redirect is followed, so the next hop can already send those
  // this reply set.
  if (storage && request.httpShouldHandleCookies) {
    storage->setCookies(HTTPCookie::cookies(response->allHeaderFields(), request.url));
  }
  auto next = redirectRequest(request, response->statusCode(), response->allHeaderFields());
  if (!next) {
    URLSessionDataTask::Internal::finish(task, std::move(body), std::move(response), std::nullopt);
    return;
  }
  // The count lives in the task because each hop has a new Transfer.
  if (++internal.redirects > kMaximumRedirects) {
    URLSessionDataTask::Internal::finish(task, URLError::Code::httpTooManyRedirects);
    return;
  }
  askRedirect(task, std::move(response), std::move(body), std::move(*next));
}

namespace {

// The one answer to a redirect; dropped unanswered, the redirect is followed.
struct RedirectAnswer {
  // Held weakly, so a delegate that keeps its handler does not keep the core alive.
  std::weak_ptr<URLSession::Core> core;
  std::shared_ptr<URLSessionDataTask> task;
  std::shared_ptr<HTTPURLResponse> response;
  Bytes body;
  URLRequest proposed;
  std::atomic<bool> answered{false};

  RedirectAnswer(std::weak_ptr<URLSession::Core> core, std::shared_ptr<URLSessionDataTask> task,
                 std::shared_ptr<HTTPURLResponse> response, Bytes body, URLRequest proposed)
      : core(std::move(core)), task(std::move(task)), response(std::move(response)), body(std::move(body)),
        proposed(std::move(proposed)) {}
  // Runs when the last copy of the handler is gone. If an answer was given before, the exchange in
  // answer() makes this one do nothing.
  ~RedirectAnswer() { answer(proposed); }

  void answer(std::optional<URLRequest> request) {
    if (answered.exchange(true)) return;
    if (!request) {
      // The delegate declined, so the redirect reply and its body become the final result.
      URLSessionDataTask::Internal::finish(task, std::move(body), response, std::nullopt);
      return;
    }
    auto owner = core.lock();
    if (!owner || task->internal()->cancelRequested) {
      URLSessionDataTask::Internal::finish(task, URLError::Code::cancelled);
      return;
    }
    // The answer may come on any thread, while curl's handles belong to the transfer thread, so
    // the next hop goes through the start queue.
    owner->enqueueStart(task, std::move(*request));
  }
};

// The one answer to a trust challenge; dropped unanswered, the challenge is cancelled.
struct TrustAnswer {
  // Both point into Core, which must be kept alive while they are used.
  std::mutex* mutex;
  std::condition_variable* changed;
  bool answered = false;
  URLSessionAuthChallengeDisposition disposition = URLSessionAuthChallengeDisposition::cancelAuthenticationChallenge;
  std::optional<URLCredential> credential;
};

struct TrustResponder {
  std::weak_ptr<URLSession::Core> core;
  std::shared_ptr<TrustAnswer> answer;

  TrustResponder(std::weak_ptr<URLSession::Core> core, std::shared_ptr<TrustAnswer> answer)
      : core(std::move(core)), answer(std::move(answer)) {}
  // A copy would cancel the challenge when it was destroyed, so the handler's copies share one
  // responder through a shared_ptr.
  TrustResponder(const TrustResponder&) = delete;
  TrustResponder& operator=(const TrustResponder&) = delete;

  ~TrustResponder() { give(URLSessionAuthChallengeDisposition::cancelAuthenticationChallenge, std::nullopt); }
  void give(URLSessionAuthChallengeDisposition disposition, std::optional<URLCredential> credential) {
    auto owner = core.lock();  // keeps the mutex alive while it is used
    if (!owner) return;
    {
      std::lock_guard lock(*answer->mutex);
      // The first answer stands; the destructor's cancellation after a real answer ends here.
      if (answer->answered) return;
      answer->answered = true;
      answer->disposition = disposition;
      answer->credential = std::move(credential);
    }
    answer->changed->notify_all();
  }
};

}  // namespace

void URLSession::Core::askRedirect(const std::shared_ptr<URLSessionDataTask>& task, std::shared_ptr<HTTPURLResponse> response,
                                   Bytes body, URLRequest next) {
  auto delegate = this->delegate.lock();
  if (!delegate) {
    // Already on the transfer thread, so the next hop can begin directly.
    begin(task, std::move(next));
    return;
  }
  // Carries the body along in case the delegate declines, and returns without waiting, so the
  // session's other transfers keep moving.
  auto answer = std::make_shared<RedirectAnswer>(weak_from_this(), task, response, std::move(body), next);
  queue->async([weakSession = session, weakDelegate = this->delegate, answer, response, next] {
    auto session = weakSession.lock();
    auto delegate = weakDelegate.lock();
    if (!session || !delegate) {
      answer->answer(next);
      return;
    }
    delegate->willPerformHTTPRedirection(*session, *answer->task, response, next,
                                         [answer](std::optional<URLRequest> request) { answer->answer(std::move(request)); });
  });
}

bool URLSession::Core::decideTrust(Transfer& transfer, X509_STORE_CTX* store) {
  const auto refuse = [&transfer] {
    transfer.trustRefused = true;
    return false;
  };
  std::vector<X509*> peer;
  if (X509* leaf = X509_STORE_CTX_get0_cert(store)) peer.push_back(leaf);
  if (STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(untrusted); ++i) {
      X509* certificate = sk_X509_value(untrusted, i);
      // The certificates the peer sent may include the leaf, which is already in front and must
      // not be listed twice.
      if (!peer.empty() && X509_cmp(certificate, peer.front()) == 0) continue;
      peer.push_back(certificate);
    }
  }
  auto made = std::make_shared<URLServerTrust>();
  made->host = transfer.request.url.host().value_or("");
  for (X509* certificate : peer) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, so it has to be freed with
    // OPENSSL_free once copied.
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) return refuse();
    made->certificates.emplace_back(der, der + length);
    OPENSSL_free(der);
  }
  // The address of this object identifies the challenge: a credential is accepted below just when
  // it carries this same trust.
  std::shared_ptr<const URLServerTrust> trust = std::move(made);
  const auto& host = trust->host;

  auto delegate = this->delegate.lock();
  if (!delegate) return URLSession::evaluateServerTrust(*trust) ? true : refuse();

  URLAuthenticationChallenge challenge;
  challenge.protectionSpace.host = host;
  challenge.protectionSpace.port = transfer.request.url.port().value_or(443);
  challenge.protectionSpace.protocol = transfer.request.url.scheme();
  challenge.protectionSpace.authenticationMethod = URLAuthenticationMethodServerTrust;
  challenge.protectionSpace.serverTrust = trust;

  auto answer = std::make_shared<TrustAnswer>();
  answer->mutex = &mutex;
  answer->changed = &changed;
  auto responder = std::make_shared<TrustResponder>(weak_from_this(), answer);
  auto task = transfer.task;
  queue->async([weakSession = session, weakDelegate = this->delegate, task, challenge, responder]() mutable {
    auto session = weakSession.lock();
    auto delegate = weakDelegate.lock();
    if (!session || !delegate) return;  // the responder cancels as it goes
    delegate->didReceiveChallenge(*session, *task, challenge,
                                  [responder = std::move(responder)](URLSessionAuthChallengeDisposition disposition,
                                                                     std::optional<URLCredential> credential) {
                                    responder->give(disposition, std::move(credential));
                                  });
  });
  // This reference has to go before the wait. Otherwise a handler dropped unanswered would not
  // destroy the responder, and this thread would wait for a cancellation that it was itself
  // holding back.
  responder.reset();

  auto& internal = *task->internal();
  const auto waitStart = SteadyClock::now();
  bool answered = false;
  {
    std::unique_lock lock(mutex);
    // Blocks the transfer thread, and with it every transfer of the session, until an answer, a
    // cancel of this task or the end of the session.
    changed.wait(lock, [&] { return answer->answered || internal.cancelRequested || stopping; });
    answered = answer->answered;
  }
  // The time spent with the delegate is nobody's idle time: no transfer of the session moved.
  const auto waited = SteadyClock::now() - waitStart;
  // Shifts each idle clock by the wait. A transfer silent for 10 s before a 90 s answer still
  // counts as 10 s idle, not 100.
  for (auto& [easy, other] : transfers) other->lastActivity += waited;
  transfer.lastActivity = SteadyClock::now();
  if (!answered) {
    // Makes completed() report a cancellation rather than an untrusted certificate.
    transfer.trustInterrupted = true;
    return false;
  }
  // Readable without the mutex, since give() does not write again once answered is set.
  switch (answer->disposition) {
    case URLSessionAuthChallengeDisposition::useCredential:
      if (answer->credential && answer->credential->serverTrust() == trust) return true;
      return refuse();
    case URLSessionAuthChallengeDisposition::performDefaultHandling:
      return URLSession::evaluateServerTrust(*trust) ? true : refuse();
    case URLSessionAuthChallengeDisposition::cancelAuthenticationChallenge:
    case URLSessionAuthChallengeDisposition::rejectProtectionSpace:
      break;
  }
  // Cancelling or rejecting the challenge is thus reported as serverCertificateUntrusted.
  return refuse();
}

void URLSession::setServerTrustEvaluator(URLServerTrustEvaluator evaluator) {
  std::lock_guard lock(evaluatorMutex);
  installedEvaluator() = std::move(evaluator);
}

bool URLSession::evaluateServerTrust(const URLServerTrust& trust) {
  URLServerTrustEvaluator evaluator;
  {
    std::lock_guard lock(evaluatorMutex);
    // Copied so that the evaluator runs outside the lock and may take its time or install another
    // one.
    evaluator = installedEvaluator();
  }
  // With no evaluator installed the answer is no, so default handling refuses every server.
  return evaluator && evaluator(trust.host, trust.certificates);
}

// --- tasks and sessions -----------------------------------------------------------------------

void URLSessionDataTask::resume() {
  URLRequest request = originalRequest_;
  {
    std::lock_guard lock(internal_->mutex);
    // A second resume, or one after a cancel, has no effect.
    if (internal_->state != State::suspended) return;
    internal_->state = State::running;
  }
  auto core = internal_->core.lock();
  if (!core) {
    Internal::finish(shared_from_this(), URLError::Code::cancelled);
    return;
  }
  core->enqueueStart(shared_from_this(), std::move(request));
}

void URLSessionDataTask::cancel() {
  bool started = false;
  {
    std::lock_guard lock(internal_->mutex);
    if (internal_->state == State::completed || internal_->state == State::canceling) return;
    // A running task may own a curl handle, so its end is left to the transfer thread. A suspended
    // one has nothing there and is finished directly.
    started = internal_->state == State::running;
    internal_->state = State::canceling;
  }
  internal_->cancelRequested = true;
  auto core = internal_->core.lock();
  if (!started || !core) {
    Internal::finish(shared_from_this(), URLError::Code::cancelled);
    return;
  }
  core->enqueueCancel(shared_from_this());
}

URLSession::URLSession(Passkey, URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate,
                       std::shared_ptr<DispatchQueue> delegateQueue)
    : configuration_(std::move(configuration)),
      delegate_(delegate),
      delegateQueue_(delegateQueue ? std::move(delegateQueue) : DispatchQueue::create("com.corvantis.Tamberlyn.URLSession")),
      core_(std::make_shared<Core>()) {
  // The policy is written into the storage itself, so it also applies to other sessions that use
  // the same jar.
  if (configuration_.httpCookieStorage) configuration_.httpCookieStorage->setCookieAcceptPolicy(configuration_.httpCookieAcceptPolicy);
  core_->configuration = configuration_;
  core_->delegate = delegate_;
  core_->queue = delegateQueue_;
}

std::shared_ptr<URLSession> URLSession::create(URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate,
                                               std::shared_ptr<DispatchQueue> delegateQueue) {
  auto session = std::make_shared<URLSession>(Passkey{}, std::move(configuration), std::move(delegate), std::move(delegateQueue));
  // Set here because the weak reference needs the finished shared_ptr, and before the thread
  // starts, which reads it unlocked.
  session->core_->session = session;
  session->core_->thread = std::thread([core = session->core_.get()] { core->run(); });
  pthread_setname_np(session->core_->thread.native_handle(), "URLSession");
  return session;
}

std::shared_ptr<URLSession> URLSession::shared() {
  // Never released: its thread serves until the process ends.
  static auto* session = new std::shared_ptr<URLSession>(create(URLSessionConfiguration::defaultConfiguration()));
  return *session;
}

// Tasks refer to the session weakly, so dropping its last reference cancels whatever is
// unfinished.
URLSession::~URLSession() { invalidateAndCancel(); }

void URLSession::invalidateAndCancel() { core_->shutdown(); }

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(URLRequest request, DataTaskCompletionHandler completion) {
  // Shared by all sessions of the process, so identifiers do not repeat between them.
  static std::atomic<std::uint64_t> nextIdentifier{1};
  auto internal = std::make_shared<URLSessionDataTask::Internal>(request);
  internal->core = core_;
  internal->session = weak_from_this();
  internal->delegate = delegate_;
  internal->queue = delegateQueue_;
  internal->completion = std::move(completion);
  auto task = std::make_shared<URLSessionDataTask>(nextIdentifier++, std::move(request), internal);
  {
    std::lock_guard lock(core_->mutex);
    // Clears out tasks that are gone, so the list does not grow with each request of a long-lived
    // session.
    std::erase_if(core_->tasks, [](const auto& weak) { return weak.expired(); });
    core_->tasks.push_back(task);
  }
  return task;
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(const URL& url, DataTaskCompletionHandler completion) {
  return dataTask(URLRequest(url), std::move(completion));
}

}  // namespace platform

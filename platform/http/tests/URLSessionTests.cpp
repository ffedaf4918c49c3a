/*
 * Runs URL sessions against a local test server and checks what arrives at both ends. A request
 * goes through load, which hands back an outcome with data, response and error; where the server
 * echoes, Echo turns the JSON reply back into the request it received. Tests that need finer
 * control make the task themselves and wait on an OutcomeRecorder, or install a delegate that
 * stores what it saw under a mutex. Short sleeps before the call counts give a wrong second
 * callback time to show itself.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/HTTPTestServer.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/http/URLSession.hpp"

namespace platform {
namespace {

using test::HTTPTestServer;
using test::load;
using test::Outcome;
using test::OutcomeRecorder;
using Code = URLError::Code;

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The echo endpoint's report of what it received.
struct Echo {
  std::string method;
  std::string path;
  std::string body;
  HTTPHeaderFields headers;

  // Parsing runs with exceptions off, so a reply that is not JSON gives an empty Echo and shows up
  // as a failed comparison. Valid JSON must have the string members read here. The headers arrive
  // as pairs and stay a list, which keeps repeated names and their order.
  static Echo of(const Outcome& outcome) {
    Echo echo;
    auto json = nlohmann::json::parse(outcome.text(), nullptr, false);
    if (json.is_discarded()) return echo;
    echo.method = json["method"];
    echo.path = json["path"];
    echo.body = json["body"];
    for (const auto& pair : json["headers"]) echo.headers.push_back({pair[0], pair[1]});
    return echo;
  }
  std::optional<std::string> header(std::string_view name) const { return headerValue(headers, name); }
};

class URLSessionTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server that
  // did not start.
  void SetUp() override { ASSERT_TRUE(server_.started()); }

  // Declared before the session and so destroyed after it: the session goes while its server is
  // still there.
  HTTPTestServer server_;
  std::shared_ptr<URLSession> session_ = URLSession::create(URLSessionConfiguration::defaultConfiguration());
};

TEST_F(URLSessionTest, MethodsHeadersAndBodiesReachTheServer) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string expectedText;  // what the echo must contain
  };
  const std::vector<Case> cases = {
      {"GET", std::nullopt, "\"GET\""},
      {"POST", "product=tamberlyn&platform=mac&report=abc", "product=tamberlyn&platform=mac&report=abc"},
      {"POST", "", "\"POST\""},
      {"HEAD", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    URLRequest request(server_.url("/echo?x=1"), URLRequest::CachePolicy::reloadIgnoringLocalAndRemoteCacheData, 10);
    request.httpMethod = c.method;
    request.setValue("1", "X-OpenVPN");
    request.setValue("application/x-www-form-urlencoded; charset=UTF-8", "Content-Type");
    // An empty body is still a body: for the second POST the optional holds an empty vector, while
    // GET and HEAD leave it unset.
    if (c.body) request.httpBody = bytes(*c.body);
    const auto outcome = load(*session_, request);
    // Fatal because the lines below dereference the response, which a failed load does not have.
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    ASSERT_TRUE(outcome.http());
    EXPECT_EQ(outcome.http()->statusCode(), 200);
    EXPECT_EQ(outcome.http()->url(), server_.url("/echo?x=1"));
    // Names compare without regard to case, however the server spelled them.
    EXPECT_EQ(outcome.http()->value("x-mixed-case"), "yes");
    EXPECT_EQ(outcome.http()->value("CONTENT-TYPE"), "application/json");
    // A reply to HEAD has headers but no body, so there is no echo to parse.
    if (c.method == "HEAD") {
      EXPECT_TRUE(outcome.text().empty());
      continue;
    }
    EXPECT_NE(outcome.text().find(c.expectedText), std::string::npos) << outcome.text();
    const auto echo = Echo::of(outcome);
    EXPECT_EQ(echo.method, c.method);
    EXPECT_EQ(echo.path, "/echo?x=1");
    EXPECT_EQ(echo.body, c.body.value_or(""));
    EXPECT_EQ(echo.header("x-openvpn"), "1");
    EXPECT_EQ(echo.header("content-type"), "application/x-www-form-urlencoded; charset=UTF-8");
    // With an Expect header the body could be held back until the server sends an interim reply.
    EXPECT_FALSE(echo.header("Expect"));
  }
}

TEST_F(URLSessionTest, HeaderFieldsWithLineBreaksAreNeverSent) {
  URLRequest request(server_.url("/echo"));
  // The value carries a line break and what would read as a second field. The whole X-Value field
  // must be dropped, not cut at the break, while the request still goes out with its other fields.
  request.setValue("a\r\nX-Injected: 1", "X-Value");
  request.addValue("ok", "X-Fine");
  const auto echo = Echo::of(load(*session_, request));
  EXPECT_FALSE(echo.header("X-Injected"));
  EXPECT_FALSE(echo.header("X-Value"));
  EXPECT_EQ(echo.header("X-Fine"), "ok");
}

TEST_F(URLSessionTest, TransportFailuresHaveTheirCodes) {
  int refusingPort = 0;  // a port whose listener is gone refuses connections
  {
    test::SilentListener gone;
    refusingPort = gone.port();
  }
  struct Case {
    std::string url;
    Code code;
  };
  // An address that is no http URL must fail as a bad URL and not as a failed connection. The loop
  // case does reach the server and ends at the redirect limit.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(refusingPort) + "/", Code::cannotConnectToHost},
      {"ftp://127.0.0.1/file", Code::badURL},
      {"mailto:someone@example.com", Code::badURL},
      {"http://127.0.0.1:" + std::to_string(server_.port()) + "/loop", Code::httpTooManyRedirects},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto outcome = load(*session_, URLRequest(*URL::parse(c.url), {}, 10));
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.code(), c.code);
    // A failure hands over the error alone. That holds for the loop as well, although redirect
    // replies did arrive there.
    EXPECT_FALSE(outcome.data);
    EXPECT_FALSE(outcome.response);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->description(), URLError::description(c.code));
  }
}

TEST_F(URLSessionTest, AServerThatNeverAnswersTimesOutNearTheLimit) {
  test::SilentListener silent;
  const auto start = std::chrono::steady_clock::now();
  const auto outcome =
      load(*session_, URLRequest(*URL::parse("http://127.0.0.1:" + std::to_string(silent.port()) + "/"), {}, 1));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(outcome.code(), Code::timedOut);
  // The limit is one second. The lower bound leaves 50 ms for timer rounding, and the upper one is
  // wide so that a busy machine does not fail the test.
  EXPECT_GE(elapsed, std::chrono::milliseconds(950));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST_F(URLSessionTest, ABodyPastTheRequestsLimitEndsTheTask) {
  constexpr std::size_t limit = 1 << 20;
  struct Case {
    std::size_t length;
    bool chunked;
    std::optional<std::size_t> limit;
    // Empty where the load must succeed.
    std::optional<Code> code;
  };
  // The limit is inclusive: 1048576 bytes pass and 1048577 fail. A chunked reply announces no
  // total length, so its excess shows only as the bytes come in. Zero is a real limit that lets
  // just an empty body through, whereas an unset limit lets the same oversized chunked reply pass.
  const Case cases[] = {
      {limit, false, limit, std::nullopt},
      {limit + 1, false, limit, Code::dataLengthExceedsMaximum},
      {limit + 1, true, limit, Code::dataLengthExceedsMaximum},
      {8 * limit, true, limit, Code::dataLengthExceedsMaximum},
      {0, false, 0, std::nullopt},
      {1, false, 0, Code::dataLengthExceedsMaximum},
      {limit + 1, true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.chunked ? " chunked" : ""));
    URLRequest request(server_.url("/bytes?n=" + std::to_string(c.length) + (c.chunked ? "&chunked=1" : "")), {}, 10);
    request.maximumBodyLength = c.limit;
    const auto outcome = load(*session_, request);
    EXPECT_EQ(outcome.code(), c.code);
    if (c.code) {
      EXPECT_FALSE(outcome.data);
    } else {
      // Must be set even for a length of 0: an empty body is empty data, not missing data.
      ASSERT_TRUE(outcome.data);
      EXPECT_EQ(outcome.data->size(), c.length);
    }
  }
  // The session goes on serving after a stopped transfer.
  EXPECT_EQ(load(*session_, URLRequest(server_.url("/bytes?n=3"))).text(), "xxx");
}

TEST_F(URLSessionTest, CancelEndsATaskOnceAsCancelled) {
  // In flight.
  OutcomeRecorder inFlight;
  auto task = session_->dataTask(URLRequest(server_.url("/slow?s=5")), inFlight.handler());
  task->resume();
  // Gives the request time to get under way, so that the cancel meets a running transfer and not a
  // task about to start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  task->cancel();
  // The second cancel must not bring a second callback; the counts at the end of the test check
  // this.
  task->cancel();
  auto outcome = inFlight.wait();
  // Shows that the cancel ended the wait, not the arrival of the slow reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(outcome.code(), Code::cancelled);
  EXPECT_EQ(outcome.error->description(), "cancelled");

  // Before it was started, and after it ended.
  OutcomeRecorder early;
  auto never = session_->dataTask(URLRequest(server_.url("/echo")), early.handler());
  // Cancelling a task that was not started still reports to its handler, and the resume that
  // follows must not bring it back to life.
  never->cancel();
  never->resume();
  EXPECT_EQ(early.wait().code(), Code::cancelled);

  OutcomeRecorder late;
  auto done = session_->dataTask(URLRequest(server_.url("/echo")), late.handler());
  done->resume();
  EXPECT_FALSE(late.wait().error);
  // The outcome is already delivered, so this must change neither the call count nor the stored
  // result, which is read again below.
  done->cancel();

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(inFlight.calls(), 1);
  EXPECT_EQ(early.calls(), 1);
  EXPECT_EQ(late.calls(), 1);
  EXPECT_EQ(task->state(), URLSessionDataTask::State::completed);
  EXPECT_FALSE(late.wait().error);
}

TEST_F(URLSessionTest, RedirectsAreFollowedWithTheCookiesOfEveryHop) {
  struct Case {
    int status;
    std::string method;
    std::string finalMethod;
    std::string finalBody;
  };
  // The statuses 301, 302 and 303 turn a POST into a GET and drop the body; 307 and 308 send the
  // same method and body again at each hop. A GET stays a GET.
  const std::vector<Case> cases = {
      {301, "POST", "GET", ""}, {302, "POST", "GET", ""}, {303, "POST", "GET", ""},
      {307, "POST", "POST", "a=b"}, {308, "POST", "POST", "a=b"}, {302, "GET", "GET", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A new ephemeral session for each case starts with an empty jar; with a shared one, cookies
    // of earlier cases would blur the checks below.
    auto session = URLSession::create(URLSessionConfiguration::ephemeral());
    // Starting at /hop/3, the chain runs through /hop/2 and /hop/1 to /hop/0, which answers 200
    // with an echo. That makes three redirects, each with a cookie of its own.
    URLRequest request(server_.url("/hop/3?status=" + std::to_string(c.status)));
    request.httpMethod = c.method;
    if (c.method == "POST") request.httpBody = bytes("a=b");
    const auto outcome = load(*session, request);
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(outcome.http()->statusCode(), 200);
    EXPECT_EQ(outcome.http()->url(), server_.url("/hop/0?status=" + std::to_string(c.status)));
    const auto echo = Echo::of(outcome);
    EXPECT_EQ(echo.method, c.finalMethod);
    EXPECT_EQ(echo.body, c.finalBody);
    // Each hop's cookie went into the jar and out with the next hop.
    EXPECT_EQ(echo.header("Cookie"), "hop3=3; hop2=2; hop1=1");
    EXPECT_EQ(session->configuration().httpCookieStorage->cookies().size(), 3u);
  }
}

// Sees every redirect; refuses them when told to.
class RedirectDelegate : public URLSessionDelegate {
 public:
  explicit RedirectDelegate(bool refuse) : refuse_(refuse) {}
  // Records what it sees, then answers through the completion. The mutex is still held during that
  // call, so nothing that runs inside it may take the same mutex.
  void willPerformHTTPRedirection(URLSession&, URLSessionDataTask& task, const std::shared_ptr<HTTPURLResponse>& response,
                                  URLRequest newRequest, RedirectCompletionHandler completion) override {
    std::lock_guard lock(mutex);
    // Tells whether the callback runs on a dispatch queue.
    onQueue = DispatchQueue::current() != nullptr;
    responses.push_back(response);
    // Copied here because newRequest is moved into the completion further down.
    proposed.push_back(newRequest.url);
    // While the delegate decides, the task still shows the URL that sent the redirect and not the
    // proposed one.
    taskURLs.push_back(task.currentRequest().url);
    if (refuse_) {
      // An empty optional refuses the redirect.
      completion(std::nullopt);
    } else {
      completion(std::move(newRequest));
    }
  }

  std::mutex mutex;
  bool onQueue = false;
  std::vector<std::shared_ptr<HTTPURLResponse>> responses;
  std::vector<URL> proposed;
  std::vector<URL> taskURLs;

 private:
  bool refuse_;
};

TEST_F(URLSessionTest, TheDelegateSeesEachRedirectAndMayRefuseIt) {
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse);
    auto delegate = std::make_shared<RedirectDelegate>(refuse);
    auto session = URLSession::create(URLSessionConfiguration::ephemeral(), delegate);
    const auto outcome = load(*session, URLRequest(server_.url("/hop/2")));
    ASSERT_FALSE(outcome.error);
    // The callbacks filled these vectors on the delegate's queue, so they are read under the same
    // mutex.
    std::lock_guard lock(delegate->mutex);
    EXPECT_TRUE(delegate->onQueue);
    // From /hop/2 there are two redirects to see when they are followed. A refusal ends the chain
    // at the first.
    ASSERT_EQ(delegate->responses.size(), refuse ? 1u : 2u);
    EXPECT_EQ(delegate->responses[0]->statusCode(), 302);
    EXPECT_EQ(delegate->responses[0]->value("set-cookie"), "hop2=2; Path=/");
    EXPECT_EQ(delegate->proposed[0], server_.url("/hop/1?status=302"));
    EXPECT_EQ(delegate->taskURLs[0], server_.url("/hop/2"));
    if (refuse) {
      // The redirect reply is the task's reply.
      EXPECT_EQ(outcome.http()->statusCode(), 302);
      EXPECT_EQ(outcome.text(), "moved");
      EXPECT_EQ(outcome.http()->value("Location"), "/hop/1?status=302");
      // The refused reply's own cookie is stored all the same. The next hop was not asked, so its
      // cookie is missing.
      EXPECT_EQ(session->configuration().httpCookieStorage->cookies().size(), 1u);
    } else {
      EXPECT_EQ(outcome.http()->statusCode(), 200);
      EXPECT_EQ(Echo::of(outcome).header("Cookie"), "hop2=2; hop1=1");
    }
  }
}

TEST_F(URLSessionTest, CookieHeadersComeFromTheJarOrFromAnExplicitList) {
  // Five cookies come with this reply, as the count further down shows, but just two of them
  // qualify for /echo.
  ASSERT_FALSE(load(*session_, URLRequest(server_.url("/cookies"))).error);
  // The jar: path, expiry and the secure flag decide, longer paths first.
  EXPECT_EQ(Echo::of(load(*session_, URLRequest(server_.url("/echo")))).header("Cookie"), "scoped=2; plain=1");
  // The path of "scoped" does not cover /hop/0, so "plain" goes alone.
  EXPECT_EQ(Echo::of(load(*session_, URLRequest(server_.url("/hop/0")))).header("Cookie"), "plain=1");

  // An explicit header goes as it is, in place of the jar's.
  URLRequest explicitRequest(server_.url("/echo"));
  explicitRequest.setValue("wg_samld_session_id=abc", "Cookie");
  EXPECT_EQ(Echo::of(load(*session_, explicitRequest)).header("Cookie"), "wg_samld_session_id=abc");

  // Cookie handling off for the request: the jar is neither read nor fed.
  URLRequest off(server_.url("/echo"));
  off.httpShouldHandleCookies = false;
  EXPECT_FALSE(Echo::of(load(*session_, off)).header("Cookie"));

  // A session that keeps no cookies: the caller collects them and writes the header itself.
  auto configuration = URLSessionConfiguration::ephemeral();
  configuration.httpCookieStorage = nullptr;
  configuration.httpCookieAcceptPolicy = HTTPCookieStorage::AcceptPolicy::never;
  configuration.httpShouldSetCookies = false;
  auto bare = URLSession::create(configuration);
  const auto reply = load(*bare, URLRequest(server_.url("/cookies")));
  ASSERT_TRUE(reply.http());
  auto cookies = HTTPCookie::cookies(reply.http()->allHeaderFields(), server_.url("/cookies"));
  // Parsing the headers does not filter: all five come back, including those that the jar held
  // back from /echo.
  ASSERT_EQ(cookies.size(), 5u);
  // Leaves "plain" and "scoped" in the order the server set them. The header written from this
  // list follows it exactly, without the jar's sorting by path length and without removing the
  // repeat.
  cookies.resize(2);
  const auto first = cookies.front();
  cookies.push_back(first);  // held twice, sent twice
  URLRequest signIn(server_.url("/echo"));
  for (const auto& field : HTTPCookie::requestHeaderFields(cookies)) signIn.setValue(field.value, field.name);
  EXPECT_EQ(Echo::of(load(*bare, signIn)).header("Cookie"), "plain=1; scoped=2; plain=1");
  // The cookies belonged to the signIn request alone; the session kept nothing for the next one.
  EXPECT_FALSE(Echo::of(load(*bare, URLRequest(server_.url("/echo")))).header("Cookie"));

  // Accept policy "never" on a jar keeps it empty.
  auto neverConfiguration = URLSessionConfiguration::defaultConfiguration();
  neverConfiguration.httpCookieAcceptPolicy = HTTPCookieStorage::AcceptPolicy::never;
  auto never = URLSession::create(neverConfiguration);
  ASSERT_FALSE(load(*never, URLRequest(server_.url("/cookies"))).error);
  EXPECT_TRUE(never->configuration().httpCookieStorage->cookies().empty());
}

TEST_F(URLSessionTest, ManyTasksRunAtOnceOnOneSession) {
  constexpr int kTasks = 40;
  // Sized once and not grown later, so the recorders stay in place while tasks may still call
  // their handlers.
  std::vector<OutcomeRecorder> recorders(kTasks);
  std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(session_->dataTask(URLRequest(server_.url("/echo?i=" + std::to_string(i))), recorders[i].handler()));
  }
  std::vector<std::thread> starters;
  for (int part = 0; part < 4; ++part) {
    starters.emplace_back([&, part] {
      // Each starter takes every fourth task: starter 1 resumes 1, 5, 9 and so on up to 37. No
      // task is resumed twice.
      for (int i = part; i < kTasks; i += 4) tasks[i]->resume();
    });
  }
  // Every third task is cancelled while the others run, racing its own end.
  starters.emplace_back([&] {
    // Hits tasks 0, 3, 6 up to 39, fourteen in all. A cancel may come before the resume, during
    // the transfer or after the end.
    for (int i = 0; i < kTasks; i += 3) tasks[i]->cancel();
  });
  for (auto& starter : starters) starter.join();
  for (int i = 0; i < kTasks; ++i) {
    const auto outcome = recorders[i].wait();
    // Both ends of the race are right for these tasks. One that finished before its cancel has no
    // error and goes on to the same checks as the rest.
    if (i % 3 == 0 && outcome.error) {
      EXPECT_EQ(outcome.code(), Code::cancelled) << i;
      continue;
    }
    ASSERT_FALSE(outcome.error) << i << ": " << outcome.error->description();
    // The index in the path shows that the reply went to the recorder of its own task.
    EXPECT_EQ(Echo::of(outcome).path, "/echo?i=" + std::to_string(i));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto& recorder : recorders) EXPECT_EQ(recorder.calls(), 1);
}

// The iteration needs a descriptor of its own, which is counted too. It is there in both counts
// that the test compares, so it cancels out.
std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Goes by the name the kernel keeps for each thread. A thread that ends between the listing and
// the read leaves the name empty and is not counted.
std::size_t transferThreads() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "URLSession") ++count;
  }
  return count;
}

TEST_F(URLSessionTest, ReleasingASessionCancelsItsTasksAndLeavesNothingBehind) {
  const auto descriptors = openDescriptors();
  // The fixture's session exists already, so the test compares with this count and does not expect
  // zero.
  const auto threads = transferThreads();
  std::vector<OutcomeRecorder> recorders(4);
  OutcomeRecorder suspended;
  std::shared_ptr<URLSessionDataTask> never;  // made but never started
  {
    auto session = URLSession::create(URLSessionConfiguration::defaultConfiguration());
    // The returned task pointer is dropped at once, so a resumed task has to be kept alive without
    // the caller's help.
    for (auto& recorder : recorders) session->dataTask(URLRequest(server_.url("/slow?s=10")), recorder.handler())->resume();
    never = session->dataTask(URLRequest(server_.url("/echo")), suspended.handler());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // One more thread for four running tasks: the transfers of a session share a single thread.
    EXPECT_EQ(transferThreads(), threads + 1);
  }
  for (auto& recorder : recorders) EXPECT_EQ(recorder.wait().code(), Code::cancelled);
  // A task that was never resumed gets its callback too, so nobody is left waiting for a session
  // that is gone.
  EXPECT_EQ(suspended.wait().code(), Code::cancelled);
  EXPECT_EQ(transferThreads(), threads);
  // The test still holds the unstarted task here, so a task that outlives its session must not
  // keep a descriptor open.
  EXPECT_EQ(openDescriptors(), descriptors);
  for (auto& recorder : recorders) EXPECT_EQ(recorder.calls(), 1);
}

// Hears of a task that has no completion handler.
class DataDelegate : public URLSessionDelegate {
 public:
  // A body may come in several pieces, so each is added to the end of what is there.
  void didReceiveData(URLSession&, URLSessionDataTask&, const std::vector<std::uint8_t>& data) override {
    std::lock_guard lock(mutex);
    received.insert(received.end(), data.begin(), data.end());
  }
  // The results are written under one lock before the notification, so a waiter that sees ended
  // also sees the matching failed and status.
  void didCompleteWithError(URLSession&, URLSessionDataTask& task, const std::optional<URLError>& error) override {
    std::lock_guard lock(mutex);
    ended = true;
    failed = error.has_value();
    status = std::dynamic_pointer_cast<HTTPURLResponse>(task.response())->statusCode();
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint8_t> received;
  bool ended = false;
  bool failed = false;
  int status = 0;
};

TEST_F(URLSessionTest, ATaskWithoutACompletionReportsToTheDelegate) {
  auto delegate = std::make_shared<DataDelegate>();
  auto session = URLSession::create(URLSessionConfiguration::ephemeral(), delegate);
  session->dataTask(server_.url("/echo"))->resume();
  std::unique_lock lock(delegate->mutex);
  // The wait gives up the mutex so that the callbacks can take it, and holds it again for the
  // reads below. The predicate also covers a task that ended before the wait began, and the time
  // limit turns a lost callback into a failure instead of a hang.
  ASSERT_TRUE(delegate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return delegate->ended; }));
  EXPECT_FALSE(delegate->failed);
  EXPECT_EQ(delegate->status, 200);
  EXPECT_NE(std::string(delegate->received.begin(), delegate->received.end()).find("\"GET\""), std::string::npos);
}

TEST(URLSessionSharedTest, TheSharedSessionHasItsOwnQueueAndJar) {
  auto shared = URLSession::shared();
  // Repeated calls must hand out the same session object.
  EXPECT_EQ(shared, URLSession::shared());
  EXPECT_TRUE(shared->configuration().httpCookieStorage);
  EXPECT_TRUE(shared->delegateQueue());
  EXPECT_FALSE(shared->delegate());
}

}  // namespace
}  // namespace platform

#include <gtest/gtest.h>

#include "CorvantisCore/Core/URLSessionHelpers.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "tests/support/HTTPTestServer.hpp"

namespace corvantis {
namespace {

using platform::URLRequest;
using platform::URLSession;
using platform::URLSessionConfiguration;

TEST(SynchronousDataTask, GivesWhatTheCompletionOfTheSameTaskGets) {
  platform::test::HTTPTestServer server;
  ASSERT_TRUE(server.started());
  auto session = URLSession::create(URLSessionConfiguration::ephemeral());
  const std::vector<URLRequest> requests = {
      URLRequest(server.url("/echo?a=1")),
      URLRequest(server.url("/missing")),
      URLRequest(*platform::URL::parse("ftp://127.0.0.1/")),
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.url.string());
    const auto blocking = synchronousDataTask(*session, request);
    const auto async = platform::test::load(*session, request);
    EXPECT_EQ(blocking.data.has_value(), async.data.has_value());
    EXPECT_EQ(blocking.error.has_value(), async.error.has_value());
    if (blocking.error && async.error) {
      EXPECT_EQ(blocking.error->code(), async.error->code());
    }
    const auto blockingHTTP = std::dynamic_pointer_cast<platform::HTTPURLResponse>(blocking.response);
    ASSERT_EQ(blockingHTTP != nullptr, async.http() != nullptr);
    if (!blockingHTTP) continue;
    EXPECT_EQ(blockingHTTP->statusCode(), async.http()->statusCode());
    EXPECT_EQ(blockingHTTP->url(), async.http()->url());
    // Both sent the same request, so the echo of it is the same.
    EXPECT_EQ(std::string(blocking.data->begin(), blocking.data->end()), async.text());
  }
}

TEST(SynchronousDataTask, WaitsWithoutALimitOfItsOwn) {
  platform::test::HTTPTestServer server;
  ASSERT_TRUE(server.started());
  auto session = URLSession::create(URLSessionConfiguration::ephemeral());
  // Longer than any small built-in limit would allow, shorter than the request's own time-out.
  const auto result = synchronousDataTask(*session, URLRequest(server.url("/slow?s=2"), {}, 30));
  ASSERT_FALSE(result.error);
  EXPECT_EQ(std::string(result.data->begin(), result.data->end()), "late");
}

TEST(SynchronousDataTaskDeathTest, OnTheSessionsOwnQueueIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto session = URLSession::create(URLSessionConfiguration::ephemeral());
        session->delegateQueue()->sync(
            [&] { synchronousDataTask(*session, URLRequest(*platform::URL::parse("http://127.0.0.1:9/"))); });
      },
      "synchronousDataTask called on the session's own delegate queue");
}

}  // namespace
}  // namespace corvantis

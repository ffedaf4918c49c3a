#include "CorvantisCore/Core/URLSessionHelpers.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchSemaphore.hpp"

namespace corvantis {

DataTaskResult synchronousDataTask(platform::URLSession& session, const platform::URLRequest& request) {
  if (platform::DispatchQueue::current() == session.delegateQueue()) {
    std::fputs("synchronousDataTask called on the session's own delegate queue; it would wait for ever.\n", stderr);
    std::abort();
  }
  // Shared with the completion, which may outlive this call only if the session never runs it.
  struct Holder {
    DataTaskResult result;
    platform::DispatchSemaphore done{0};
  };
  auto holder = std::make_shared<Holder>();
  auto task = session.dataTask(request, [holder](std::optional<Data> data, std::shared_ptr<platform::URLResponse> response,
                                                 std::optional<platform::URLError> error) {
    holder->result = {std::move(data), std::move(response), std::move(error)};
    holder->done.signal();
  });
  task->resume();
  holder->done.wait();
  return std::move(holder->result);
}

}  // namespace corvantis

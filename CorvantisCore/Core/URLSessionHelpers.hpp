// Waiting for a URL session's data task.
#pragma once

#include <memory>
#include <optional>

#include "CorvantisCore/Core/Data.hpp"
#include "platform/http/URLSession.hpp"

namespace corvantis {

struct DataTaskResult {
  std::optional<Data> data;
  std::shared_ptr<platform::URLResponse> response;
  std::optional<platform::URLError> error;
};

// Runs a data task of the session and blocks the caller, without a time limit of its own, until
// the task's completion has run on the session's delegate queue; failures come only as the
// error. Calling it from that queue would wait for ever: it is a programming error, and the
// program stops there with a message.
DataTaskResult synchronousDataTask(platform::URLSession& session, const platform::URLRequest& request);

}  // namespace corvantis

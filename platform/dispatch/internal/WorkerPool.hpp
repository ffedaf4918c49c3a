// The threads behind every non-main queue. It grows when all workers are busy (work may
// block), and idle workers leave after a while.
#pragma once

#include <functional>

namespace platform::detail {

class WorkerPool {
 public:
  static WorkerPool& shared();
  void submit(std::function<void()> job);

 private:
  WorkerPool() = default;
  void work();
  struct State;
  State* state();
};

}  // namespace platform::detail

#include "obfuscation/core/Tasks.hpp"

#include <algorithm>

#include "obfuscation/core/VpnObfsError.hpp"

namespace obfuscation {

void sleepNanoseconds(std::uint64_t nanoseconds, const platform::CancellationToken& token) {
  // Shared with the callback, which may still run after removeOnCancel returns.
  struct Wake {
    std::mutex mutex;
    std::condition_variable woken;
    bool cancelled = false;
  };
  auto wake = std::make_shared<Wake>();
  const auto id = token.onCancel([wake] {
    std::lock_guard lock(wake->mutex);
    wake->cancelled = true;
    wake->woken.notify_all();
  });
  // A century is "forever" here and keeps the deadline clear of overflow.
  constexpr std::uint64_t longest = 100ull * 365 * 24 * 3600 * 1'000'000'000ull;
  const auto duration = std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(nanoseconds, longest)));
  {
    std::unique_lock lock(wake->mutex);
    wake->woken.wait_for(lock, duration, [&] { return wake->cancelled; });
  }
  token.removeOnCancel(id);
  if (token.isCancelled()) throw VpnObfsError::cancelled();
}

}  // namespace obfuscation

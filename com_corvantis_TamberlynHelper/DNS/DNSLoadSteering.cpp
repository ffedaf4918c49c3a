#include "com_corvantis_TamberlynHelper/DNS/DNSLoadSteering.hpp"

#include <linux/filter.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

namespace tamberlyn::helper::dns {

namespace {

std::int64_t nowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

DNSLoadSteering::DNSLoadSteering(Thresholds thresholds) : thresholds_(thresholds) {}

bool DNSLoadSteering::setProgram(int socket, bool concentrate) {
  // A socket index past the group's end makes the kernel choose by the addresses' hash.
  sock_filter code[] = {{BPF_RET | BPF_K, 0, 0, concentrate ? 0u : 0xFFFFFFFFu}};
  sock_fprog program{1, code};
  return ::setsockopt(socket, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
}

bool DNSLoadSteering::overwhelmed(int socket) {
  std::uint32_t memory[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof memory;
  if (::getsockopt(socket, SOL_SOCKET, SO_MEMINFO, memory, &length) != 0 ||
      length < sizeof(std::uint32_t) * (SK_MEMINFO_DROPS + 1)) {
    return false;
  }
  const std::uint32_t drops = memory[SK_MEMINFO_DROPS];
  const bool dropped = drops_.exchange(drops, std::memory_order_relaxed) != drops;
  return dropped || memory[SK_MEMINFO_RMEM_ALLOC] > memory[SK_MEMINFO_RCVBUF] * thresholds_.backlogShare;
}

bool DNSLoadSteering::start(int socket) {
  if (!setProgram(socket, true)) return false;
  overwhelmed(socket);  // counts from here
  windowStart_.store(nowNanoseconds(), std::memory_order_relaxed);
  concentrated_.store(true, std::memory_order_relaxed);
  active_.store(true, std::memory_order_release);
  return true;
}

void DNSLoadSteering::noteRequest(int socket) {
  if (!active_.load(std::memory_order_acquire)) return;
  requests_.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t now = nowNanoseconds();
  std::int64_t start = windowStart_.load(std::memory_order_relaxed);
  const std::int64_t window = std::chrono::nanoseconds(thresholds_.window).count();
  if (now - start < window) return;
  // One handler closes the window; the others count on into the next.
  if (!windowStart_.compare_exchange_strong(start, now, std::memory_order_relaxed)) return;
  const double rate = static_cast<double>(requests_.exchange(0, std::memory_order_relaxed)) * 1e9 /
                      static_cast<double>(now - start);
  const bool concentrated = concentrated_.load(std::memory_order_relaxed);
  // While concentrated every request arrives on the first socket, so `socket` is that one.
  const bool concentrate = concentrated ? rate <= thresholds_.spreadAbove && !overwhelmed(socket)
                                        : rate < thresholds_.concentrateBelow;
  if (concentrate != concentrated && setProgram(socket, concentrate)) {
    concentrated_.store(concentrate, std::memory_order_relaxed);
  }
}

}  // namespace tamberlyn::helper::dns

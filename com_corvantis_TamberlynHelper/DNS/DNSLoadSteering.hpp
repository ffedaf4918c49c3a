// Which of the loops' UDP sockets on one address the kernel hands a request to. Waking a thread
// costs more than answering the request, and with every loop taking a share of a light load each
// wakes for next to nothing; so while the requests to the address stay below `spreadAbove` a
// second, the group's socket program gives every request to the first loop's socket, and above it
// the kernel spreads them over the sockets by their addresses again. Back to one loop below
// `concentrateBelow`, measured over windows of `window`. The rate one loop serves is capped by
// what that loop can do, which may be below `spreadAbove`: so one loop whose socket drops
// requests or holds a backlog of more than `backlogShare` of its receive buffer spreads too,
// whatever its rate.
//
// Every UDP handler of the address calls noteRequest() for each datagram, on its own socket,
// which is open then: the program is set through that socket and holds for the whole group.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tamberlyn::helper::dns {

class DNSLoadSteering {
 public:
  struct Thresholds {
    double spreadAbove = 20000;
    double concentrateBelow = 8000;
    std::chrono::milliseconds window{100};
    double backlogShare = 0.25;
  };

  DNSLoadSteering() : DNSLoadSteering(Thresholds{}) {}
  explicit DNSLoadSteering(Thresholds thresholds);

  // Sets the first program on the group's first socket, before any request; false when the
  // kernel refuses it (the kernel then spreads the requests, as without steering).
  bool start(int socket);
  void noteRequest(int socket);
  bool concentrated() const { return concentrated_.load(std::memory_order_relaxed); }

 private:
  static bool setProgram(int socket, bool concentrate);
  // True when the socket dropped requests since the last look or holds more than its share.
  bool overwhelmed(int socket);

  const Thresholds thresholds_;
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::int64_t> windowStart_{0};
  std::atomic<bool> concentrated_{false};
  std::atomic<bool> active_{false};
  std::atomic<std::uint32_t> drops_{0};  // the first socket's, at the last window's end
};

}  // namespace tamberlyn::helper::dns

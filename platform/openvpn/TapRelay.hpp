// The layer-2 device of a TAP run. Stock openvpn opens its TAP device by name, but the helper
// hands the adapter a descriptor that carries one Ethernet frame per read and write (its fake
// Ethernet socket or its own TAP device's), which openvpn cannot take. So the adapter makes a
// TAP device of its own for openvpn to attach to and carries the frames between that device's
// kernel side (a packet socket) and the helper's descriptor on a thread of its own. The
// device has no addresses and no IPv6, so the kernel adds no traffic of its own.
//
//   auto relay = TapRelay::open(helperDescriptor, runUid, error);   // takes the descriptor
//   openvpn --dev relay->name() --dev-type tap ...
//   relay.reset();                                                  // stops and removes it
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace platform {

class TapRelay {
 public:
  // Nothing, with `error` saying why, when the device or the socket cannot be made; the
  // descriptor is closed then as well. `owner` may attach to the device besides root.
  static std::unique_ptr<TapRelay> open(int frameDescriptor, std::optional<uid_t> owner, std::string& error);
  ~TapRelay();
  TapRelay(const TapRelay&) = delete;
  TapRelay& operator=(const TapRelay&) = delete;

  const std::string& name() const { return name_; }

 private:
  TapRelay() = default;
  void run();

  std::string name_;
  int frames_ = -1;
  int packets_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace platform

// The producer side of a socket's event stream. The stream keeps the newest 256 unread events;
// after finish() further events are dropped.
#pragma once

#include <cstddef>
#include <utility>

#include "platform/dispatch/EventStream.hpp"

namespace corvantis {

template <typename Event>
class SocketEventEmitter {
 public:
  static constexpr std::size_t bufferedEvents = 256;

  explicit SocketEventEmitter(std::size_t newest = bufferedEvents) : stream_(newest) {}

  const platform::EventStream<Event>& stream() const { return stream_; }
  void yield(Event event) const { stream_.yield(std::move(event)); }
  void finish() const { stream_.finish(); }

 private:
  platform::EventStream<Event> stream_;
};

}  // namespace corvantis

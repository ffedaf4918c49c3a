// A bound listener of the engine. close() may be called from any thread and more than once;
// the proxy waits for every listener's closed notice.
#pragma once

#include <functional>

namespace tamberlyn::helper::dns {

class DNSListenerChannel {
 public:
  virtual ~DNSListenerChannel() = default;
  virtual void close() = 0;
};

}  // namespace tamberlyn::helper::dns

#include "CorvantisCore/Sockets/SocketEndpoint.hpp"

namespace corvantis {

std::string SocketEndpoint::description() const {
  if (address.family() == IPAddress::Family::IPv6) {
    return "[" + address.string(true) + "]:" + std::to_string(port);
  }
  return address.string(false) + ":" + std::to_string(port);
}

}  // namespace corvantis

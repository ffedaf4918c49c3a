// The transport named by a free-port query and by the socket layer.
#pragma once

namespace corvantis {

enum class SocketTransport { tcp, udp };

}  // namespace corvantis

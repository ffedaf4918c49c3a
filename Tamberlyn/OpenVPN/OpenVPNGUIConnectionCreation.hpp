// The connection factory the application gives the connection manager: every library entry
// becomes an OpenVPN connection.
//
//   auto makers = VPNConnectionManager::Makers::standard();
//   makers.connection = openVPNGUIConnectionFactory();
#pragma once

#include "Tamberlyn/Connections/VPNConnectionManager.hpp"

namespace tamberlyn {

VPNConnectionManager::ConnectionFactory openVPNGUIConnectionFactory();

} // namespace tamberlyn

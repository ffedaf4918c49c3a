// The connection factory the application gives the connection manager: every library entry
// becomes an OpenVPN connection that shows the prompts it is handed.
//
//   auto makers = VPNConnectionManager::Makers::standard();
//   makers.connection = openVPNGUIConnectionFactory(prompts);
#pragma once

#include "Tamberlyn/Connections/VPNConnectionManager.hpp"

#include <memory>

namespace tamberlyn {

class OpenVPNPrompts;

VPNConnectionManager::ConnectionFactory openVPNGUIConnectionFactory(std::shared_ptr<OpenVPNPrompts> prompts = nullptr);

} // namespace tamberlyn

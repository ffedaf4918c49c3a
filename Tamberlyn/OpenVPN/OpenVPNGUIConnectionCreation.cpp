#include "Tamberlyn/OpenVPN/OpenVPNGUIConnectionCreation.hpp"

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"

namespace tamberlyn {

VPNConnectionManager::ConnectionFactory openVPNGUIConnectionFactory(std::shared_ptr<OpenVPNPrompts> prompts)
{
    return [prompts](const std::string& uid, std::shared_ptr<corvantis::VPNConfiguration> configuration,
              std::weak_ptr<VPNGUIConnectionDelegate> delegate) -> std::shared_ptr<VPNGUIConnection> {
        // Another kind of configuration makes nothing, before any queue exists.
        auto openVPN = std::dynamic_pointer_cast<corvantis::OpenVPNConfiguration>(configuration);
        if (!openVPN) return nullptr;
        // make() runs the reset once the object is complete, the OpenVPN reset included.
        auto made = VPNGUIConnection::make<OpenVPNGUIConnection>(uid, std::move(openVPN), std::move(delegate));
        made->prompts = prompts;
        return made;
    };
}

} // namespace tamberlyn

// AWS Client VPN SAML: the CRV1 challenge names the identity provider's page, and the SAML
// response posted back to the local port answers the challenge.

#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"

#include "CorvantisCore/Core/DispatchHelpers.hpp"

namespace tamberlyn {

void OpenVPNGUIConnection::processAWSChallenge(const std::string& stateId, const std::string& url)
{
    addLogEntry(LogLevel::info, "AWS Client VPN web authentication challenge received");
    const auto parsed = platform::URL::parse(url);
    if (!parsed || parsed->scheme() != "https") {
        addLogEntry(LogLevel::error, "Error: Invalid URL in information request received from server.");
        disconnect(true, "Web Auth URL Error");
        return;
    }
    awsSAMLChallengeInstance = stateId;
    std::string method = openVPNConfiguration->getFirstParameterOfMetaCommand("web-authentication-method").value_or("auto");
    if (method != "external" && method != "internal") method = "auto";
    const bool ephemeral = openVPNConfiguration->getFirstParameterOfMetaCommand("web-authentication-ephemeral") != "false";
    addLogEntry(LogLevel::info, "Web Auth authentication request received from server. Attempting to load URL...");
    corvantis::syncOnMain([&] { beginAWSWebAuthentication(url, method, ephemeral); });
}

void OpenVPNGUIConnection::processAWSSAMLResponse(const std::string& samlResponse)
{
    addLogEntry(LogLevel::info, "AWS Client VPN SAML response received");
    // The challenge's fields belong to lockQueue.
    onLockQueueAsync([this, samlResponse] {
        if (!awsSAMLChallengeInstance) {
            addLogEntry(LogLevel::error, "AWS Client VPN SAML response could not be sent due to missing challenge");
            disconnect(true, "Web Auth URL Error");
            return;
        }
        const std::string stateId = *std::exchange(awsSAMLChallengeInstance, std::nullopt);
        // OpenVPN drops a longer password without a word and the login would hang.
        if (("CRV1::" + stateId + "::" + samlResponse).size() > managementParameterLimit) {
            addLogEntry(LogLevel::error,
                        "Error: The AWS Client VPN SAML response is too long for OpenVPN's management interface.");
            disconnect(true, "Web Auth URL Error");
            return;
        }
        sendDynamicChallengeResponse("N/A", samlResponse, stateId);
    });
}

} // namespace tamberlyn

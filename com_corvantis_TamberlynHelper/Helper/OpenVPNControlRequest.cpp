#include "com_corvantis_TamberlynHelper/Helper/OpenVPNControlRequest.hpp"

#include "CorvantisCore/Configuration/VPNConfiguration.hpp"

namespace tamberlyn::helper {

namespace {

bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// Split as configuration lines are, unsafe characters removed.
std::vector<std::string> words(const std::string& text)
{
    const corvantis::VPNConfiguration configuration;
    return configuration.parseLine(text, true).value_or(std::vector<std::string>{});
}

} // namespace

std::optional<OpenVPNControlRequest> OpenVPNControlRequest::parse(const std::string& line)
{
    static const std::string execute = ">EXECUTE:", executeEnvironment = "EXECUTE-ENV:", openTunnel = ">OPENTUN:",
                             closeTunnel = ">CLOSETUN:", openFilter = ">OPENSF:", closeFilter = ">CLOSESF:";
    OpenVPNControlRequest request;
    if (startsWith(line, execute)) {
        request.kind = Kind::execute;
        request.command = words(line.substr(execute.size()));
    } else if (startsWith(line, executeEnvironment)) {
        request.kind = Kind::executeEnvironment;
        const auto variable = words(line.substr(executeEnvironment.size()));
        if (!variable.empty()) {
            const std::string& word = variable.front();
            if (const auto equals = word.find('='); equals != std::string::npos)
                request.variable.emplace(word.substr(0, equals), word.substr(equals + 1));
        }
    } else if (startsWith(line, openTunnel)) {
        request.kind = Kind::openTunnel;
        request.deviceName = line.substr(openTunnel.size());
    } else if (startsWith(line, closeTunnel)) {
        request.kind = Kind::closeTunnel;
    } else if (startsWith(line, openFilter)) {
        request.kind = Kind::openSocketFilter;
    } else if (startsWith(line, closeFilter)) {
        request.kind = Kind::closeSocketFilter;
    } else {
        return std::nullopt;
    }
    return request;
}

} // namespace tamberlyn::helper

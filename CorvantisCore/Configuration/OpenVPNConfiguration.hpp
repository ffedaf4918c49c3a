#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvantisCore/Configuration/VPNConfiguration.hpp"

namespace corvantis {

// The OpenVPN dialect of the configuration model: its command tables, inline blocks
// (<ca> ... </ca>), "--" option names, and the comment lines of Access Server and cloud profiles.
class OpenVPNConfiguration : public VPNConfiguration {
public:
    // Names that may open an inline block, in the order the rules search them.
    const std::vector<std::string> knownMultilineCommands;
    // Commands whose parameter is a command line that OpenVPN runs.
    const std::vector<std::string> openvpnScriptCommands;

    // Blocks that OpenVPN 2.6 accepts beyond the inline files: kept whole, their lines verbatim.
    // Further <connection> blocks join the first one under the single name "connection", with
    // their closing and opening tags between them, so that all of them are written back in order.
    static const std::vector<std::string>& preservedBlockCommands();

    // OpenVPN refuses option and comment lines of more than this many bytes (its 256-byte line
    // buffer holds the line, its "\n" and a terminating zero).
    static constexpr std::size_t maxOpenVPNLineLength = 254;

    static constexpr const char* webCABundleStart = "# OVPN_ACCESS_SERVER_WEB_CA_BUNDLE_START";
    static constexpr const char* webCABundleStop = "# OVPN_ACCESS_SERVER_WEB_CA_BUNDLE_STOP";

    OpenVPNConfiguration();

    static std::shared_ptr<OpenVPNConfiguration> fromReadURL(const std::filesystem::path& url);
    static std::shared_ptr<OpenVPNConfiguration> fromString(const std::string& string, std::optional<std::filesystem::path> saveURL);
    static std::shared_ptr<OpenVPNConfiguration> fromSaveURL(const std::filesystem::path& saveURL);
    static std::shared_ptr<OpenVPNConfiguration> fromData(const Bytes& data, std::optional<std::filesystem::path> saveURL);
    static std::shared_ptr<OpenVPNConfiguration> fromCopy(const VPNConfiguration& other);

    // "tun" or "tap", from the last "dev" command.
    std::string networkInterfaceType() const;

    // For configuration text about to be handed to OpenVPN: a message naming the first line that
    // OpenVPN would reject for its length, or none. Lines inside inline file blocks are not
    // limited by OpenVPN and are not checked.
    static std::optional<std::string> lineTooLongForOpenVPN(const std::string& configurationText);

    // Format hooks.
    std::string normalizedCommandName(const std::string& name) const override;
    std::optional<std::vector<std::string>> parseMetaCommand(const std::string& line) const override;
    bool isMultilineCommandStart(const std::string& line) const override;
    bool isMultilineCommandEnd(const std::string& line, const std::string& name) const override;
    std::string multilineCommandName(const std::string& line) const override;
    std::string multilineCommandStartLine(const std::string& name) const override;
    std::string multilineCommandEndLine(const std::string& name) const override;
    std::string multilineCommandContentLine(const std::string& line) const override;

    // Only some forms of "dhcp-option" and "dns" have typed settings; the other lists are unknown.
    CommandTable unknownCommands() const override;
    void removeUnknownCommands() override;
    static bool isKnownDhcpOption(const ParameterList& parameters);
    static bool isKnownDns(const ParameterList& parameters);

protected:
    std::string multilineCommandContentLine(const std::string& line, const std::string& name) const override;
    void storeParsedMultilineCommand(const std::string& name, std::string text) override;
};

} // namespace corvantis

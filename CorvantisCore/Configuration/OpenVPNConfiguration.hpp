#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvantisCore/Configuration/VPNConfiguration.hpp"
#include "CorvantisCore/IP/IPAddress.hpp"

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
    // Every option whose file OpenVPN 2.6 takes inline (its manual's list, checked against the
    // program); each also takes the file's name instead.
    static const std::vector<std::string>& inlineFileCommands();

    // A <connection> block's text, read as OpenVPN reads it: in pieces of 255 bytes with the two
    // bytes after each dropped.
    static std::shared_ptr<OpenVPNConfiguration> fromConnectionBlock(const std::string& text);
    // The text of each <connection> block, in order.
    std::vector<std::string> connectionBlocks() const;

    // The first inline block that OpenVPN would read otherwise than a reader that ends blocks
    // only at their bare closing tag, as a short text; none when there is none. That is a block
    // ended by a line holding more than its tag or in a later piece of a long line, a block whose
    // text holds a line that starts with "</", a block other than a file inside a <connection>
    // block, and a command that is a block's tag (which OpenVPN reads as a block all the same).
    // The blocks' ends are those seen while parsing; a copy does not carry them.
    std::optional<std::string> findUnsafeInlineBlocks() const;

    // OpenVPN refuses option and comment lines of more than this many bytes (its 256-byte line
    // buffer holds the line, its "\n" and a terminating zero).
    static constexpr std::size_t maxOpenVPNLineLength = 254;

    static constexpr const char* webCABundleStart = "# OVPN_ACCESS_SERVER_WEB_CA_BUNDLE_START";
    static constexpr const char* webCABundleStop = "# OVPN_ACCESS_SERVER_WEB_CA_BUNDLE_STOP";

    // One remote server; the port is at least 1 and the protocol one of remoteProtocols() once
    // resolved.
    struct RemoteServer {
        std::string address;
        std::int64_t port = 0;
        std::string proto;
        bool operator==(const RemoteServer&) const = default;
    };
    // The server list as the connection editor shows it.
    struct ServersText {
        std::string string;
        std::int64_t defaultPort = 0;
        std::string defaultProtocol;
    };
    struct SecurePathCheck {
        SecurePathResult result;
        std::string securePath;
        std::optional<std::string> errorMessage;
        bool operator==(const SecurePathCheck&) const = default;
    };
    struct SystemProxy {
        std::string type;
        std::string authentication;
        bool operator==(const SystemProxy&) const = default;
    };
    // Command name, file name as written, folder of the configuration -> the bytes, or none.
    using InlineFileReader =
        std::function<std::optional<Bytes>(const std::string&, const std::string&, const std::optional<std::filesystem::path>&)>;

    static constexpr std::int64_t defaultPort = 1194;

    static const std::vector<std::string>& unsafeCommandNames();
    static const std::vector<std::string>& safeSetenvNames();
    static const std::vector<std::string>& sanitizeRemovedCommands();
    static const std::vector<std::string>& remoteProtocols();
    static const std::vector<std::string>& serverListProtocols();
    static const std::vector<std::string>& referencedFileCommands();

    OpenVPNConfiguration();

    static std::shared_ptr<OpenVPNConfiguration> fromReadURL(const std::filesystem::path& url);
    static std::shared_ptr<OpenVPNConfiguration> fromString(const std::string& string, std::optional<std::filesystem::path> saveURL);
    static std::shared_ptr<OpenVPNConfiguration> fromSaveURL(const std::filesystem::path& saveURL);
    static std::shared_ptr<OpenVPNConfiguration> fromData(const Bytes& data, std::optional<std::filesystem::path> saveURL);
    static std::shared_ptr<OpenVPNConfiguration> fromCopy(const VPNConfiguration& other);

    // "tun" or "tap", from the last "dev" command.
    std::string networkInterfaceType() const;

    // For configuration text about to be handed to OpenVPN: a message naming the first line that
    // OpenVPN would reject for its length, or read in pieces inside a <connection> block, or
    // none. Lines inside inline file blocks are not limited by OpenVPN and are not checked.
    static std::optional<std::string> lineTooLongForOpenVPN(const std::string& configurationText);

    // Files that OpenVPN, running as root, would load or run. The folders they must lie in are
    // listed beside the implementation.
    static std::filesystem::path secureScriptsFolder();
    static SecurePathCheck getSecurePKCS11Path(const std::string& path);
    static SecurePathCheck getSecureEnginesPath(const std::string& path);
    static SecurePathCheck getSecureOpenVPNScriptPath(const std::string& path);

    // OpenVPN reads "setenv opt X ..." as X when it knows X. unwrapSetenvOptions() gives each
    // wrapped command of wrappedOptionNames() its own name, to any depth of wrapping and inside
    // <connection> blocks too, so that no later check or rewrite has to look behind the wrapper.
    // Other wrapped options stay wrapped: OpenVPN skips them when it does not know them.
    std::vector<std::string> wrappedOptionNames() const;
    void unwrapSetenvOptions();
    // Whether any command or block is an option of these tables: a text file or a password
    // file's lines hold none, and are no configuration at all.
    bool holdsOpenVPNOption() const;

    // The first command that is not handed to OpenVPN without the user's consent, as a short
    // text; none for a clean configuration. allowCommands names commands the user permits.
    std::optional<std::string> findUnsafeCommands(const std::vector<std::string>& allowCommands) const;
    // Prepares an imported configuration; running it again changes nothing.
    void sanitize() override;

    // Remote servers with the proto, port and rport defaults applied; none without any.
    std::optional<std::vector<RemoteServer>> servers() const;
    std::optional<RemoteServer> server() const;
    std::optional<ServersText> serversAsString() const;
    void setServers(const std::vector<RemoteServer>& servers);
    // Reads the editor's server list ("host", "host:port", "[v6]:port", each with an optional
    // ":protocol"; separated by commas, blanks or tabs).
    void setServers(const std::string& string, const std::string& defaultProtocol, std::int64_t defaultPort);

    // Files named by referencedFileCommands(), under the command's name; those a <connection>
    // block names, under connectionBlockFileKey(). Inline blocks are not included.
    std::map<std::string, Bytes> referencedFiles(const FileReader& fileReader = {}) const override;
    // The key of a file named by `command` in the <connection> block `index` (from 1).
    static std::string connectionBlockFileKey(std::size_t index, const std::string& command);
    std::map<std::string, std::string> referencedFilesBase64() const override;
    static std::optional<Bytes> defaultFileReader(const std::string& path, const std::optional<std::filesystem::path>& folder);
    // Moves the referenced files into inline blocks; a command whose file cannot be read is dropped.
    void convertReferencedFilesToInline(const InlineFileReader& fileReader = {});
    // An inline block as bytes (pkcs12 blocks hold Base64).
    std::optional<Bytes> getMultilineFile(const std::string& name) const;
    std::optional<SystemProxy> systemProxy() const;
    // Script commands hold one command line; these split and join it.
    std::optional<std::vector<std::string>> getScript(const std::string& command) const;
    void setScript(const std::string& command, const std::vector<std::string>& parameters);

    // Name service settings, derived afresh from the commands on every read. The setters replace
    // every entry of the setting's forms by the client's own meta commands.
    std::vector<IPAddress> dnsServers() const;
    void setDnsServers(const std::vector<IPAddress>& servers);
    std::vector<std::string> dnsDomains() const;
    void setDnsDomains(const std::vector<std::string>& domains);
    // "automatic", "full", "split" or "off"; never none when read. Setting none removes it.
    std::optional<std::string> dnsMode() const;
    void setDnsMode(const std::optional<std::string>& mode);
    std::vector<IPAddress> winsServers() const;
    void setWinsServers(const std::vector<IPAddress>& servers);

    // The meta commands' proxies, and for each kind they leave open the first pushed
    // "dhcp-option" that gives one.
    platform::PropertyList::Dictionary proxyServers() const override;

    struct AllTraffic {
        bool ipv4 = false;
        bool ipv6 = false;
        bool operator==(const AllTraffic&) const = default;
    };
    // Whether all IPv4 and all IPv6 traffic goes through the tunnel.
    AllTraffic allTraffic() const;

    // The options a server may push, in the order they are merged, and those that
    // "route-nopull" keeps out.
    static const std::vector<std::string>& pushableCommands();
    static const std::vector<std::string>& routeNopullCommands();
    // Appends one pushed option when the client's rules (pull, usepeerdns, route-nopull,
    // pull-filter) let it in.
    void addPushedCommand(const std::string& command, const ParameterValues& parameters);
    void addPushedConfiguration(const OpenVPNConfiguration& pushed);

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
    LineBuffer lineBuffer() const override { return readsConnectionBlock_ ? LineBuffer::text : LineBuffer::file; }
    std::string multilineCommandContentLine(const std::string& line, const std::string& name, const std::string& openingLine) const override;
    bool multilineCommandTakesLine(const std::string& openingLine, const std::string& line) const override;
    void multilineCommandClosed(const std::string& name, const std::string& closingLine, bool atLineStart) override;
    bool multilineCommandWritable(const std::string& name, const std::string& text) const override;
    void storeParsedMultilineCommand(const std::string& name, std::string text) override;

private:
    // Whether a line of the text, or a 255-byte piece of one, matches.
    static bool holdsLine(const std::string& text, const std::function<bool(std::string_view)>& matches);

    bool readsConnectionBlock_ = false;
    std::vector<std::string> strayClosingTags_;
};

} // namespace corvantis

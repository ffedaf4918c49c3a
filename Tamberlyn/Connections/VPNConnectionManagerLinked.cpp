// A connection carried whole by a link: its parameters become an OpenVPN client configuration,
// imported as a one-time connection and started with the link's credentials.
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/Core/DataEncodings.hpp"
#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace tamberlyn {

namespace fs = std::filesystem;

namespace {

bool isBlank(const std::string& text)
{
    return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

// URL-safe Base64 of UTF-8 text.
std::optional<std::string> decoded(const std::string& text)
{
    auto bytes = corvantis::fromBase64URLSafeEncoded(text);
    if (!bytes) return std::nullopt;
    return corvantis::utf8String(*bytes);
}

// A command that reads a file (the imported files, and the credential files that may be
// inline too) with a first parameter that is not the inline marker.
bool namesFile(const corvantis::OpenVPNConfiguration& configuration)
{
    using corvantis::OpenVPNConfiguration;
    for (const auto* list : {&OpenVPNConfiguration::referencedFileCommands(), &OpenVPNConfiguration::inlineFileCommands()})
        for (const auto& name : *list) {
            const auto uses = configuration.getCommands(name);
            if (!uses) continue;
            for (const auto& parameters : *uses)
                if (!parameters.empty() && parameters.front() != "[inline]") return true;
        }
    return false;
}

// A private folder that goes away with the object.
class TemporaryFolder {
public:
    TemporaryFolder()
    {
        std::error_code error;
        std::string pattern = (fs::temp_directory_path(error) / "tamberlyn-link-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~TemporaryFolder()
    {
        std::error_code error;
        if (!path.empty()) fs::remove_all(path, error);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    fs::path path;
};

} // namespace

std::optional<VPNConnectionManager::LinkedConfiguration>
VPNConnectionManager::linkedConfiguration(const std::vector<std::string>& parameters)
{
    if (parameters.size() < 3) return std::nullopt;
    // From the fourth on, a blank parameter is absent; others are used untrimmed.
    auto given = [&](std::size_t position) -> std::optional<std::string> {
        if (parameters.size() < position || isBlank(parameters[position - 1])) return std::nullopt;
        return parameters[position - 1];
    };

    auto made = std::make_shared<corvantis::OpenVPNConfiguration>();
    auto& configuration = *made;
    configuration.setMetaCommand("protocol", {"openvpn"});
    configuration.setMetaCommand("name", {parameters[0]});
    configuration.setCommand("dev", {parameters[1]});
    configuration.setServers(parameters[2], "udp", 1194);
    configuration.setCommand("client", {});
    configuration.setCommand("tls-client", {});

    LinkedConfiguration linked;
    linked.username = given(4);
    linked.password = given(5);
    if (linked.username) configuration.setCommand("auth-user-pass", {});
    if (auto text = given(6))
        if (auto block = decoded(*text)) configuration.setMultilineCommand("cert", *block);
    if (auto text = given(7))
        if (auto block = decoded(*text)) configuration.setMultilineCommand("key", *block);
    if (auto text = given(8)) {
        const auto colon = text->find(':');
        if (auto block = decoded(text->substr(0, colon))) configuration.setMultilineCommand("tls-auth", *block);
        if (colon != std::string::npos) {
            const std::string rest = text->substr(colon + 1);
            configuration.setCommand("key-direction", {rest.substr(0, rest.find(':'))});
        }
    }
    bool hasCA = false;
    if (auto text = given(9))
        if (auto block = decoded(*text)) {
            configuration.setMultilineCommand("ca", *block);
            hasCA = true;
        }
    if (!hasCA) configuration.setCommand("management-verify-server", {});
    if (auto lines = given(10)) configuration.parse(*lines);

    linked.namesFile = namesFile(configuration);
    for (const auto& block : configuration.connectionBlocks())
        if (auto inner = corvantis::OpenVPNConfiguration::fromString(block, std::nullopt); inner && namesFile(*inner))
            linked.namesFile = true;
    linked.text = configuration.generateRawConfigurationData();
    return linked;
}

void VPNConnectionManager::importLinkedConnection(const std::vector<std::string>& parameters)
{
    auto linked = linkedConfiguration(parameters);
    if (!linked) return;
    if (linked->namesFile) {
        writeGlobalLog("Link error: Linked connection names a file");
        return;
    }
    // Files and scripts named relative to the configuration are looked up beside it: in a
    // folder of its own, never the application's working folder.
    TemporaryFolder folder;
    if (folder.path.empty()) return;
    const fs::path file = folder.path / "config.conf";
    {
        std::ofstream out(file, std::ios::binary);
        out << linked->text;
        if (!out) return;
    }
    auto imported = importConnection(file, false, std::nullopt, false, true, linked->text);
    if (!imported) return;
    std::shared_ptr<VPNGUIConnection> connection;
    connectionsQueue->sync([&] {
        if (auto found = idToConnection.find(imported->uid); found != idToConnection.end()) connection = found->second;
    });
    if (!connection) return;
    connection->oneTimeConnection = true;
    connection->connectQueue->sync([&] { connection->startProcessingThread(linked->username, linked->password); });
}

} // namespace tamberlyn

// A connection's own scripts: a file in the connection's folder named by a meta command, run by
// the connection's owner after the scripts of the folders that hold the connection.

#include "Tamberlyn/Connections/VPNGUIConnection.hpp"

#include "CorvantisCore/Configuration/VPNConfiguration.hpp"

namespace tamberlyn {

namespace {

namespace fs = std::filesystem;

constexpr const char* kBeforeConnect = "preconnectscript";
constexpr const char* kConnected = "connectedscript";
constexpr const char* kDisconnected = "disconnectedscript";

// The file `name` inside `folder`, nothing when the name leads out of it: imported
// configurations carry these names, and whatever file is named gets executed.
std::optional<fs::path> fileInFolder(const fs::path& folder, const std::string& name)
{
    const fs::path relative(name);
    if (name.empty() || relative.is_absolute() || relative.has_root_name())
        return std::nullopt;
    for (const auto& part : relative) {
        if (part == "..")
            return std::nullopt;
    }
    const fs::path file = folder / relative;
    std::error_code ec;
    const fs::path realFolder = fs::weakly_canonical(folder, ec);
    if (ec)
        return std::nullopt;
    const fs::path realFile = fs::weakly_canonical(file, ec);
    if (ec)
        return std::nullopt;
    auto [end, rest] = std::mismatch(realFolder.begin(), realFolder.end(), realFile.begin(), realFile.end());
    if (end != realFolder.end() || rest == realFile.end())
        return std::nullopt;
    return file;
}

// What the connection's own script of a kind printed; nothing when there is none or it did not run.
std::optional<std::string> runOwnScript(VPNGUIConnection& connection, VPNGUIConnectionDelegate& owner,
                                               const std::string& kind)
{
    auto configuration = connection.vpnConfiguration();
    if (!configuration)
        return std::nullopt;
    auto name = configuration->getFirstParameterOfMetaCommand(kind);
    if (!name)
        return std::nullopt;
    auto folder = configuration->parentDirectoryURL();
    if (!folder)
        return std::nullopt;
    auto file = fileInFolder(*folder, *name);
    if (!file) {
        connection.addLogEntry(VPNGUIConnection::LogLevel::warning,
                               "The script \"" + *name + "\" is outside the connection's folder and was not run");
        return std::nullopt;
    }
    return owner.runScript(*file, *folder, connection.shared_from_this());
}

} // namespace

bool VPNGUIConnection::runBeforeConnectScript()
{
    auto owner = delegate.lock();
    if (!owner)
        return true;
    if (!owner->runFolderScripts(shared_from_this(), kBeforeConnect))
        return false;
    auto output = runOwnScript(*this, *owner, kBeforeConnect);
    if (!output)
        return true;
    return owner->processScriptOutput(*output, kBeforeConnect, shared_from_this());
}

void VPNGUIConnection::runConnectedScript()
{
    if (auto owner = delegate.lock()) {
        owner->runFolderScripts(shared_from_this(), kConnected);
        runOwnScript(*this, *owner, kConnected);
    }
}

void VPNGUIConnection::runDisconnectedScript()
{
    if (auto owner = delegate.lock()) {
        owner->runFolderScripts(shared_from_this(), kDisconnected);
        runOwnScript(*this, *owner, kDisconnected);
    }
}

} // namespace tamberlyn

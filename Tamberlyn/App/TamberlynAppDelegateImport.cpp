// Connection files opened with the application: bundles, archives and plain configurations,
// handed to the connection manager's import.

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "CorvantisCore/Core/FileHelpers.hpp"
#include "CorvantisCore/Core/Platform.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/Shell/ConnectionFileArchives.hpp"
#include "Tamberlyn/App/TamberlynAppDelegate.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "platform/foundation/LocalizedString.hpp"

#include <memory>
#include <system_error>

namespace tamberlyn {

namespace fs = std::filesystem;
using platform::localizedString;

namespace {

// The unpacking folder, removed with everything in it when the import is over, however it ends.
class TemporaryImportFolder {
public:
    // The one way to get an instance: the constructor is private, so an object exists only for a
    // folder that was really created. Gives nullptr when none could be made.
    static std::unique_ptr<TemporaryImportFolder> make()
    {
        auto path = corvantis::Platform::temporaryDirectory("TamberlynConnImport");
        if (!path) return nullptr;
        return std::unique_ptr<TemporaryImportFolder>(new TemporaryImportFolder(*path));
    }
    // A copy would delete the folder while the other object still uses it.
    TemporaryImportFolder(const TemporaryImportFolder&) = delete;
    TemporaryImportFolder& operator=(const TemporaryImportFolder&) = delete;
    ~TemporaryImportFolder()
    {
        // The error_code form keeps a failed removal from throwing out of the destructor. What
        // can't be removed is left behind without a message.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

    // The unpacked file at the relative name, when it is a file that lies inside this folder
    // with its links resolved (an archive may hold a link that leads out).
    std::optional<fs::path> member(const fs::path& relative) const
    {
        const fs::path candidate = path_ / relative;
        if (!corvantis::isFileAndExists(candidate)) return std::nullopt;
        std::error_code ec;
        const fs::path resolved = fs::canonical(candidate, ec);
        if (ec) return std::nullopt;
        // The base is resolved too, because the temporary folder may itself be reached through a
        // link. Comparing a resolved file with an unresolved base would then reject good members.
        const fs::path base = fs::canonical(path_, ec);
        if (ec) return std::nullopt;
        // With the base /tmp/d, a file resolved to /tmp/d/a/config.conf gives a/config.conf and
        // passes, while one resolved to /etc/x gives ../../etc/x and is refused for its leading
        // "..". An absolute name replaces the base when joined above and is caught by the same
        // test.
        const fs::path inside = resolved.lexically_relative(base);
        if (inside.empty() || *inside.begin() == ".." || inside == ".") return std::nullopt;
        return candidate;
    }

private:
    explicit TemporaryImportFolder(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

void showAlertOnMain(const std::string& title, const std::string& message)
{
    // The alert runs synchronously, which is what lets the lambda hold the two strings by
    // reference.
    corvantis::syncOnMain([&] { TamberlynUI::showAlert(title, message); });
}

} // namespace

bool TamberlynAppDelegate::importConnectionFile(const std::string& path, bool showAlerts)
{
    // One path is remembered, so a later file opened during the launch replaces an earlier one.
    // The launch hands it on after setting appHasLaunched; before that, this branch would just
    // store it again.
    if (!appHasLaunched) {
        importOnLaunch = path;
        return true;
    }
    // Returns false so that each rejection below can be written as `return notValid()`.
    const auto notValid = [&] {
        if (showAlerts)
            showAlertOnMain(localizedString("The Connection Could Not Be Imported"),
                            localizedString("The file opened is not a valid Tamberlyn connection bundle."));
        return false;
    };
    fs::path file(path);
    // A bundle folder handed over as "Name.tmbc/" still has its extension.
    if (!file.has_filename() && file.has_parent_path() && file != file.root_path()) file = file.parent_path();
    if (!corvantis::exists(file)) return notValid();

    // A file with none of the extensions below is imported as it is. The archive branches clear
    // this first, so that a failed unpacking can't fall back to importing the archive itself.
    std::optional<fs::path> target = file;
    // Lives until the method returns, since the target may lie inside this folder and has to exist
    // until importConnection has read it.
    std::unique_ptr<TemporaryImportFolder> unpacked;
    const std::string extension = file.extension().string();
    // Uses the unpacking folder as the working directory, so `unpacked` must be set before this is
    // called. The tool's listing comes back and names what was extracted.
    const auto unpack = [&](const char* tool, std::vector<std::string> arguments) -> std::optional<std::string> {
        return services().runProcess(tool, arguments, unpacked->path(), std::nullopt, std::nullopt, true, false);
    };
    if (extension == ".tmbc") {
        target = file / "config.conf";
    } else if (extension == ".tmbz") {
        target.reset();
        unpacked = TemporaryImportFolder::make();
        // Without a temporary folder the file's validity is unknown, so the import ends without
        // the "not valid" alert.
        if (!unpacked) return false;
        if (auto listing = unpack(ConnectionFileArchives::tarTool, {"-zxvf", path}))
            if (auto folder = ConnectionFileArchives::tarBundleFolder(*listing))
                target = unpacked->member(fs::path(*folder) / "config.conf");
    } else if (extension == ".cxvpn") {
        target.reset();
        unpacked = TemporaryImportFolder::make();
        if (!unpacked) return false;
        if (auto listing = unpack(ConnectionFileArchives::unzipTool, {path})) {
            // The first listed configuration that member() accepts wins: when a.ovpn is a link
            // leading out of the folder and b.ovpn is an ordinary file, b.ovpn is imported.
            for (const auto& name : ConnectionFileArchives::unzipConfigurationFiles(*listing)) {
                target = unpacked->member(name);
                if (target) break;
            }
        }
    }
    if (!target) return notValid();
    if (!vpnConnectionManager) return false;

    // Success is measured by whether the manager returned a value; the value itself isn't used.
    const bool imported =
        vpnConnectionManager->importConnection(*target, showAlerts, std::nullopt, false, true).has_value();
    if (imported && showAlerts)
        showAlertOnMain(localizedString("Connection Imported"),
                        localizedString("Tamberlyn has successfully imported the connection. It is now available in "
                                        "your connection list.\n\nIf you have used advanced OpenVPN features or "
                                        "scripts please visit the Settings section to ensure they were imported "
                                        "correctly."));
    return imported;
}

} // namespace tamberlyn

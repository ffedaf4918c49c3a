/*
 * Finds OpenVPN configuration files in Tunnelblick's user and shared folders and, once the user
 * agrees, hands them one by one to the connection manager. importTunnelblickConnections drives it
 * all: findConfigurations scans both folders, then sharedFolderCopy may ask the helper over IPC
 * for a readable copy, whose files replace those of the direct shared scan. That copy has to
 * outlive the imports, because the configurations hold paths into it, so it is deleted last. The
 * result is the number found by the first scan, whatever was imported.
 */
#include "Tamberlyn/Importers/ImportFromApplication.hpp"

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/Shell/Application.hpp"
#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "com_corvantis_TamberlynHelper/Shared/TamberlynAuthorization.hpp"
#include "com_corvantis_TamberlynHelper/Shared/TunnelblickFolders.hpp"
#include "platform/foundation/LocalizedString.hpp"

#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn {

namespace fs = std::filesystem;
using platform::localizedString;

namespace {

// Usable from any thread: the alert runs on the main thread while the caller waits, which is what
// makes capturing the arguments by reference valid. The result is the index of the chosen button,
// and -1 stands until the alert has answered.
int alert(const std::string& title, const std::string& message, const std::vector<std::string>& buttons)
{
    int chosen = -1;
    corvantis::syncOnMain([&] { chosen = ApplicationContext::currentServices().showAlert(title, message, buttons); });
    return chosen;
}

// Replaces every "%d", resuming after the inserted digits: with 12, "%d files" becomes "12 files"
// and the search goes on from index 2.
void replaceCounts(std::string& text, std::int64_t count)
{
    const std::string number = std::to_string(count);
    for (auto at = text.find("%d"); at != std::string::npos; at = text.find("%d", at + number.size())) {
        text.replace(at, 2, number);
    }
}

// The helper's readable copy of the shared folder; nothing without a right, a channel or an
// "OK" reply with a "directory" in time.
std::optional<fs::path> sharedFolderCopy()
{
    auto authorization = helper::TamberlynAuthorization::fromExternalForm(std::nullopt);
    auto app = ApplicationContext::current();
    auto channel = app ? app->tamberlynIPC : nullptr;
    if (!authorization || !channel) return std::nullopt;
    corvantis::IPCDictionary content{{"authorization", platform::PropertyList(authorization->externalFormText())}};
    auto reply = channel->send("readTunnelblickConnections", std::move(content), true,
                               ImportFromApplication::helperReplyLimit.count());
    if (!reply) return std::nullopt;
    auto directory = reply->find("directory");
    if (directory == reply->end() || !directory->second.asString()) return std::nullopt;
    // Read and deleted by us: only a real folder of ours, never a link or somebody else's.
    const fs::path folder(*directory->second.asString());
    // lstat describes a link itself, not its target, so a link to a folder fails the directory
    // test. A relative path is refused because it would depend on the working directory. The owner
    // check matters because the caller later deletes this folder with everything in it.
    struct stat st {};
    if (!folder.is_absolute() || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return std::nullopt;
    return folder;
}

// Judges the entry itself, so a link to a file is not regular. If the status cannot be read, the
// type is not regular either and the file is passed over.
bool isRegularFile(const fs::directory_entry& entry)
{
    std::error_code ec;
    return entry.symlink_status(ec).type() == fs::file_type::regular;
}

} // namespace

fs::path ImportFromApplication::tunnelblickUserFolder()
{
    return Application::userSupportFolder().parent_path() / "Tunnelblick" / "Configurations";
}

std::vector<ImportFromApplication::Configuration> ImportFromApplication::findConfigurations(const std::vector<fs::path>& folders)
{
    std::vector<Configuration> found;
    for (const auto& folder : folders) {
        std::error_code ec;
        // Links to folders are not entered, links to files not taken.
        fs::recursive_directory_iterator it(folder, ec);
        // A folder that is missing or cannot be opened sets the error at once and adds nothing. An
        // error part way ends the walk of this folder only; what was already found stays, and the
        // next folder is still scanned.
        for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
            const fs::path& path = it->path();
            const auto extension = path.extension().string();
            // The comparison is case-sensitive, so "home.OVPN" is not taken.
            if ((extension != ".conf" && extension != ".ovpn") || !isRegularFile(*it)) continue;
            // For "Work.tblk/Contents/Resources/config.ovpn" the three steps up reach "Work.tblk",
            // and the name is "Work". A loose "home.ovpn" is named "home".
            const fs::path bundle = path.parent_path().parent_path().parent_path();
            found.push_back({bundle.extension() == ".tblk" ? bundle.stem().string() : path.stem().string(), path});
        }
    }
    return found;
}

std::int64_t ImportFromApplication::importTunnelblickConnections(bool countOnly, VPNConnectionManager* manager)
{
    const auto user = findConfigurations({tunnelblickUserFolder()});
    auto shared = findConfigurations({tunnelblickSharedFolder()});
    // Counted from the direct scans, before the helper's copy can replace the shared list; this is
    // the value returned on every path.
    const auto found = static_cast<std::int64_t>(user.size() + shared.size());
    if (countOnly) return found;

    if (found == 0) {
        alert(localizedString("No Tunnelblick connections found"),
              localizedString("No valid client-side Tunnelblick connections were found. Connections can still be added "
                              "to Tamberlyn by manually importing them."),
              {});
        return 0;
    }
    const int answer = alert(localizedString("Import Connections From Tunnelblick?"),
                             localizedString("An installation of Tunnelblick was detected on your computer. Would you "
                                             "like Tamberlyn to automatically import connection configurations from it?"),
                             {localizedString("Yes"), localizedString("No")});
    // "Yes" is button 0, so "No" and an alert without an answer both end here, as does a call
    // without a manager.
    if (answer != 0 || !manager) return found;

    std::optional<fs::path> copy;
    // A shared folder only root may list is what the helper's copy is for: it is asked then too.
    std::error_code listed;
    // The iterator is built only for its error code, which tells a folder that may not be listed
    // from one that is merely empty or absent; the scan above gives an empty list for all of them.
    fs::directory_iterator(tunnelblickSharedFolder(), listed);
    if (!shared.empty() || listed == std::errc::permission_denied) {
        copy = sharedFolderCopy();
        // Without a copy the directly scanned files stay in the list and are tried from where they
        // are.
        if (copy) shared = findConfigurations({*copy});
    }

    std::int64_t imported = 0;
    std::vector<Configuration> all = user;
    all.insert(all.end(), shared.begin(), shared.end());
    for (const auto& configuration : all) {
        // The first failure ends the import: if the third of five files is refused, the closing
        // alert reports 2 and the method returns 5. With none imported there is no closing alert.
        if (!manager->importConnection(configuration.url, true, std::nullopt, false, true, std::nullopt, configuration.name))
            break;
        ++imported;
    }

    if (imported == 1) {
        alert(localizedString("Tunnelblick Connection Imported"),
              localizedString("A connection was successfully imported from Tunnelblick. If you have used advanced "
                              "OpenVPN features or scripts please visit the Settings section to ensure it was "
                              "imported correctly."),
              {});
    } else if (imported >= 2) {
        std::string title = localizedString("%d Tunnelblick Connections Imported");
        std::string message = localizedString("%d connections were successfully imported from Tunnelblick. If you have "
                                              "used advanced OpenVPN features or scripts please visit the Settings "
                                              "section to ensure they were imported correctly.");
        // The number goes in after the lookup, because the text with "%d" is the key to the
        // translation.
        replaceCounts(title, imported);
        replaceCounts(message, imported);
        alert(title, message, {});
    }

    // Runs however the loop ended. A failed deletion is ignored, since the imports are already
    // done by then.
    if (copy) {
        std::error_code ignored;
        fs::remove_all(*copy, ignored);
    }
    return found;
}

} // namespace tamberlyn

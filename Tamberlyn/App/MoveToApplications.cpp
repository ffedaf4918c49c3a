/*
 * Runs the move as a fixed sequence: ask, copy the bundle, start the copy, give up the control
 * socket, delete the old bundle. Each step runs only when the one before it succeeded, so up to
 * the start of the copy a failure leaves this instance whole and run() returns false. The copying
 * and the starting are held as functions, which standard() fills with the real ones.
 */
#include "Tamberlyn/App/MoveToApplications.hpp"

#include "CorvantisCore/Core/FileHelpers.hpp"
#include "Tamberlyn/App/ControlSocket.hpp"
#include "Tamberlyn/App/TamberlynAppDelegate.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/Spawn.hpp"
#include "platform/launch/ServiceManagement.hpp"

#include <unistd.h>

#include <iostream>
#include <system_error>

namespace tamberlyn {

namespace fs = std::filesystem;
using platform::localizedString;

namespace {

// The first word is the program's own path, because by convention argument zero names the program;
// the links and files follow from argument one. True means only that the process was spawned, not
// that it finished loading.
bool launchDetached(const fs::path& program, const std::vector<std::string>& items)
{
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), items.begin(), items.end());
    return platform::spawnProcess({.arguments = words,
                                   .standardInput = platform::ChildDescriptor::devNull(),
                                   .group = platform::SpawnOptions::Group::OwnSession})
        .has_value();
}

} // namespace

MoveToApplications MoveToApplications::standard()
{
    MoveToApplications move;
    move.copyToApplications = [](std::string* error) { return platform::moveApplicationToApplicationsFolder(error); };
    move.launch = launchDetached;
    return move;
}

// A declined prompt, an unset function, a failed copy and a failed start all give the same false;
// the last two also print a line.
bool MoveToApplications::run(TamberlynAppDelegate& app, const fs::path& bundle) const
{
    const std::string folder = platform::Paths::applicationsDirectory().string();
    auto [response, suppressed] = TamberlynUI::showAlert(
        localizedString("Move to Applications folder?"),
        platform::format(localizedString("Tamberlyn can move itself to %@ and start again from there. You will be "
                                         "asked for an administrator's password."),
                         folder),
        localizedString("Move to Applications Folder"), localizedString("Do Not Move"));
    (void)suppressed;
    if (response != TamberlynUI::AlertResponse::firstButton || !copyToApplications || !launch) return false;

    std::string error;
    auto moved = copyToApplications(&error);
    if (!moved) {
        std::cout << "Tamberlyn could not be moved to " << folder << ": " << error << std::endl;
        return false;
    }
    // The links are copied, not taken, so this instance still holds them if the start below fails.
    // The file to import goes last: two links and one file make three items.
    std::vector<std::string> items = app.linkEventsToProcess;
    if (app.importOnLaunch) items.push_back(*app.importOnLaunch);
    if (!launch(*moved / "Contents/MacOS/Tamberlyn", items)) {
        std::cout << "The moved Tamberlyn at " << moved->string() << " could not be started" << std::endl;
        return false;
    }
    // This instance goes on when the copy does not start, so its socket goes only once the copy
    // runs: before the copy, still loading, could hand its start back here.
    removeControlSocket();
    if (!corvantis::isOnMountedDiskImage(bundle)) {
        std::error_code ec;
        fs::remove_all(bundle, ec);
        // A failed removal is only reported. The copy is already running and the socket is gone,
        // so this instance must still end, and the result stays true.
        if (ec) std::cout << "The old Tamberlyn at " << bundle.string() << " could not be removed: " << ec.message() << std::endl;
    }
    return true;
}

} // namespace tamberlyn

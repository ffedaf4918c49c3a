// The move-to-Applications prompt: an application started from a Downloads folder or a disk
// image offers to move itself into the applications folder (/opt/tamberlyn) and start again from
// there. The copy is made by the root installer (an administrator's password unless root); the
// old bundle is removed by the application itself, except on a disk image, which is left alone.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

class TamberlynAppDelegate;

struct MoveToApplications {
    // The installer's copy into the applications folder: the new bundle, or nothing with the
    // reason in `error`.
    std::function<std::optional<std::filesystem::path>(std::string* error)> copyToApplications;
    // Starts the program in a session of its own with the links and files for it; false when it
    // could not be started.
    std::function<bool(const std::filesystem::path& program, const std::vector<std::string>& items)> launch;

    // The installer and a detached start.
    static MoveToApplications standard();

    // On the main thread during the launch: asks, copies, starts the copy with the links and
    // the file this launch was handed, and removes the old bundle. True when the copy runs and
    // this application must end; false when the launch goes on here (declined or failed).
    bool run(TamberlynAppDelegate& app, const std::filesystem::path& bundle) const;
};

} // namespace tamberlyn

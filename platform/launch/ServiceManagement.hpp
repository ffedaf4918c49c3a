#pragma once

// Our stand-in for ServiceManagement and the launchd job of the privileged helper. The job is a
// pair of systemd units, <label>.socket and <label>.service: the socket unit listens on the
// command channel's socket and starts the service on demand; the service's ExecStart names
// the installed program. Installing a job (SMJobBless) is done by a small signed installer
// program that runs as root (directly for root, otherwise under pkexec).

#include "platform/foundation/PropertyList.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Where the job of one label lives: the program at <helper tools folder>/<label>, the units in
// /etc/systemd/system. A helper tools folder moved by its override (a test root) keeps its
// units in its own "systemd" folder, and the machine's service manager is left alone.
struct HelperInstallation {
    std::filesystem::path executable;
    std::vector<std::filesystem::path> jobFiles;  // the socket unit, the service unit, the authorization socket unit
    std::vector<std::string> jobNames;            // the units' names, in the order of jobFiles
    bool machineInstallation = false;

    static HelperInstallation forIdentifier(const std::string& identifier);
    const std::filesystem::path& socketUnit() const { return jobFiles[0]; }
    const std::filesystem::path& serviceUnit() const { return jobFiles[1]; }
    const std::filesystem::path& authorizationSocketUnit() const { return jobFiles[2]; }
};

// The words of the program line of a service unit: the last "ExecStart=" of its [Service]
// section (an empty one resets), split as systemd splits it (quotes, backslash escapes,
// continued lines), with the line's prefix characters taken off. Nothing when there is no
// such line, the line does not parse or the unit is implausibly large.
std::optional<std::vector<std::string>> execStartArguments(std::string_view unitText);

// The job description of the label: {"Label": label, "ProgramArguments": the ExecStart words}
// ("ProgramArguments" is an empty array when the line has no program). Nothing when the
// service unit cannot be read.
std::optional<PropertyList::Dictionary> SMJobCopyDictionary(const std::string& label);

enum class SMAppServiceStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };
// requiresApproval when the socket unit is masked (a link to /dev/null), enabled when the
// service unit exists, otherwise notRegistered.
SMAppServiceStatus SMAppServiceStatusForLegacyJob(const std::string& label);
// The command that lifts the mask, for the user to run.
std::string enableCommandForLegacyJob(const std::string& label);

// The installer program beside the running executable.
std::filesystem::path helperInstallerPath();

// Runs the installer with a verb as root: directly for root, otherwise through pkexec. Its exit
// status (-1 when it could not run) and its output, in `output`.
int runHelperInstaller(const std::vector<std::string>& arguments, std::string* output);

// Installs the job of the label from the calling application's bundle and starts it. False
// with the installer's words in `error` when it refused or could not run.
bool SMJobBless(const std::string& label, std::string* error = nullptr);

// Has the installer copy the running application's bundle into the applications folder
// (Paths::applicationsDirectory); the new bundle, or nothing with the installer's words in
// `error`.
std::optional<std::filesystem::path> moveApplicationToApplicationsFolder(std::string* error = nullptr);

// Starts the installed job when nothing listens on its socket yet (nothing starts it on
// demand without systemd); true when the socket is there afterwards or was already.
bool startInstalledJob(const std::string& label);

// Whether a program accepts connections on the Unix socket at `path` (a socket file left
// behind by a helper that has ended does not count).
bool socketIsListening(const std::filesystem::path& path);

// Launch Services registration has no counterpart here.
inline int LSRegisterURL(const std::filesystem::path&, bool /*update*/) { return 0; }

} // namespace platform

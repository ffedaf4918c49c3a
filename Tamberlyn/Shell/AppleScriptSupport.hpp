// Runs the script file of a custom status-menu item. There is no AppleScript here: a script is
// a program of its own, an executable file that starts with "#!" (as connection scripts are),
// run with its interpreter by the system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tamberlyn {

class AppleScriptSupport {
public:
    AppleScriptSupport() = delete;

    // Runs the script in `workingDirectory` with the application's environment, waiting for it
    // without a limit; its output and error output with spaces and tabs taken off both ends
    // (line breaks stay). Nothing when the file is unreadable, cannot run or the run failed.
    static std::optional<std::string> runAppleScript(const std::filesystem::path& url,
                                                     const std::filesystem::path& workingDirectory);
};

} // namespace tamberlyn

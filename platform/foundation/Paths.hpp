#pragma once

#include <filesystem>
#include <string_view>

namespace platform {

// Where the programs keep their files. Every root can be moved with an environment variable
// (read on each call) so that tests run in a temporary tree:
//
//   root                         default                                  override
//   helper's tools folder        /usr/local/libexec/tamberlyn             TAMBERLYN_PREFIX
//   application support          $XDG_CONFIG_HOME/tamberlyn               TAMBERLYN_HOME
//                                (~/.config/tamberlyn without XDG_CONFIG_HOME)
//   user defaults                <application support>/defaults/<domain>.plist
//   secure settings, system      /var/lib/tamberlyn                       TAMBERLYN_SYSTEM_DIR
//   services and run state       /run/tamberlyn                           TAMBERLYN_RUN_DIR
//   temporary files              /tmp                                     TMPDIR
//   applications                 /opt/tamberlyn                           TAMBERLYN_APPLICATIONS_DIR
//
// An override names the root itself (TAMBERLYN_PREFIX=/x puts the helper at /x/<name>).
// Empty or relative values are ignored, as are relative XDG_CONFIG_HOME values.
struct Paths {
    static std::filesystem::path helperToolsDirectory();
    static std::filesystem::path applicationSupportDirectory();
    static std::filesystem::path userDefaultsDirectory();
    // Throws std::invalid_argument for a domain that is not a plain file name.
    static std::filesystem::path userDefaultsFile(std::string_view domain);
    static std::filesystem::path systemDirectory();
    static std::filesystem::path runDirectory();
    static std::filesystem::path temporaryDirectory();
    // Where the application is installed, root's alone.
    static std::filesystem::path applicationsDirectory();
};

} // namespace platform

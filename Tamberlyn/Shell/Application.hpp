// The application's fixed places on disk and its version strings.
#pragma once

#include <filesystem>
#include <string>

namespace tamberlyn {

// Every member is static; the folders are computed on each use and touch nothing on disk.
//
//   userSupportFolder         platform::Paths::applicationSupportDirectory(); holds the
//                             connections folder "OpenVPN" and the logs
//   systemSupportFolder       platform::Paths::systemDirectory(); the helper's tools folder
//   managedConnectionsFolder  "<systemSupportFolder>.Managed", a sibling of the system folder
class Application {
public:
    Application() = delete;

    static std::filesystem::path userSupportFolder();
    static std::filesystem::path systemSupportFolder();
    static std::filesystem::path managedConnectionsFolder();

    // The main bundle's "CFBundleShortVersionString", "1.0" when it is missing or not a string.
    static std::string shortVersion();
    // The main bundle's "CFBundleVersion", "1" when it is missing or not a string.
    static std::string bundleVersion();

    // The customer edition of the build, named by the main bundle's "KRTamberlynEdition": its
    // connections log to the global log, follow each attempt in a status window and save their
    // logs with the global log.
    static constexpr const char* customerEditionName = "Managed";
    static bool isCustomerEdition();

    // Makes userSupportFolder and its "OpenVPN" folder exist, replacing whatever non-folder
    // item sits at either path. Failures are dropped; users of the folders meet them later.
    static void createUserFolders();
};

} // namespace tamberlyn

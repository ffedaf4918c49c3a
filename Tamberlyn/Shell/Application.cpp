/*
 * Works out the application's folders from the platform's paths and reads version and edition from
 * the main bundle's info dictionary. Only createUserFolders changes the disk.
 */
#include "Tamberlyn/Shell/Application.hpp"

#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/Paths.hpp"

#include <system_error>

namespace tamberlyn {

namespace fs = std::filesystem;

namespace {

std::string infoString(const char* key, const char* fallback)
{
    const auto* value = platform::Bundle::main().objectForInfoDictionaryKey(key);
    if (value && value->isString()) return *value->asString();
    return fallback;
}

// An existing folder returns early with its contents untouched, so remove only meets a non-folder
// or nothing. The error_code overloads report failures without throwing, and the code is not read.
void makeDirectory(const fs::path& folder)
{
    std::error_code error;
    if (fs::is_directory(folder, error)) return;
    fs::remove(folder, error);
    fs::create_directories(folder, error);
}

} // namespace

fs::path Application::userSupportFolder()
{
    return platform::Paths::applicationSupportDirectory();
}

fs::path Application::systemSupportFolder()
{
    return platform::Paths::systemDirectory();
}

fs::path Application::managedConnectionsFolder()
{
    auto folder = platform::Paths::systemDirectory();
    // Without this the suffix would land inside the folder, as "/x/.Managed" and not "/x.Managed".
    if (!folder.has_filename()) folder = folder.parent_path(); // "/x/" names "/x"
    folder += ".Managed";
    return folder;
}

bool Application::isCustomerEdition()
{
    const auto& info = platform::Bundle::main().infoDictionary();
    const auto edition = info.find("KRTamberlynEdition");
    return edition != info.end() && edition->second.isString() && *edition->second.asString() == customerEditionName;
}

std::string Application::shortVersion()
{
    return infoString("CFBundleShortVersionString", "1.0");
}

std::string Application::bundleVersion()
{
    return infoString("CFBundleVersion", "1");
}

void Application::createUserFolders()
{
    const fs::path support = userSupportFolder();
    // Comes first, because a plain file at this path would keep the "OpenVPN" folder from being
    // made beneath it.
    makeDirectory(support);
    makeDirectory(support / "OpenVPN");
}

} // namespace tamberlyn

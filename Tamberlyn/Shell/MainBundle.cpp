/*
 * Finds the bundle folders from the executable's path alone; lexically_normal() tidies dots
 * without touching the disk, so symbolic links are not followed.
 */
#include "Tamberlyn/Shell/MainBundle.hpp"

#include "platform/foundation/Bundle.hpp"

namespace tamberlyn {

bool setMainBundleFromExecutable(const std::filesystem::path& executable)
{
    const auto macOS = executable.lexically_normal().parent_path();
    const auto contents = macOS.parent_path();
    if (macOS.filename() != "MacOS" || contents.filename() != "Contents") return false;
    platform::Bundle::setMain(contents / "Resources", contents / "Info.plist");
    return true;
}

} // namespace tamberlyn

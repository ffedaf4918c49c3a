// The application runs from a bundle-shaped tree:
//   Tamberlyn.app/Contents/{Info.plist, MacOS/Tamberlyn, Resources/...}
#pragma once

#include <filesystem>

namespace tamberlyn {

// When `executable` lies in a "Contents/MacOS" folder, makes <Contents>/Resources with
// <Contents>/Info.plist the main bundle and returns true; otherwise leaves the main bundle alone.
bool setMainBundleFromExecutable(const std::filesystem::path& executable);

} // namespace tamberlyn

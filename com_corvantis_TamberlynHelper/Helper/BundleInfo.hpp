#pragma once

// The information dictionary of a bundle folder, which the tools installation, the code
// signature check and the update all read.

#include "CorvantisCore/Sockets/TamberlynIPCDelegate.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tamberlyn::helper {

// The bundle's information dictionary (Contents/Info.plist); empty when there is none.
corvantis::IPCDictionary bundleInfoDictionary(const std::filesystem::path& bundle);
std::optional<std::string> bundleInfoString(const std::filesystem::path& bundle, const std::string& key);

} // namespace tamberlyn::helper

#pragma once

// Where the other OpenVPN client keeps its machine-wide configurations: the helper copies them
// for the application's import, which lists them itself first.

#include <filesystem>

namespace tamberlyn {

// "<system dir>/../Tunnelblick/Shared", beside our own support folder.
std::filesystem::path tunnelblickSharedFolder();

} // namespace tamberlyn

/*
 * Derives the other client's shared folder from our own system directory, without checking that it
 * exists.
 */
#include "com_corvantis_TamberlynHelper/Shared/TunnelblickFolders.hpp"

#include "platform/foundation/Paths.hpp"

namespace tamberlyn {

std::filesystem::path tunnelblickSharedFolder()
{
    return platform::Paths::systemDirectory().parent_path() / "Tunnelblick" / "Shared";
}

} // namespace tamberlyn

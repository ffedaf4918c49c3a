/*
 * Lists attached keys through an installable function, kept behind a lock, and falls back to
 * libfido2 when none is set.
 */
#include "Tamberlyn/WebAuth/FIDO/FIDODeviceManifest.hpp"

#include <mutex>

namespace tamberlyn {

namespace {

std::mutex manifestLock;
FIDODeviceManifestFunction installed;

} // namespace

int fidoDeviceManifest(fido_dev_info_t* list, std::size_t capacity, std::size_t* found)
{
    FIDODeviceManifestFunction function;
    {
        // Copied out so that the lock is free while the listing runs.
        std::lock_guard lock(manifestLock);
        function = installed;
    }
    return function ? function(list, capacity, found) : fido_dev_info_manifest(list, capacity, found);
}

void setFIDODeviceManifest(FIDODeviceManifestFunction function)
{
    std::lock_guard lock(manifestLock);
    installed = std::move(function);
}

} // namespace tamberlyn

// The one place the security-key code lists attached keys, so that tests can list keys of
// their own (libfido2's fido_dev_info_set entries with their own I/O functions).
#pragma once

#include <cstddef>
#include <functional>

#include <fido.h>

namespace tamberlyn {

using FIDODeviceManifestFunction = std::function<int(fido_dev_info_t* list, std::size_t capacity, std::size_t* found)>;

// fido_dev_info_manifest, or what was installed in its place.
int fidoDeviceManifest(fido_dev_info_t* list, std::size_t capacity, std::size_t* found);
// Nothing puts libfido2's own listing back.
void setFIDODeviceManifest(FIDODeviceManifestFunction function);

} // namespace tamberlyn

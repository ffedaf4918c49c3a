#pragma once

// The system's dynamic store, as the helper's start-up clean-up uses it.

#include "com_corvantis_TamberlynHelper/Helper/HelperDynamicStore.hpp"

namespace tamberlyn::helper {

// Fresh sessions of platform::DynamicStore; nothing when the store cannot be had.
HelperDynamicStoreFactory systemDynamicStoreFactory();

} // namespace tamberlyn::helper

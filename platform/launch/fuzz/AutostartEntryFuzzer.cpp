// Autostart entries are read from the user's folder, where any program may write one; any
// text gives an entry or nothing.
#include "platform/launch/LoginItem.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)platform::parseAutostartEntry(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}

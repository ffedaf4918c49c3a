// The arguments of the notification server's ActionInvoked signal, from their wire bytes.
#include "platform/notifications/UserNotificationCenter.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    platform::UserNotificationCenter::actionInvokedArguments(data, size);
    return 0;
}

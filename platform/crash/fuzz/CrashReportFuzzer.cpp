// Reports are files in a folder the daemon user's group may write: any bytes may be there.
#include "platform/crash/CrashReporter.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (auto report = platform::CrashReport::fromData(platform::Data(data, data + size))) (void)report->formattedText();
    return 0;
}

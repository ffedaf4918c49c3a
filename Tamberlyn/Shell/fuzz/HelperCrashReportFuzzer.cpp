// The helper's crash report arrives over its channel: any text gives an answer to the version
// filter and a rewritten report, without a crash or a hang.
#include "Tamberlyn/Shell/CrashReportCheck.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string report(reinterpret_cast<const char*>(data), size);
    (void)tamberlyn::CrashReportCheck::helperReportOutdated(report, 809);
    (void)tamberlyn::CrashReportCheck::namingApplicationVersion(report, "1.0", "100");
    return 0;
}

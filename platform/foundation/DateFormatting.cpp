#include "platform/foundation/DateFormatting.hpp"

#include <cstdio>
#include <ctime>

namespace platform {

std::string formatLogTimestamp(Date date)
{
    const std::time_t t = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count());
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
    return buf;
}

} // namespace platform

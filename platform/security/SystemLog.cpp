#include "platform/security/SystemLog.hpp"

#include <cstdio>
#include <string>
#include <syslog.h>

namespace platform {

void systemLog(std::string_view line)
{
    std::string text(line);
    syslog(LOG_DAEMON | LOG_NOTICE, "%s", text.c_str());
    std::fprintf(stderr, "%s\n", text.c_str());
}

} // namespace platform

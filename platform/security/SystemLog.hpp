#pragma once

#include <string_view>

namespace platform {

// A line for the system log (syslog, facility daemon) that is also written to standard error,
// where the journal picks it up for services and a developer sees it in a terminal.
void systemLog(std::string_view line);

} // namespace platform

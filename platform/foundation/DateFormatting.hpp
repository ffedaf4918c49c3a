#pragma once

#include "platform/foundation/PropertyList.hpp"

#include <string>

namespace platform {

// "yyyy-MM-dd HH:mm:ss" in the local time zone, the form of every log line.
std::string formatLogTimestamp(Date date);

} // namespace platform

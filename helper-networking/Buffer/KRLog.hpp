#pragma once

// Where the KR classes write their explanatory lines: the system log (facility daemon) and
// standard error. Tests may install a sink that sees every line instead.

#include <functional>
#include <string>

namespace kr {

void krLog(const std::string& line);

// Replaces the output of krLog; an empty function restores the system log. Returns the
// previous sink.
std::function<void(const std::string&)> setKRLogSink(std::function<void(const std::string&)> sink);

} // namespace kr

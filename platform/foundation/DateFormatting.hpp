#pragma once

#include "platform/foundation/PropertyList.hpp"

#include <string>

namespace platform {

// "yyyy-MM-dd HH:mm:ss" in the local time zone, the form of every log line.
std::string formatLogTimestamp(Date date);

// The day of `date` in the local time zone, in the medium date style of `locale` (an ICU or
// POSIX locale name such as "de_DE" or "fr_FR.UTF-8"): "Dec 27, 2026" in English, "27.12.2026"
// in German. Empty `locale`: the user's, from LC_ALL, LC_TIME or LANG (English for "C" and
// "POSIX"). No time of day.
std::string formatMediumDate(Date date, const std::string& locale = {});

// The locale the user's dates are written in, as an ICU name ("en_US_POSIX" for "C").
std::string userDateLocale();

} // namespace platform

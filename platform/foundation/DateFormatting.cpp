#include "platform/foundation/DateFormatting.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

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

namespace {

// "de_DE.UTF-8@euro" -> "de_DE"; ICU reads the rest of a POSIX name differently.
std::string icuLocaleName(std::string name)
{
    if (auto cut = name.find_first_of(".@"); cut != std::string::npos)
        name.erase(cut);
    if (name.empty() || name == "C" || name == "POSIX")
        return "en_US_POSIX";
    return name;
}

} // namespace

std::string userDateLocale()
{
    // The variables in the order the C library asks them for the time category.
    for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value)
            return icuLocaleName(value);
    }
    return icuLocaleName({});
}

std::string formatMediumDate(Date date, const std::string& locale)
{
    // The calendar day is taken in the local zone as the C library knows it (TZ included), then
    // written as that day in UTC, so that ICU's own idea of the zone does not matter.
    const std::time_t t = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count());
    std::tm tm{};
    if (!localtime_r(&t, &tm))
        return {};
    const auto day = std::chrono::year(tm.tm_year + 1900) / (tm.tm_mon + 1) / tm.tm_mday;
    const auto noon = std::chrono::sys_days(day) + std::chrono::hours(12);
    const UDate udate = static_cast<UDate>(std::chrono::duration_cast<std::chrono::milliseconds>(noon.time_since_epoch()).count());

    const icu::Locale icuLocale(locale.empty() ? userDateLocale().c_str() : icuLocaleName(locale).c_str());
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, icuLocale));
    if (!format)
        return {};
    format->adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
    icu::UnicodeString text;
    format->format(udate, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

} // namespace platform

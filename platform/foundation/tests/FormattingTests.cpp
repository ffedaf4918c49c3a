#include "platform/foundation/ByteCountFormatter.hpp"
#include "platform/foundation/DateFormatting.hpp"

#include "tests/support/FoundationTestSupport.hpp"

#include <gtest/gtest.h>

#include <ctime>

using namespace platform;

TEST(ByteCountFormatter, BinaryUnitsAndRounding)
{
    const std::uint64_t KB = 1024, MB = KB * KB, GB = MB * KB;
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {1023, "1,023 bytes"},
        {1024, "1 KB"},
        {1535, "1 KB"},
        {1536, "2 KB"},          // tie, to even
        {2560, "2 KB"},          // tie, to even
        {2561, "3 KB"},
        {1000 * KB, "1,000 KB"},
        {MB - 1, "1 MB"},        // rounds up into the next unit
        {MB, "1 MB"},
        {MB + MB / 2, "1.5 MB"},
        {MB + MB / 4, "1.2 MB"}, // 1.25: tie, to even
        {MB + 3 * MB / 4, "1.8 MB"}, // 1.75: tie, to even
        {MB + MB / 10, "1.1 MB"},
        {10 * MB, "10 MB"},
        {GB, "1 GB"},
        {GB + GB / 4, "1.25 GB"},
        {GB + GB / 2, "1.5 GB"},
        {1023 * GB, "1,023 GB"},
        {1024 * GB, "1 TB"},
        {UINT64_MAX, "16 EB"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatByteCount(c.bytes), c.text) << c.bytes;
}

TEST(DateFormatting, LogTimestampsUseLocalTime)
{
    const Date date = Date(std::chrono::sys_days(std::chrono::year(2024) / 3 / 5)) + std::chrono::hours(23) +
                      std::chrono::minutes(4) + std::chrono::seconds(9) + std::chrono::milliseconds(999);
    {
        test::ScopedEnv tz("TZ", "UTC0");
        tzset();
        EXPECT_EQ(formatLogTimestamp(date), "2024-03-05 23:04:09");
    }
    {
        test::ScopedEnv tz("TZ", "XST-2"); // two hours east of UTC, crossing midnight
        tzset();
        EXPECT_EQ(formatLogTimestamp(date), "2024-03-06 01:04:09");
    }
    tzset();
}

TEST(DateFormatting, MediumDatesFollowTheLocaleAndTheLocalDay)
{
    const Date evening = Date(std::chrono::sys_days(std::chrono::year(2026) / 12 / 27)) + std::chrono::hours(23) +
                         std::chrono::minutes(30);
    struct Case {
        const char* tz;
        const char* locale;
        const char* text;
    };
    const Case cases[] = {
        {"UTC0", "en_US", "Dec 27, 2026"},
        {"UTC0", "de_DE", "27.12.2026"},
        {"UTC0", "de_DE.UTF-8", "27.12.2026"},   // a POSIX name
        {"UTC0", "fr_FR.UTF-8@euro", "27 d\xC3\xA9" "c. 2026"},
        {"UTC0", "C", "Dec 27, 2026"},
        {"XST-2", "en_US", "Dec 28, 2026"},     // the local day, past midnight east of UTC
        {"YST10", "en_US", "Dec 27, 2026"},
    };
    for (const auto& c : cases) {
        test::ScopedEnv tz("TZ", c.tz);
        tzset();
        EXPECT_EQ(formatMediumDate(evening, c.locale), c.text) << c.tz << " " << c.locale;
    }
    tzset();
}

TEST(DateFormatting, TheUsersLocaleComesFromTheTimeCategoryVariables)
{
    const Date date = Date(std::chrono::sys_days(std::chrono::year(2026) / 3 / 5)) + std::chrono::hours(12);
    struct Case {
        const char* all;
        const char* time;
        const char* lang;
        const char* locale;
        const char* text;
    };
    const Case cases[] = {
        {"de_DE.UTF-8", "en_US.UTF-8", "fr_FR.UTF-8", "de_DE", "05.03.2026"},
        {nullptr, "de_DE.UTF-8", "en_US.UTF-8", "de_DE", "05.03.2026"},
        {nullptr, nullptr, "en_GB.UTF-8", "en_GB", "5 Mar 2026"},
        {"", "", "", "en_US_POSIX", "Mar 5, 2026"},   // empty values count as unset
        {nullptr, nullptr, "POSIX", "en_US_POSIX", "Mar 5, 2026"},
    };
    test::ScopedEnv tz("TZ", "UTC0");
    tzset();
    for (const auto& c : cases) {
        test::ScopedEnv all("LC_ALL", c.all), time("LC_TIME", c.time), lang("LANG", c.lang);
        EXPECT_EQ(userDateLocale(), c.locale);
        EXPECT_EQ(formatMediumDate(date), c.text) << c.locale;
    }
}

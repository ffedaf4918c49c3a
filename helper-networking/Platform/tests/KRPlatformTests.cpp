/*
 * Exercises the platform facts, the program runner and the random helpers. The version logic is
 * driven by tables of fixed strings, so its results do not depend on the host, while the kernel,
 * runner and random tests use the real system and need a Linux machine with /bin/sh and /bin/pwd.
 */
#include "helper-networking/Platform/KRPlatform.hpp"
#include "helper-networking/Platform/KRRandom.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

using kr::KRPlatform;
using kr::KRRandom;

TEST(KRPlatform, VersionComparisons)
{
    struct Case {
        const char* running;
        const char* given;
        bool atLeast;
        bool equal;
    };
    // Only the components given are compared, so 14 equals 14.2.1 and an empty version matches
    // anything. 12.10 against 12.9 shows numeric ordering rather than text ordering, and 13.04
    // against 13.4.0 is reached but not equal.
    const Case cases[] = {
        {"14.2.1", "14", true, true},
        {"14.2.1", "14.2", true, true},
        {"14.2.1", "14.2.1", true, true},
        {"14.2.1", "14.2.0", true, false},
        {"14.2.1", "10.13.4", true, false},
        {"14.2.1", "14.3", false, false},
        {"14.2.1", "14.2.2", false, false},
        {"12.0.0", "12", true, true},
        {"12.0.0", "12.0", true, true},
        {"12.10.0", "12.9", true, false},
        {"12.9.0", "12.10", false, false},
        {"13.4.0", "13.04", true, false},
        {"13.4.0", "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.running) + " vs " + c.given);
        EXPECT_EQ(KRPlatform::versionAtLeast(c.running, c.given), c.atLeast);
        EXPECT_EQ(KRPlatform::versionEqual(c.running, c.given), c.equal);
    }
}

TEST(KRPlatform, VersionFromReleaseFiles)
{
    struct Case {
        std::optional<std::string> osRelease;
        std::optional<std::string> debianVersion;
        const char* version;
    };
    // The Debian text refines the version only when its major number agrees: 12 with 12.11 gives
    // 12.11.0, but 12 with 11.9 stays 12.0.0. Without VERSION_ID the Debian text is not used at
    // all, and 24.04 loses its leading zero.
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "12.11\n", "12.11.0"},
        {"VERSION_ID=\"12\"\n", std::nullopt, "12.0.0"},
        {"VERSION_ID=11.0\n", std::nullopt, "11.0.0"},
        {"VERSION_ID=\"12\"\n", "bookworm/sid\n", "12.0.0"},
        {"VERSION_ID=\"12\"\n", "11.9\n", "12.0.0"},
        {"VERSION_ID=\"24.04\"\n", std::nullopt, "24.4.0"},
        {"NAME=x\n", "12.1", "0.0.0"},
        {std::nullopt, std::nullopt, "0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(KRPlatform::versionFromReleaseFiles(c.osRelease, c.debianVersion), c.version);
    }
    // The running system's own answer is stable and compares with itself.
    const std::string running = KRPlatform::operatingSystemVersion();
    EXPECT_EQ(KRPlatform::operatingSystemVersion(), running);
    EXPECT_TRUE(KRPlatform::isOperatingSystemAtLeastVersion(running));
    EXPECT_TRUE(KRPlatform::isOperatingSystemEqualTo(running));
}

TEST(KRPlatform, KernelFacts)
{
    EXPECT_EQ(KRPlatform::platformName(), "Linux");
    EXPECT_FALSE(KRPlatform::systemArchitecture().empty());
    EXPECT_FALSE(KRPlatform::platformVersion().empty());
}

TEST(KRPlatform, RunsAProgramOnOnePipe)
{
    std::optional<std::vector<std::string>> output;
    // The second echo goes to standard error, so finding both lines in order proves the shared
    // pipe; the exit status 3 comes back as the result.
    EXPECT_EQ(KRPlatform::runTask("/bin/sh", std::vector<std::string>{"-c", "echo one; echo two >&2; exit 3"}, &output,
                                  std::string("/")),
              3);
    ASSERT_TRUE(output);
    EXPECT_EQ(*output, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(KRPlatform::runTaskAndReturnOutputAsString("/bin/pwd", std::nullopt, std::string("/tmp")), "/tmp");
    // Octal 377 is the byte 0xFF, which is not valid UTF-8, so no output is returned.
    EXPECT_FALSE(KRPlatform::runTaskAndReturnOutput("/bin/sh", std::vector<std::string>{"-c", "printf '\\377'"}));
}

TEST(KRRandom, RangesHitBothEndsAndRefuseBadBounds)
{
    EXPECT_EQ(KRRandom::randomInRange(0), 0);
    EXPECT_EQ(KRRandom::randomInRange(-1), -1);
    EXPECT_EQ(KRRandom::randomInRange(5, 5), 5);
    EXPECT_EQ(KRRandom::randomInRange(5, 4), -1);
    EXPECT_EQ(KRRandom::randomInRange(-1, 4), -1);
    std::set<std::int64_t> seen;
    // With four possible values, 2000 draws miss one of them with negligible probability, so the
    // exact set comparison below is stable.
    for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(KRRandom::randomInRange(1), 0);
        auto value = KRRandom::randomInRange(3, 7);
        ASSERT_GE(value, 3);
        ASSERT_LT(value, 7);
        seen.insert(value);
    }
    EXPECT_EQ(seen, (std::set<std::int64_t>{3, 4, 5, 6}));
    // Only the low 32 bits of the bound count: 2^32 + 1 behaves as 1.
    EXPECT_EQ(KRRandom::randomInRange((std::int64_t(1) << 32) + 1), 0);
}

TEST(KRRandom, ObjectsAndBytes)
{
    EXPECT_EQ(KRRandom::randomObjectInArray(std::vector<std::string>{"only"}), "only");
    EXPECT_FALSE(KRRandom::randomObjectInArray(std::vector<int>{}));
    EXPECT_EQ(KRRandom::randomBytes(16).size(), 16u);
    EXPECT_TRUE(KRRandom::randomBytes(0).empty());
    auto a = KRRandom::secureRandomBytes(32), b = KRRandom::secureRandomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two independent 32-byte draws collide with a chance of about 2^-256.
    EXPECT_NE(a, b);
}

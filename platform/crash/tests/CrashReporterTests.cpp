#include "platform/crash/CrashReporter.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using platform::CrashReport;
using platform::CrashReporter;
namespace fs = std::filesystem;

namespace {

struct TempFolder {
    fs::path path;
    TempFolder()
    {
        char tmpl[] = "/tmp/crashreporter-test.XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempFolder()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// An unmapped address, not null: the undefined-behaviour checker would stop a null store first.
volatile int* volatile nowhere = reinterpret_cast<volatile int*>(0x10);

// Runs `crash` in a child with a reporter enabled on `folder`; the child's wait status.
int crashInChild(const fs::path& folder, void (*crash)(), bool symbolicate = false, const std::string& version = "")
{
    pid_t pid = ::fork();
    if (pid == 0) {
        auto reporter = CrashReporter::create({folder, symbolicate, version});
        if (!reporter || !reporter->enable()) ::_exit(99);
        crash();
        ::_exit(98);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

} // namespace

struct CrashCase {
    const char* name;
    void (*crash)();
    int signal;
    bool symbolicate;
};

class CrashCaptureTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashCaptureTest, ReportIsWrittenOnceAndProcessEndsByTheSignal)
{
    TempFolder folder;
    const auto& c = GetParam();
    int status = crashInChild(folder.path, c.crash, c.symbolicate);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);

    auto reporter = CrashReporter::create({folder.path});
    ASSERT_TRUE(reporter);
    ASSERT_TRUE(reporter->hasPendingCrashReport());
    auto data = reporter->loadPendingCrashReportData();
    ASSERT_TRUE(data);
    auto report = CrashReport::fromData(*data);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->signal, c.signal);
    EXPECT_GT(report->pid, 0);
    EXPECT_FALSE(report->backtrace.empty());
    auto text = report->formattedText();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("(signal " + std::to_string(c.signal) + ")"), std::string::npos) << *text;

    auto perms = fs::status(reporter->reportPathForProcess(report->pid)).permissions();
    EXPECT_EQ(perms & fs::perms::others_all, fs::perms::none);

    EXPECT_TRUE(reporter->purgePendingCrashReport());
    EXPECT_FALSE(reporter->hasPendingCrashReport());
    EXPECT_FALSE(reporter->loadPendingCrashReportData());
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashCaptureTest,
                         ::testing::Values(CrashCase{"fault", [] { *nowhere = 1; }, SIGSEGV, false},
                                           CrashCase{"abort", [] { std::abort(); }, SIGABRT, true},
                                           CrashCase{"raisedBus", [] { ::raise(SIGBUS); }, SIGBUS, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CrashReporter, PendingReportsAreOfferedOldestFirstAndOnlyOurs)
{
    TempFolder folder;
    ASSERT_TRUE(WIFSIGNALED(crashInChild(folder.path, [] { std::abort(); })));
    ASSERT_TRUE(WIFSIGNALED(crashInChild(folder.path, [] { *nowhere = 2; })));
    std::ofstream(folder.path / "notes.txt") << "not a report";

    auto reporter = CrashReporter::create({folder.path});
    std::vector<int> signals;
    while (reporter->hasPendingCrashReport()) {
        auto report = CrashReport::fromData(*reporter->loadPendingCrashReportData());
        ASSERT_TRUE(report);
        signals.push_back(report->signal);
        ASSERT_TRUE(reporter->purgePendingCrashReport());
    }
    EXPECT_EQ(signals, (std::vector<int>{SIGABRT, SIGSEGV}));
    EXPECT_TRUE(fs::exists(folder.path / "notes.txt"));
}

// The application reads the build from the first line matching ^Version:\s+\(?(\d+)\)? and
// rewrites "\nVersion:" to name its own version above the helper's.
TEST(CrashReporter, TheVersionLineNamesTheBuildThatCrashed)
{
    struct Case {
        const char* name;
        std::string version;
        std::optional<std::string> line;
    };
    const Case cases[] = {
        {"build number", "809", "\nVersion:         809\n"},
        {"none known", "", std::nullopt},
        {"more than one line", "810\nException Type:  forged", "\nVersion:         810\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        ASSERT_TRUE(WIFSIGNALED(crashInChild(folder.path, [] { std::abort(); }, false, c.version)));
        auto reporter = CrashReporter::create({folder.path});
        auto report = CrashReport::fromData(*reporter->loadPendingCrashReportData());
        ASSERT_TRUE(report);
        auto text = report->formattedText();
        ASSERT_TRUE(text);
        if (c.line)
            EXPECT_NE(text->find(*c.line), std::string::npos) << *text;
        else
            EXPECT_EQ(text->find("Version:"), std::string::npos) << *text;
        EXPECT_EQ(text->find("forged"), std::string::npos) << "one line only";
    }
}

TEST(CrashReporter, DamagedReportsDoNotParse)
{
    auto bytes = [](std::string s) { return platform::Data(s.begin(), s.end()); };
    const char* cases[] = {
        "",
        "something else\npid 1\nsignal 11\nbacktrace\n",
        "TamberlynCrashReport 1\nprocess x\npid 12\nsignal 11\n",        // cut before the backtrace
        "TamberlynCrashReport 1\nprocess x\npid twelve\nsignal 11\nbacktrace\n",
        "TamberlynCrashReport 1\nprocess x\nsignal 11\nbacktrace\n0x1\n",  // no pid
    };
    for (const char* c : cases) EXPECT_FALSE(CrashReport::fromData(bytes(c))) << c;
    auto good = CrashReport::fromData(bytes("TamberlynCrashReport 1\nprocess x\npid 12\nsignal 11\nbacktrace\n0x1\n"));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->backtrace, std::vector<std::string>{"0x1"});
}

TEST(CrashReporter, NeedsAnExistingFolder)
{
    EXPECT_FALSE(CrashReporter::create({}));
    auto reporter = CrashReporter::create({"/nonexistent/crash-folder"});
    ASSERT_TRUE(reporter);
    std::string error;
    EXPECT_FALSE(reporter->enable(&error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(reporter->isEnabled());
    EXPECT_FALSE(reporter->hasPendingCrashReport());
}

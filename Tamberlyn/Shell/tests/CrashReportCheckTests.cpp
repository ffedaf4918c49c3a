/*
 * Tests how crash reports are found, judged, completed and shown. The static functions are tried
 * on plain texts and temporary folders: one appends the newest system log, one compares a helper
 * report's version with the packaged helper's, and one adds the application's version. The other
 * tests go through CheckFixture, which records what would be shown or logged and fixes the
 * packaged version. There checkForCrashReport() handles a helper's reply, and enableCrashCapture()
 * handles a report left on disk and turns capture on. Reports and logs must be planted before the
 * call, since that is when the folders are read.
 */
#include "Tamberlyn/Shell/CrashReportCheck.hpp"

#include "Tamberlyn/Shell/Application.hpp"
#include "tests/support/app/FakeHelper.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using tamberlyn::Application;
using tamberlyn::CrashReportCheck;
using tamberlyn::testing::FakeHelper;
namespace fs = std::filesystem;
using platform::PropertyList;

namespace {

struct TempFolder {
    fs::path path;
    TempFolder()
    {
        // mkdtemp() writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/crashreportcheck-test.XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempFolder()
    {
        // With an error code remove_all() reports a failure without throwing; an exception leaving
        // a destructor would end the whole test run.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Each file a little later than the one before, so birth times order them.
void plant(const fs::path& path, const std::string& text)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // when the function returns.
    std::ofstream(path, std::ios::binary) << text;
}

const std::string goodReport = "TamberlynCrashReport 1\nprocess Tamberlyn\npid 12\nsignal 11\nbacktrace\n0x1\n";

// A check on a capture folder of its own, recording what it shows and prints.
struct CheckFixture {
    // Declared first and so destroyed last: the capture object in the check is gone before its
    // folder is deleted.
    TempFolder folder;
    CrashReportCheck check;
    std::ostringstream log;
    std::vector<std::string> shown;
    // Notes at each showing whether the report was still on disk, in step with the texts above.
    // This is how a test can see that purging comes after showing.
    std::vector<bool> pendingWhileShown;

    CheckFixture()
    {
        check.capture = platform::CrashReporter::create({folder.path / "CrashReports"});
        check.diagnosticReportsFolder = folder.path / "DiagnosticReports";
        check.log = &log;
        check.packagedHelperVersion = [] { return std::int64_t{809}; };
        // The function keeps a pointer to this fixture, so a fixture must not be copied or moved
        // once it is built.
        check.present = [this](const std::string& text) {
            shown.push_back(text);
            pendingWhileShown.push_back(check.capture->hasPendingCrashReport());
        };
        fs::create_directories(folder.path / "CrashReports");
    }
    void plantReport(const std::string& bytes) { plant(folder.path / "CrashReports" / "1.crashreport", bytes); }
};

} // namespace

// The two files planted last are newer than the log that should win, but one has the wrong prefix
// and the other the wrong suffix. The choice must therefore filter by name before it compares
// times. A blank line joins report and log, and the line break before the "Binary Images:" line is
// cut off with it.
TEST(CrashReportCheck, TheNewestTamberlynLogIsAppendedCutBeforeItsBinaryImages)
{
    TempFolder folder;
    plant(folder.path / "Tamberlyn_old.crash", "old log");
    plant(folder.path / "Tamberlyn_new.crash", "new log\nThread 0\nBinary Images:\n0x1 libc");
    plant(folder.path / "Other_newest.crash", "other prefix");
    plant(folder.path / "Tamberlyn_newest.txt", "other suffix");
    EXPECT_EQ(CrashReportCheck::appendingSystemCrashLog("report", folder.path), "report\n\nnew log\nThread 0");
}

// The marker cuts only when it fills a line, so "Binary Images: inline" leaves the log whole. A
// log that is not valid UTF-8 is dropped entirely, and with no log or no folder the report comes
// back unchanged.
TEST(CrashReportCheck, TheSystemLogIsLeftOutOrKeptWholeAsItAllows)
{
    struct Case {
        const char* name;
        const char* newest; // nothing: no log at all
        std::string expected;
    };
    const Case cases[] = {
        {"no marker", "whole log\nBinary Images: inline", "report\n\nwhole log\nBinary Images: inline"},
        {"not UTF-8", "bad \xff\xfe", "report"},
        {"no log", nullptr, "report"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        if (c.newest) plant(folder.path / "Tamberlyn_1.crash", c.newest);
        EXPECT_EQ(CrashReportCheck::appendingSystemCrashLog("report", folder.path), c.expected);
    }
    EXPECT_EQ(CrashReportCheck::appendingSystemCrashLog("report", "/nonexistent/DiagnosticReports"), "report");
}

// A report is outdated only if a version can be read from it and is lower than the packaged one:
// 800 against 809 is, 809 and 810 are not. In doubt the answer is false, so that a report is shown
// rather than lost.
TEST(CrashReportCheck, OnlyAReportOfAnOlderHelperIsOutdated)
{
    struct Case {
        std::string report;
        std::int64_t packaged;
        bool outdated;
    };
    const Case cases[] = {
        {"Process: helper\nVersion:         800\nCode Type: X86-64", 809, true},
        {"Process: helper\nVersion:         809\n", 809, false},
        {"Process: helper\nVersion:         810\n", 809, false},
        {"Version: (800)\n", 809, true},          // the group may stand in parentheses
        {"Process: helper\n", 809, false},        // no version line passes
        {"Version: 800\n", -1, false},            // nothing known of the packaged helper
        {"Version: 123456789012345678901234567890\n", 809, false}, // too long for 64 bits
        {"Version: 9223372036854775807\n", 809, false},
        {"Process Version: 800\n", 809, false},   // not at a line start
        {"Version: none\nVersion: 800\n", 809, true}, // the first line that fits counts
        {"Version:800\n", 809, false},            // a space is needed
        {"Version:\n800\n", 809, true},           // as the pattern's \s reads it
    };
    for (const auto& c : cases)
        EXPECT_EQ(CrashReportCheck::helperReportOutdated(c.report, c.packaged), c.outdated) << c.report;
}

// Each version line is replaced by two: the application's version, then the old number marked as
// the helper's. The match needs a line break in front, so a version line that opens the text stays
// as it is, although helperReportOutdated() does accept one there.
TEST(CrashReportCheck, EveryVersionLineNamesTheApplicationAboveTheHelper)
{
    EXPECT_EQ(CrashReportCheck::namingApplicationVersion("Process: h\nVersion: 810\nx\nVersion: 2", "3.1", "4005"),
              "Process: h\nVersion:         3.1 (4005)\nVersion (Helper): 810\nx"
              "\nVersion:         3.1 (4005)\nVersion (Helper): 2");
    EXPECT_EQ(CrashReportCheck::namingApplicationVersion("Version: 1 at the start", "3.1", "4005"),
              "Version: 1 at the start");
}

// A reply leads to a showing only if it says a report is available, the report is text and it is
// not outdated. The application's version is then added before the text is shown. A report without
// a version line passes through unchanged.
TEST(CrashReportCheck, TheHelpersReportIsOfferedUnlessItIsOlderOrAbsent)
{
    // Taken from the running build and not written out, so the expected texts stay right when the
    // application's version changes.
    const std::string app = Application::shortVersion() + " (" + Application::bundleVersion() + ")";
    const auto available = [](const std::string& report) {
        return corvantis::IPCDictionary{{"reportAvailable", PropertyList(true)}, {"report", PropertyList(report)}};
    };
    // Thirty digits don't fit in 64 bits, so the number can't mark the report as outdated. It
    // still has to appear in the shown text digit for digit.
    const std::string longVersion = "123456789012345678901234567890";
    struct Case {
        const char* name;
        std::optional<corvantis::IPCDictionary> reply;
        std::int64_t packaged;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"offered", available("H\nVersion: 810\n"), 809, {"H\nVersion:         " + app + "\nVersion (Helper): 810\n"}},
        {"older helper", available("H\nVersion: 800\n"), 809, {}},
        {"no version line", available("H\n"), 809, {"H\n"}},
        {"packaged version unknown", available("H\nVersion: 800\n"), -1,
         {"H\nVersion:         " + app + "\nVersion (Helper): 800\n"}},
        {"version too long for 64 bits", available("H\nVersion: " + longVersion + "\n"), 809,
         {"H\nVersion:         " + app + "\nVersion (Helper): " + longVersion + "\n"}},
        {"none available", corvantis::IPCDictionary{{"reportAvailable", PropertyList(false)}, {"report", PropertyList("H\n")}}, 809, {}},
        {"report not text", corvantis::IPCDictionary{{"reportAvailable", PropertyList(true)}, {"report", PropertyList(std::int64_t{1})}}, 809, {}},
        {"no reply", std::nullopt, 809, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CheckFixture f;
        f.check.packagedHelperVersion = [&] { return c.packaged; };
        auto helper = FakeHelper::make();
        helper->answer("checkForCrashReport", c.reply ? FakeHelper::reply(*c.reply) : FakeHelper::noReply());
        f.check.checkForCrashReport(helper);
        EXPECT_EQ(f.shown, c.shown);
        // The helper is asked once, whatever the reply. The lines below need this entry to exist.
        ASSERT_EQ(helper->sent().size(), 1u);
        EXPECT_TRUE(helper->sent()[0].wait);
        EXPECT_EQ(helper->sent()[0].timeout, 0) << "waits without a limit";
    }
    // A check without a helper connection must simply show nothing.
    CheckFixture f;
    f.check.checkForCrashReport(nullptr);
    EXPECT_TRUE(f.shown.empty());
}

// The report must still be pending while it is shown: if it were purged first, a crash during the
// showing would lose it. Afterwards it has to be gone, or it would be offered again at the next
// start.
TEST(CrashReportCheck, ThePendingReportIsShownBeforeItIsPurgedAndCaptureGoesOn)
{
    CheckFixture f;
    f.plantReport(goodReport);
    fs::create_directories(f.check.diagnosticReportsFolder);
    plant(f.check.diagnosticReportsFolder / "Tamberlyn_1.crash", "system log\nBinary Images:\n0x1");
    f.check.enableCrashCapture();
    ASSERT_EQ(f.shown.size(), 1u);
    EXPECT_EQ(f.pendingWhileShown, std::vector<bool>{true});
    EXPECT_NE(f.shown[0].find("Tamberlyn"), std::string::npos);
    // The expected tail has 12 characters, two line breaks and the ten of "system log". It also
    // shows that the marker and all after it were cut.
    EXPECT_EQ(f.shown[0].substr(f.shown[0].size() - 12), "\n\nsystem log");
    EXPECT_FALSE(f.check.capture->hasPendingCrashReport());
    EXPECT_TRUE(f.check.capture->isEnabled());
    EXPECT_EQ(f.log.str(), "");
}

TEST(CrashReportCheck, ADamagedReportIsPurgedUnshown)
{
    CheckFixture f;
    // The text stops after the signal and has no backtrace part, which goodReport does have, so it
    // can't be loaded. Purging it all the same keeps a bad file from causing the same message at
    // each start.
    f.plantReport("TamberlynCrashReport 1\nprocess x\npid 12\nsignal 11\n");
    f.check.enableCrashCapture();
    EXPECT_TRUE(f.shown.empty());
    EXPECT_EQ(f.log.str().rfind("Could not load crash report: ", 0), 0u) << f.log.str();
    EXPECT_FALSE(f.check.capture->hasPendingCrashReport());
}

TEST(CrashReportCheck, ACaptureThatCannotBeEnabledOnlyWarns)
{
    CheckFixture f;
    // A plain file stands where a folder is needed, so the report folder can't be created below
    // it. Unlike a folder without write permission, this fails for the superuser too.
    std::ofstream(f.folder.path / "file") << "x";
    f.check.capture = platform::CrashReporter::create({f.folder.path / "file" / "CrashReports"});
    f.check.enableCrashCapture();
    // The failure ends as a warning in the log: enableCrashCapture() returns normally, and the
    // application can start without capture.
    EXPECT_EQ(f.log.str().rfind("Warning: Could not enable crash reporter: ", 0), 0u) << f.log.str();
    EXPECT_FALSE(f.check.capture->isEnabled());
}

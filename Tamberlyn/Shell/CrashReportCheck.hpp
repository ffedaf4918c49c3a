// The crash reports offered at launch: the application's own report from the previous run and
// the helper's. Showing a report is the window's business, handed in as `present`, which
// returns once the user has closed the window.
//
//   CrashReportCheck check;
//   check.capture = CrashReportCheck::makeCapture();
//   check.present = [](const std::string& text) { ... run the window modally ... };
//   check.enableCrashCapture();                          // the launch's first step
//   check.checkForCrashReport(context->tamberlynIPC);    // once the helper's channel is up
#pragma once

#include "platform/crash/CrashReporter.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

namespace corvantis {
class TamberlynIPCConnection;
}

namespace tamberlyn {

class CrashReportCheck {
public:
    std::shared_ptr<platform::CrashReporter> capture;
    std::function<void(const std::string& report)> present;
    // Where the user keeps system crash logs; no system writes them on Linux.
    std::filesystem::path diagnosticReportsFolder = defaultDiagnosticReportsFolder();
    // The build version of the helper the bundle carries, -1 when unknown.
    std::function<std::int64_t()> packagedHelperVersion = defaultPackagedHelperVersion;
    std::ostream* log;

    CrashReportCheck();

    void enableCrashCapture();
    void showPendingCrashReport();
    void checkForCrashReport(const std::shared_ptr<corvantis::TamberlynIPCConnection>& ipc);

    // "CrashReports" (0700) in the user's support folder, stamped with the bundle version.
    static std::shared_ptr<platform::CrashReporter> makeCapture();
    static std::filesystem::path defaultDiagnosticReportsFolder();
    static std::int64_t defaultPackagedHelperVersion();

    // The text with the newest "Tamberlyn_*.crash" of the folder appended, cut before its
    // binary images; the text alone when there is none or it cannot be read.
    static std::string appendingSystemCrashLog(std::string text, const std::filesystem::path& folder);
    // True when the report's first "Version:" line names a build below the packaged one. A
    // report without such a line, or with a number too long for 64 bits, is not outdated.
    static bool helperReportOutdated(const std::string& report, std::int64_t packagedVersion);
    // Every "\nVersion:" line names the application's version, the helper's on the next line.
    static std::string namingApplicationVersion(const std::string& report, const std::string& shortVersion,
                                                const std::string& bundleVersion);
};

} // namespace tamberlyn

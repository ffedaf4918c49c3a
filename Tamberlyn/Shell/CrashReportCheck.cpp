/*
 * Offers the pending report of an earlier run and the helper's report through the `present`
 * callback. At launch enableCrashCapture handles the pending report first, appends the newest
 * matching system log to it, shows it, purges it and then turns capture on. Later
 * checkForCrashReport asks the helper over the channel, drops a report from an older helper build
 * and rewrites the version lines of what it shows. The text work sits in static functions that
 * depend only on their arguments and, for the system log, on the folder.
 */
#include "Tamberlyn/Shell/CrashReportCheck.hpp"

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "Tamberlyn/Shell/Application.hpp"
#include "Tamberlyn/Shell/BlessTamberlynHelper.hpp"
#include "platform/foundation/UTF8.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace tamberlyn {

namespace {

// Birth time where the file system keeps one, else the modification time; nothing when the
// entry cannot be looked at, which sorts it into the most distant past.
std::optional<std::pair<std::int64_t, std::uint32_t>> creationDate(const fs::path& path)
{
    // The mask says which fields were really filled in, so a time is used only after its bit is
    // tested.
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &info) != 0) return std::nullopt;
    if (info.stx_mask & STATX_BTIME) return std::make_pair(info.stx_btime.tv_sec, info.stx_btime.tv_nsec);
    if (info.stx_mask & STATX_MTIME) return std::make_pair(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec);
    return std::nullopt;
}

bool isLineStart(const std::string& text, std::size_t at)
{
    // The test for position 0 comes first, since text[at - 1] would otherwise read before the
    // string.
    return at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r';
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

// Messages go to standard output until the caller points `log` elsewhere; it is written to without
// a test, so it must not be null.
CrashReportCheck::CrashReportCheck() : log(&std::cout) {}

fs::path CrashReportCheck::defaultDiagnosticReportsFolder()
{
    return Application::userSupportFolder() / "DiagnosticReports";
}

std::int64_t CrashReportCheck::defaultPackagedHelperVersion()
{
    // The status call finds the helper's path in the bundle.
    BlessTamberlynHelper helper;
    helper.helperStatus();
    return helper.packagedHelperVersion();
}

std::shared_ptr<platform::CrashReporter> CrashReportCheck::makeCapture()
{
    platform::CrashReporter::Configuration configuration;
    configuration.basePath = Application::userSupportFolder() / "CrashReports";
    configuration.version = Application::bundleVersion();
    return platform::CrashReporter::create(std::move(configuration));
}

void CrashReportCheck::enableCrashCapture()
{
    if (!capture) return;
    // The old report is loaded, shown and purged before capture is enabled for this run.
    if (capture->hasPendingCrashReport()) showPendingCrashReport();
    std::error_code ignored;
    fs::create_directories(capture->basePath(), ignored);
    // Replaces the mode even when the folder already existed. Errors here are ignored; a failure
    // that matters to capture is left for enable() to report.
    fs::permissions(capture->basePath(), fs::perms::owner_all, fs::perm_options::replace, ignored);
    std::string error;
    if (!capture->enable(&error)) *log << "Warning: Could not enable crash reporter: " << error << std::endl;
}

void CrashReportCheck::showPendingCrashReport()
{
    if (!capture) return;
    auto data = capture->loadPendingCrashReportData();
    std::optional<platform::CrashReport> report;
    if (data) report = platform::CrashReport::fromData(*data);
    if (!report) {
        *log << "Could not load crash report: "
             << (data ? "the report is incomplete or damaged" : "the report cannot be read") << std::endl;
        // An unreadable report is purged too, or it would be tried again at the next launch.
        capture->purgePendingCrashReport();
        return;
    }
    auto text = report->formattedText();
    if (!text) return;
    auto shown = appendingSystemCrashLog(std::move(*text), diagnosticReportsFolder);
    if (present) present(shown);
    // Purged only after `present` has returned, so a crash while the window is open leaves the
    // report for the next launch.
    capture->purgePendingCrashReport();
}

std::string CrashReportCheck::appendingSystemCrashLog(std::string text, const fs::path& folder)
{
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    // A missing or unreadable folder is the ordinary case and leaves the text unchanged.
    if (error) return text;
    using Date = std::optional<std::pair<std::int64_t, std::uint32_t>>;
    std::vector<std::pair<Date, fs::path>> logs;
    // Advancing with an error code does not throw; logs gathered before a failure still count.
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        const std::string name = it->path().filename().string();
        const std::string prefix = "Tamberlyn_", suffix = ".crash";
        // Both ends must match exactly, case included; the shortest name accepted is
        // "Tamberlyn_.crash", 16 characters.
        if (name.size() < prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0
            || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        logs.emplace_back(creationDate(it->path()), it->path());
    }
    if (logs.empty()) return text;
    // An entry without a date ranks below each dated one, and two without dates count as equal.
    // Dates compare by seconds, then nanoseconds: (100, 5) is older than (100, 7).
    const auto newest = std::max_element(logs.begin(), logs.end(), [](const auto& a, const auto& b) {
        if (!a.first) return bool(b.first);
        if (!b.first) return false;
        return *a.first < *b.first;
    });
    std::ifstream in(newest->second, std::ios::binary);
    if (!in) return text;
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A log that is not valid UTF-8 is left out whole, so the appended text cannot spoil the
    // report's encoding.
    if (in.bad() || !platform::isValidUTF8(contents)) return text;
    if (auto cut = contents.find("\nBinary Images:\n"); cut != std::string::npos) contents.resize(cut);
    return text + "\n\n" + contents;
}

bool CrashReportCheck::helperReportOutdated(const std::string& report, std::int64_t packagedVersion)
{
    // "^Version:\s+\(?(\d+)\)?" with "^" at every line start: the first line that fits counts.
    const std::string label = "Version:";
    // For "Version:  (52)" the scan passes two spaces and the bracket and reads 52, which is
    // outdated against a packaged 60 but not against 52. A line that does not fit is skipped and
    // the search goes on one character later.
    for (std::size_t at = report.find(label); at != std::string::npos; at = report.find(label, at + 1)) {
        if (!isLineStart(report, at)) continue;
        std::size_t i = at + label.size();
        const std::size_t spaces = i;
        while (i < report.size() && isSpace(report[i])) ++i;
        // At least one space is required; line breaks count as spaces, so the number may stand on
        // the following line.
        if (i == spaces) continue;
        if (i < report.size() && report[i] == '(') ++i;
        const std::size_t digits = i;
        while (i < report.size() && report[i] >= '0' && report[i] <= '9') ++i;
        if (i == digits) continue;
        std::int64_t version = 0;
        for (std::size_t d = digits; d < i; ++d) {
            const int digit = report[d] - '0';
            // Tests before multiplying, as signed overflow is undefined. With 922337203685477580
            // read so far, a further 7 gives exactly the 64-bit maximum and is accepted, while an
            // 8 returns false.
            if (version > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return false;
            version = version * 10 + digit;
        }
        return version < packagedVersion;
    }
    return false;
}

std::string CrashReportCheck::namingApplicationVersion(const std::string& report, const std::string& shortVersion,
                                                       const std::string& bundleVersion)
{
    const std::string from = "\nVersion:";
    const std::string to = "\nVersion:         " + shortVersion + " (" + bundleVersion + ")\nVersion (Helper):";
    std::string out;
    std::size_t start = 0;
    // With "1.2" and "34", "\nVersion: 9" becomes "\nVersion:         1.2 (34)\nVersion (Helper):
    // 9". The search runs over the original report, never over the output, because the inserted
    // text itself contains "\nVersion:". A label at the very start has no line break before it and
    // stays.
    for (std::size_t at = report.find(from); at != std::string::npos; at = report.find(from, start)) {
        out.append(report, start, at - start);
        out += to;
        start = at + from.size();
    }
    out.append(report, start, std::string::npos);
    return out;
}

void CrashReportCheck::checkForCrashReport(const std::shared_ptr<corvantis::TamberlynIPCConnection>& ipc)
{
    if (!ipc) return;
    auto reply = ipc->send("checkForCrashReport", std::nullopt, true, 0);
    if (!reply) return;
    const auto available = reply->find("reportAvailable");
    const auto report = reply->find("report");
    if (available == reply->end() || available->second.asBool() != std::optional<bool>(true)) return;
    if (report == reply->end() || !report->second.asString()) return;
    const std::string& text = *report->second.asString();
    // This check must come before the renaming below, which puts the application's version on the
    // line it reads. With -1 for an unknown packaged version no report counts as outdated.
    if (helperReportOutdated(text, packagedHelperVersion ? packagedHelperVersion() : -1)) return;
    if (present) present(namingApplicationVersion(text, Application::shortVersion(), Application::bundleVersion()));
}

} // namespace tamberlyn

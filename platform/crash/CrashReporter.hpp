#pragma once

#include "platform/foundation/PropertyList.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One captured crash, read back from the file the signal handler wrote.
struct CrashReport {
    std::string processName;
    std::string version;          // the program's build version; empty when it was not known
    long pid = 0;
    int signal = 0;
    int code = 0;
    std::string address;          // "0x..." as written at the crash
    long long time = 0;           // seconds since the epoch
    std::vector<std::string> backtrace;

    // Nothing unless the bytes are a complete report of ours.
    static std::optional<CrashReport> fromData(const Data& bytes);
    // The crash-log text shown to a person; nothing for a report without a signal.
    std::optional<std::string> formattedText() const;
};

// Crash-report capture: fatal signals (segmentation and bus faults, illegal instructions,
// arithmetic faults, aborts, traps, bad system calls) write a text report into the base folder
// and then end the process the signal's default way. Reports wait there until purged, so the
// next run can offer them. The handler only makes async-signal-safe calls.
class CrashReporter {
public:
    struct Configuration {
        std::filesystem::path basePath;
        // Symbol names need the dynamic loader's tables at crash time; off means raw addresses.
        bool symbolicate = false;
        // Written into each report, so that a reader can tell which build crashed.
        std::string version;
    };

    // Nothing when the configuration has no base folder.
    static std::shared_ptr<CrashReporter> create(Configuration configuration);

    // Installs the handlers (replacing those of an earlier enabled reporter). False, with the
    // reason in `error`, when the base folder is missing or a handler cannot be installed.
    bool enable(std::string* error = nullptr);
    bool isEnabled() const;

    const std::filesystem::path& basePath() const { return configuration_.basePath; }

    // The oldest report waiting in the base folder.
    bool hasPendingCrashReport() const;
    std::optional<Data> loadPendingCrashReportData() const;
    bool purgePendingCrashReport();

    // Where the handler of an enabled reporter writes for process `pid`.
    std::filesystem::path reportPathForProcess(long pid) const;

    static constexpr const char* reportExtension = ".crashreport";

private:
    explicit CrashReporter(Configuration configuration) : configuration_(std::move(configuration)) {}
    std::optional<std::filesystem::path> pendingReportPath() const;

    Configuration configuration_;
    mutable std::mutex mutex_;
    bool enabled_ = false;
};

} // namespace platform

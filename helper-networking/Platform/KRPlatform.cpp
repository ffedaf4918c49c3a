/*
 * Works out the running system's version, compares it with versions given by callers, reports
 * uname fields and runs child processes. The version starts as the text of two release files, is
 * reduced to exactly three numbers and stays in a process-wide cache, so later file changes go
 * unseen until restart. The two isOperatingSystem checks feed that cached version to comparison
 * functions that take both versions as arguments and touch no system state. The task functions all
 * funnel into the four-argument runTask, which hands the work to corvantis::Platform.
 */
#include "helper-networking/Platform/KRPlatform.hpp"

#include "CorvantisCore/Core/Platform.hpp"

#include <sys/utsname.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace kr {

namespace {

// Empty text gives no parts at all, but empty pieces between or after dots are kept: "12." gives
// "12" and "".
std::vector<std::string> splitAtDots(const std::string& text)
{
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

std::string join(const std::vector<std::string>& parts)
{
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? "." : "") + parts[i];
    return text;
}

// The integer value of a leading digit run, as a text's intValue reads it; 0 without one.
int leadingInt(const std::string& text)
{
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        // Clamping inside the loop stops a long run early, so "99999999999" yields 2147483647.
        if (value > 2147483647L) return 2147483647;
    }
    return static_cast<int>(value);
}

// Digit runs compare as numbers, everything else character by character.
int compareNumeric(const std::string& a, const std::string& b)
{
    std::size_t i = 0, j = 0;
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && isDigit(a[ei])) ++ei;
            while (ej < b.size() && isDigit(b[ej])) ++ej;
            std::string ra = a.substr(i, ei - i), rb = b.substr(j, ej - j);
            // For an all-zero run the search returns npos, and min turns that into the full
            // length, leaving an empty string that ranks below every other number.
            ra.erase(0, std::min(ra.find_first_not_of('0'), ra.size()));
            rb.erase(0, std::min(rb.find_first_not_of('0'), rb.size()));
            // Without leading zeros the longer run is the larger number, so "10" beats "9" and no
            // integer conversion can overflow. Equal lengths fall through to a plain text
            // comparison.
            if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
            if (int c = ra.compare(rb)) return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
            ++i;
            ++j;
        }
    }
    // When one text is a prefix of the other, the longer one ranks higher: "12.0" is above "12".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

std::optional<std::string> readFile(const char* path)
{
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first line starting with key= wins. One pair of matching quotes is removed, while escapes
// inside the value stay as written.
std::optional<std::string> osReleaseValue(const std::string& text, const std::string& key)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::nullopt;
}

std::optional<utsname> unameFields()
{
    utsname info{};
    if (uname(&info) != 0) return std::nullopt;
    return info;
}

// Written once on the first call; two racing first calls store the same numbers.
int cachedVersion[3] = {-1, 0, 0};

} // namespace

std::string KRPlatform::versionFromReleaseFiles(const std::optional<std::string>& osRelease,
                                                const std::optional<std::string>& debianVersion)
{
    std::optional<std::string> version = osRelease ? osReleaseValue(*osRelease, "VERSION_ID") : std::nullopt;
    if (!version) return "0.0.0";
    auto parts = splitAtDots(*version);
    if (debianVersion) {
        std::string refined = *debianVersion;
        // If the text is all whitespace, npos + 1 wraps to 0 and everything is erased, which
        // leaves no parts and so no refinement.
        refined.erase(refined.find_last_not_of(" \t\r\n") + 1);
        auto finer = splitAtDots(refined);
        bool numeric = !finer.empty();
        for (const auto& part : finer) numeric = numeric && !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
        // The Debian text may only add detail to VERSION_ID, never contradict it. With "12" and
        // "12.5" the result is 12.5.0; with "12" and "11.9", or a non-numeric name, it stays
        // 12.0.0.
        if (numeric && finer.size() > parts.size() && std::equal(parts.begin(), parts.end(), finer.begin())) parts = finer;
    }
    int numbers[3] = {0, 0, 0};
    // Missing components stay 0, parts past the third are dropped and leading zeros vanish, so
    // "22.04" becomes 22.4.0.
    for (std::size_t i = 0; i < 3 && i < parts.size(); ++i) numbers[i] = leadingInt(parts[i]);
    char text[40];
    std::snprintf(text, sizeof text, "%d.%d.%d", numbers[0], numbers[1], numbers[2]);
    return text;
}

std::string KRPlatform::operatingSystemVersion()
{
    if (cachedVersion[0] == -1) {
        // versionFromReleaseFiles always returns three components, even as "0.0.0", which is what
        // makes indexing parts[1] and parts[2] valid.
        auto parts = splitAtDots(versionFromReleaseFiles(readFile("/etc/os-release"), readFile("/etc/debian_version")));
        cachedVersion[1] = leadingInt(parts[1]);
        cachedVersion[2] = leadingInt(parts[2]);
        cachedVersion[0] = leadingInt(parts[0]);
    }
    char text[40];
    std::snprintf(text, sizeof text, "%d.%d.%d", cachedVersion[0], cachedVersion[1], cachedVersion[2]);
    return text;
}

// Only the requested version is padded, so running should already have three components. Asking
// for "12.4" on 12.10.0 compares "12.4.0" with it, finds 4 below 10 and returns true.
bool KRPlatform::versionAtLeast(const std::string& running, const std::string& version)
{
    auto parts = splitAtDots(version);
    while (parts.size() < 3) parts.push_back("0");
    return compareNumeric(join(parts), running) <= 0;
}

// Only the components given are checked, up to three: "12" matches 12.5.0, "12.4" does not, and an
// empty version matches anything.
bool KRPlatform::versionEqual(const std::string& running, const std::string& version)
{
    auto given = splitAtDots(version);
    auto current = splitAtDots(running);
    for (std::size_t i = 0; i < std::min<std::size_t>(given.size(), 3); ++i)
        if (i >= current.size() || given[i] != current[i]) return false;
    return true;
}

bool KRPlatform::isOperatingSystemAtLeastVersion(const std::string& version)
{
    return versionAtLeast(operatingSystemVersion(), version);
}

bool KRPlatform::isOperatingSystemEqualTo(const std::string& version)
{
    return versionEqual(operatingSystemVersion(), version);
}

std::string KRPlatform::systemArchitecture()
{
    auto info = unameFields();
    return info ? info->machine : "unknown";
}

std::string KRPlatform::platformName()
{
    auto info = unameFields();
    return info ? info->sysname : "unknown";
}

// This is the kernel release from uname, unrelated to the distribution version that
// operatingSystemVersion returns.
std::string KRPlatform::platformVersion()
{
    auto info = unameFields();
    return info ? info->release : "0.0";
}

std::int64_t KRPlatform::runTask(const std::string& path, const std::optional<std::vector<std::string>>& arguments,
                                 std::optional<std::vector<std::string>>* output,
                                 const std::optional<std::string>& workingDirectory)
{
    std::optional<std::filesystem::path> directory;
    if (workingDirectory) directory = *workingDirectory;
    auto result = corvantis::Platform::runProcess(path, arguments, directory, std::nullopt, std::nullopt, true);
    // A null output pointer means the caller doesn't want the output; otherwise its previous
    // content is replaced.
    if (output) *output = result.output;
    return result.status;
}

std::int64_t KRPlatform::runTask(const std::string& path, const std::optional<std::vector<std::string>>& arguments)
{
    return runTask(path, arguments, nullptr, std::nullopt);
}

// The status is dropped here, so callers who need it must use runTask.
std::optional<std::vector<std::string>> KRPlatform::runTaskAndReturnOutput(
    const std::string& path, const std::optional<std::vector<std::string>>& arguments)
{
    std::optional<std::vector<std::string>> output;
    runTask(path, arguments, &output, std::nullopt);
    return output;
}

std::optional<std::string> KRPlatform::runTaskAndReturnOutputAsString(
    const std::string& path, const std::optional<std::vector<std::string>>& arguments,
    const std::optional<std::string>& workingDirectory)
{
    std::optional<std::vector<std::string>> output;
    runTask(path, arguments, &output, workingDirectory);
    // No captured output stays distinct from an empty list, which yields an empty string. Lines
    // are joined without a trailing newline.
    if (!output) return std::nullopt;
    std::string text;
    for (std::size_t i = 0; i < output->size(); ++i) text += (i ? "\n" : "") + (*output)[i];
    return text;
}

} // namespace kr

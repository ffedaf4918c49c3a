#include "platform/launch/ServiceManagement.hpp"

#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/Spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* unitFolder = "/etc/systemd/system";
// Paths' helper folder without overrides.
constexpr const char* machineHelperFolder = "/usr/local/libexec/tamberlyn";
constexpr std::size_t maximumUnitSize = 64 * 1024;

std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// systemd's word splitting of a command line: white space separates, "..." and '...' quote,
// a backslash escapes the next character (\n, \t and friends stand for their control codes).
std::optional<std::vector<std::string>> splitWords(std::string_view line)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\') {
            if (++i >= line.size()) return std::nullopt;
            const char e = line[i];
            switch (e) {
            case 'n': word += '\n'; break;
            case 't': word += '\t'; break;
            case 'r': word += '\r'; break;
            default: word += e; break;
            }
            inWord = true;
        } else if (quote) {
            if (c == quote)
                quote = 0;
            else
                word += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quote) return std::nullopt;
    if (inWord) words.push_back(std::move(word));
    return words;
}

std::optional<std::string> readSmallFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > maximumUnitSize) return std::nullopt;
    }
    if (in.bad()) return std::nullopt;
    return text;
}

fs::path socketPathOf(const std::string& label)
{
    return Paths::runDirectory() / (label + ".socket");
}

// Runs the installer with a verb, as root: itself when we are root, else through pkexec (which
// asks polkit for the same right the installation asked for). Its output goes to `output`.
int runInstaller(const std::vector<std::string>& arguments, std::string* output)
{
    std::vector<std::string> words;
    if (::geteuid() != 0) words.push_back("/usr/bin/pkexec");
    words.push_back(helperInstallerPath().string());
    words.insert(words.end(), arguments.begin(), arguments.end());

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    const auto spawned = spawnProcess({.arguments = std::move(words),
                                       .standardInput = ChildDescriptor::devNull(),
                                       .standardOutput = ChildDescriptor::from(pipeFds[1]),
                                       .standardError = ChildDescriptor::from(pipeFds[1])});
    ::close(pipeFds[1]);
    if (!spawned) {
        ::close(pipeFds[0]);
        if (output) *output = "the installer could not be run";
        return -1;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (text.size() < maximumUnitSize) text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(*spawned, &status, 0) < 0 && errno == EINTR) {
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

HelperInstallation HelperInstallation::forIdentifier(const std::string& identifier)
{
    HelperInstallation installation;
    const fs::path tools = Paths::helperToolsDirectory();
    installation.executable = tools / identifier;
    installation.machineInstallation = tools == fs::path(machineHelperFolder);
    const fs::path units = installation.machineInstallation ? fs::path(unitFolder) : tools / "systemd";
    for (const char* kind : {".socket", ".service", ".authorization.socket"}) {
        installation.jobNames.push_back(identifier + kind);
        installation.jobFiles.push_back(units / (identifier + kind));
    }
    return installation;
}

std::optional<std::vector<std::string>> execStartArguments(std::string_view unitText)
{
    if (unitText.size() > maximumUnitSize) return std::nullopt;
    std::optional<std::vector<std::string>> found;
    bool inService = false;
    std::string pending;
    std::size_t at = 0;
    while (at <= unitText.size()) {
        auto end = unitText.find('\n', at);
        if (end == std::string_view::npos) end = unitText.size();
        std::string line = trimmed(unitText.substr(at, end - at));
        at = end + 1;
        if (pending.empty() && (line.starts_with('#') || line.starts_with(';'))) continue;
        // A line ending in a backslash goes on on the next one.
        if (line.ends_with('\\')) {
            line.pop_back();
            pending += line + ' ';
            if (at <= unitText.size()) continue;
            line = pending;
        } else {
            line = pending + line;
        }
        pending.clear();
        if (line.empty()) continue;
        if (line.starts_with('[')) {
            inService = line == "[Service]";
            continue;
        }
        if (!inService) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos || trimmed(std::string_view(line).substr(0, equals)) != "ExecStart") continue;
        const std::string value = trimmed(std::string_view(line).substr(equals + 1));
        if (value.empty()) {
            found.reset();
            continue;
        }
        auto words = splitWords(value);
        if (!words) return std::nullopt;
        if (!words->empty()) {
            auto& program = words->front();
            const auto prefix = program.find_first_not_of("@-:+!|");
            program.erase(0, prefix == std::string::npos ? program.size() : prefix);
            if (program.empty()) words->erase(words->begin());
        }
        found = std::move(*words);
    }
    return found;
}

std::optional<PropertyList::Dictionary> SMJobCopyDictionary(const std::string& label)
{
    const auto installation = HelperInstallation::forIdentifier(label);
    auto text = readSmallFile(installation.serviceUnit());
    if (!text) return std::nullopt;
    PropertyList::Array programArguments;
    auto words = execStartArguments(*text);
    // A program is an absolute path; anything else names none.
    if (words && !words->empty() && words->front().starts_with('/'))
        for (auto& word : *words) programArguments.push_back(PropertyList(std::move(word)));
    return PropertyList::Dictionary{{"Label", PropertyList(label)},
                                    {"ProgramArguments", PropertyList(std::move(programArguments))}};
}

SMAppServiceStatus SMAppServiceStatusForLegacyJob(const std::string& label)
{
    const auto installation = HelperInstallation::forIdentifier(label);
    std::error_code error;
    if (fs::is_symlink(installation.socketUnit(), error) &&
        fs::read_symlink(installation.socketUnit(), error) == fs::path("/dev/null"))
        return SMAppServiceStatus::requiresApproval;
    if (fs::exists(installation.serviceUnit(), error)) return SMAppServiceStatus::enabled;
    return SMAppServiceStatus::notRegistered;
}

std::string enableCommandForLegacyJob(const std::string& label)
{
    return "sudo systemctl unmask --now " + label + ".socket && sudo systemctl enable --now " + label + ".socket";
}

fs::path helperInstallerPath()
{
    return Bundle::executablePath().parent_path() / "tamberlyn-helper-installer";
}

int runHelperInstaller(const std::vector<std::string>& arguments, std::string* output)
{
    return runInstaller(arguments, output);
}

bool SMJobBless(const std::string& label, std::string* error)
{
    std::string output;
    const int status = runInstaller({"install", label}, &output);
    if (status == 0) return true;
    if (error) *error = output.empty() ? "the installer ended with status " + std::to_string(status) : output;
    return false;
}

std::optional<fs::path> moveApplicationToApplicationsFolder(std::string* error)
{
    std::string output;
    const int status = runInstaller({"move-application"}, &output);
    // The installer's last line names the new bundle.
    const auto last = output.rfind('\n');
    const fs::path installed = last == std::string::npos ? output : output.substr(last + 1);
    if (status == 0 && installed.is_absolute()) return installed;
    if (error) *error = output.empty() ? "the installer ended with status " + std::to_string(status) : output;
    return std::nullopt;
}

bool socketIsListening(const fs::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool listening = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return listening;
}

bool startInstalledJob(const std::string& label)
{
    if (socketIsListening(socketPathOf(label))) return true;
    runInstaller({"start", label}, nullptr);
    return socketIsListening(socketPathOf(label));
}

} // namespace platform

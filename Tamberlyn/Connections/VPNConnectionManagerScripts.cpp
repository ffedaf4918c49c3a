// Connection scripts: the folders' scripts (kept as bytes in the folder nodes' options, run
// from a private temporary folder), running one script file, and what a before-connect
// script's output asks for.

#include "Tamberlyn/Connections/VPNConnectionManager.hpp"

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/Core/FileHelpers.hpp"
#include "CorvantisCore/Core/InteractiveProcessTask.hpp"
#include "CorvantisCore/Core/Platform.hpp"
#include "Tamberlyn/Shell/UserSettings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace tamberlyn {

namespace {

namespace fs = std::filesystem;

// The one kind whose output processScriptOutput acts on. runFolderScripts uses a kind both as the
// folder's option key and as the script's file name.
constexpr const char* kBeforeConnect = "preconnectscript";

// Writes the whole of `data` to a new owner-only executable file.
bool writeScript(const fs::path& file, const platform::Data& data)
{
    // O_EXCL makes the call fail if the name already exists, even as a symbolic link, and
    // O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < data.size()) {
        // write may take fewer bytes than offered, so the loop goes on from done. With 10 bytes
        // and a first result of 4, the second call offers 6 from offset 4.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // Interrupted by a signal before anything was written; the same range is offered again.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, otherwise the loop could spin without progress.
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // close can still report a write error, so its result counts. The file must also be closed
    // before it is run, since Linux refuses to execute a file open for writing.
    return ::close(fd) == 0;
}

std::string trimmed(const std::string& text)
{
    const char* space = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return "";
    // Both positions are inclusive, hence the + 1: for "  ab\n" first is 2, the last is 3 and the
    // length is 2.
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

} // namespace

// Every variable is set even when its value is unknown, then as an empty string, so a script can
// rely on the names being defined.
std::map<std::string, std::string> VPNConnectionManager::scriptEnvironment(const VPNGUIConnection& connection)
{
    std::map<std::string, std::string> variables;
    variables["displayName"] = connection.name();
    variables["ipv4Address"] = connection.ipv4Address ? connection.ipv4Address->addressAndMask() : "";
    variables["ipv6Address"] = connection.ipv6Address ? connection.ipv6Address->addressAndMask() : "";
    // The IPv4 address wins when both are known.
    if (connection.serverExternalIPv4Address)
        variables["serverIPAddress"] = connection.serverExternalIPv4Address->description();
    else if (connection.serverExternalIPv6Address)
        variables["serverIPAddress"] = connection.serverExternalIPv6Address->description();
    else
        variables["serverIPAddress"] = "";
    const auto& interface = connection.networkInterface;
    variables["interface"] = interface && interface->bsdAdapter ? *interface->bsdAdapter : "";
    // Asked for only while connected, so scripts run before the connection or after it see an
    // empty username.
    std::optional<std::string> username;
    if (connection.stateWithReason().state == VPNGUIConnection::State::connected)
        username = connection.scriptUsername();
    variables["username"] = username.value_or("");
    return variables;
}

// Returns nothing when the file is missing, is not runnable or gives no result, and the caller
// cannot tell these apart. An empty string means the script ran and printed at most white space.
std::optional<std::string> VPNConnectionManager::runScript(const fs::path& url, const fs::path& directory,
                                                           const std::shared_ptr<VPNGUIConnection>& connection)
{
    std::error_code ec;
    if (!fs::exists(url, ec))
        return std::nullopt;
    if (!corvantis::isRunnableScript(url)) {
        if (connection)
            connection->addLogEntry(VPNGUIConnection::LogLevel::warning,
                                    "The script \"" + url.filename().string() +
                                        "\" could not be run: it is not an executable file that starts with \"#!\"");
        return std::nullopt;
    }
    auto environment = corvantis::detail::childEnvironment(std::nullopt);
    if (connection) {
        // Applied after the inherited environment, so the connection's values replace variables of
        // the same name.
        for (auto& [name, value] : scriptEnvironment(*connection)) environment[name] = std::move(value);
    }
    const std::uint64_t limit = UserSettings::shared()->connectionScriptTimeout.wrappedValue();
    // Capped before the cast so that a huge setting cannot turn negative: 3000000000 becomes
    // 2147483647.
    const int timeout = static_cast<int>(std::min<std::uint64_t>(limit, INT_MAX));
    auto output = corvantis::Platform::runProcessReturnString(url, std::vector<std::string>{}, directory, environment,
                                                             timeout, false, true);
    if (!output)
        return std::nullopt;
    return trimmed(*output);
}

// Returns false only when a before-connect script forbids the connection. Output of other kinds,
// empty output and unknown keywords all let it go ahead.
bool VPNConnectionManager::processScriptOutput(const std::string& output, const std::string& kind,
                                               const std::shared_ptr<VPNGUIConnection>& connection)
{
    if (kind != kBeforeConnect)
        return true;
    const corvantis::OpenVPNConfiguration reader;
    auto words = reader.parseLine(output, true);
    if (!words || words->empty())
        return true;
    std::string keyword = words->front();
    // Only the keyword ignores case; the arguments are taken from words as written. The unsigned
    // char parameter keeps tolower defined for bytes above 127.
    std::transform(keyword.begin(), keyword.end(), keyword.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Counts the words after the keyword. "userpass anna pear 42" gives 3, so username, password
    // and challenge are filled; with two words the challenge keeps its earlier value.
    const std::size_t further = words->size() - 1;
    if (keyword == "tamberlynnoconnect")
        return false;
    // Tested after the refusal above, which needs no connection to take effect.
    if (!connection)
        return true;
    if (keyword == "username" && further >= 1) {
        connection->prefilledUsername = (*words)[1];
    } else if (keyword == "challenge" && further >= 1) {
        connection->prefilledChallenge = (*words)[1];
    } else if (keyword == "userpass" && further >= 2) {
        connection->prefilledUsername = (*words)[1];
        connection->prefilledPassword = (*words)[2];
        if (further >= 3)
            connection->prefilledChallenge = (*words)[3];
    }
    return true;
}

// Runs the scripts from the innermost folder outwards and stops at the first that refuses. An
// outer folder runs later, so a value it prefills replaces one from an inner folder.
bool VPNConnectionManager::runFolderScripts(const std::shared_ptr<VPNGUIConnection>& connection,
                                            const std::string& kind)
{
    if (!connection)
        return true;
    auto node = nodeOf(connection->uid);
    if (!node)
        return true;
    for (auto folder = node->parentObject(); folder; folder = folder->parentObject()) {
        auto script = folder->optionData(kind);
        if (!script)
            continue;
        // Each script gets its own temporary directory. If none can be made, the walk ends and the
        // connection is allowed.
        auto directory = corvantis::Platform::temporaryDirectory("folderscript");
        if (!directory)
            return true;
        const fs::path file = *directory / kind;
        std::optional<std::string> output;
        const bool written = writeScript(file, *script);
        if (written)
            output = runScript(file, *directory, connection);
        std::error_code ec;
        // Removed as soon as the script has finished and before any return below. The error code
        // form keeps a failed removal from throwing.
        fs::remove_all(*directory, ec);
        if (!written)
            return true;
        // No output, as from a script that could not be run, is no refusal, and the walk goes on
        // to the next folder.
        if (output && !processScriptOutput(*output, kind, connection))
            return false;
    }
    return true;
}

} // namespace tamberlyn

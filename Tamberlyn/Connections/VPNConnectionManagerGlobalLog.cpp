// Making the connection object of a library entry, and the global log file.
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/Configuration/UnicodeCharacterSet.hpp"
#include "Tamberlyn/Shell/Application.hpp"
#include "platform/foundation/AtomicFile.hpp"

#include <fstream>
#include <iterator>
#include <mutex>
#include <span>

namespace tamberlyn {

namespace fs = std::filesystem;

std::shared_ptr<VPNGUIConnection> VPNConnectionManager::makeConnection(
    const std::string& uid, std::shared_ptr<corvantis::VPNConfiguration> configuration)
{
    // Only OpenVPN configurations make connections.
    auto openVPN = std::dynamic_pointer_cast<corvantis::OpenVPNConfiguration>(configuration);
    if (!openVPN || !makers_.connection) return nullptr;
    auto connection = makers_.connection(uid, openVPN, weakDelegate());
    if (!connection) return nullptr;
    connection->vpnProtocol = "openvpn";
    connection->vpnProtocolDisplayName = "OpenVPN";
    return connection;
}

fs::path VPNConnectionManager::globalLogFile()
{
    return Application::userSupportFolder() / "globallog.txt";
}

namespace {

// Line feed, vertical tab, form feed, carriage return, next line, line and paragraph separators.
bool isNewline(char32_t c)
{
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Appends from several threads would otherwise lose each other's lines.
std::mutex globalLogMutex;

std::optional<std::string> readUTF8(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !corvantis::unicode_text::isValidUTF8(text)) return std::nullopt;
    return text;
}

} // namespace

std::optional<std::string> VPNConnectionManager::readGlobalLog()
{
    std::lock_guard lock(globalLogMutex);
    return readUTF8(globalLogFile());
}

std::string VPNConnectionManager::appendedGlobalLog(const std::optional<std::string>& existing, const std::string& line)
{
    if (!existing || !corvantis::unicode_text::isValidUTF8(*existing)) return line;
    // Byte offsets of each line; every separator ends one line, so "\r\n" leaves an empty one.
    std::vector<std::pair<std::size_t, std::size_t>> lines;
    const std::u32string scalars = corvantis::unicode_text::decode(*existing);
    std::size_t start = 0, offset = 0;
    for (char32_t c : scalars) {
        const std::size_t width = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (isNewline(c)) {
            lines.emplace_back(start, offset - start);
            start = offset + width;
        }
        offset += width;
    }
    lines.emplace_back(start, offset - start);
    std::size_t first = lines.size() >= globalLogLineLimit ? 1 : 0;
    std::string out;
    out.reserve(existing->size() + line.size() + 1);
    for (std::size_t i = first; i < lines.size(); ++i) {
        out.append(*existing, lines[i].first, lines[i].second);
        out.push_back('\n');
    }
    out += line;
    return out;
}

void VPNConnectionManager::writeGlobalLog(const std::string& line)
{
    const fs::path file = globalLogFile();
    std::lock_guard lock(globalLogMutex);
    const std::string text = appendedGlobalLog(readUTF8(file), line);
    // A failing write is dropped: the log is best effort.
    platform::writeFileAtomically(
        file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
}

} // namespace tamberlyn

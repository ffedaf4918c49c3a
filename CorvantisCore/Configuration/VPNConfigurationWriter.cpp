#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "CorvantisCore/Configuration/VPNConfiguration.hpp"
#include "platform/foundation/AtomicFile.hpp"

namespace corvantis {

namespace text = unicode_text;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// A reader sees either the old or the new file, never a part of one. The file may hold private
// keys and inline credentials: only its owner may read it.
bool writeAtomically(const std::filesystem::path& target, const std::string& data) {
    return platform::writeFileAtomically(
        target, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), 0600);
}

} // namespace

std::string VPNConfiguration::generateString(const std::vector<std::string>& parts, bool prefixSeparator) const {
    if (parts.empty()) return {};
    const UnicodeCharacterSet forcing = commentSet.united(whitespaceSet).united(newLineSet);
    std::string out = prefixSeparator ? " " : "";
    for (std::size_t index = 0; index < parts.size(); ++index) {
        const std::u32string scalars = text::decode(parts[index]);
        // A single quote goes inside double quotes: OpenVPN refuses "\'".
        const bool quote = scalars.empty() ||
                           std::any_of(scalars.begin(), scalars.end(), [&](char32_t c) { return c == U'\'' || forcing.contains(c); });
        if (quote) out.push_back('"');
        for (char32_t c : scalars) {
            if (newLineSet.contains(c)) {
                c = U' ';
            } else if (quote ? (c == U'"' || c == U'\\') : (quoteSet.contains(c) || c == U'\\')) {
                out.push_back('\\');
            }
            text::append(out, c);
        }
        if (quote) out.push_back('"');
        if (index + 1 < parts.size()) out.push_back(' ');
    }
    return out;
}

std::string VPNConfiguration::commandLines(const CommandTable& table, const std::vector<std::string>* order, bool meta) const {
    std::string out;
    const auto writeName = [&](const std::string& name, const std::vector<ParameterList>& lists) {
        for (const auto& list : lists) {
            std::vector<std::string> parts;
            parts.reserve(list.size() + 1);
            parts.push_back(name);
            parts.insert(parts.end(), list.begin(), list.end());
            const std::string line = generateString(parts, false);
            // A lone block tag would open its block when read again.
            if (!meta && parseMultilineCommands && isMultilineCommandStart(line)) continue;
            if (meta) {
                out += metaCommandPrefix;
                out += ' ';
            }
            out += line;
            out += '\n';
        }
    };
    if (order) {
        for (const auto& name : *order) {
            const auto it = table.find(name);
            if (it != table.end()) writeName(name, it->second);
        }
    } else {
        // std::map orders UTF-8 keys bytewise, which is the order of their scalar values.
        const auto& known = meta ? knownMetaCommands : knownCommands;
        for (const auto& [name, lists] : table) {
            if (!contains(known, name)) writeName(name, lists);
        }
    }
    return out;
}

std::string VPNConfiguration::generateRawConfigurationData() const {
    std::string out = std::string(headerLine) + "\n\n";
    out += commandLines(metaCommands, &knownMetaCommands, true);
    if (allowUnknownCommands) out += commandLines(metaCommands, nullptr, true);
    out += commandLines(commands, &knownCommands, false);
    if (allowUnknownCommands) out += commandLines(commands, nullptr, false);
    if (parseMultilineCommands) {
        for (const auto& [name, block] : multilineCommands) {
            // A block whose text would end it early is not written: the rest of its text would
            // be read as options.
            if (!multilineCommandWritable(name, block)) continue;
            out += multilineCommandStartLine(name);
            out += '\n';
            out += block;
            if (block.empty() || block.back() != '\n') out += '\n';
            out += multilineCommandEndLine(name);
            out += '\n';
        }
    }
    return out;
}

bool VPNConfiguration::save() {
    if (!fileURL) return false;
    if (vpnProtocol) setMetaCommand("protocol", {*vpnProtocol});
    return writeAtomically(*fileURL, generateRawConfigurationData());
}

std::optional<std::filesystem::path> VPNConfiguration::parentDirectoryURL() const {
    if (!fileURL) return std::nullopt;
    return fileURL->parent_path();
}

std::optional<std::string> VPNConfiguration::configurationId() const {
    const auto parent = parentDirectoryURL();
    if (!parent) return std::nullopt;
    return parent->filename().string();
}

std::optional<std::string> VPNConfiguration::displayName() const {
    const auto name = getMetaCommand("name");
    if (!name) return std::nullopt;
    std::string joined;
    for (std::size_t i = 0; i < name->size(); ++i) {
        if (i > 0) joined += ' ';
        joined += (*name)[i];
    }
    return joined;
}

} // namespace corvantis

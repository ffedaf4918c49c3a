#include "CorvantisCore/Configuration/VPNConfiguration.hpp"

#include "CorvantisCore/Configuration/internal/OpenVPNReading.hpp"
#include "platform/foundation/ConfigurationWords.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace corvantis {

namespace text = unicode_text;

ParameterValues::ParameterValues(std::initializer_list<ParameterValue> values) {
    texts_.reserve(values.size());
    for (const auto& value : values) texts_.push_back(value.text());
}

ParameterValues::ParameterValues(const std::vector<std::string>& values) : texts_(values) {}

ParameterValues::ParameterValues(const std::vector<ParameterValue>& values) {
    texts_.reserve(values.size());
    for (const auto& value : values) texts_.push_back(value.text());
}

VPNConfiguration::VPNConfiguration()
    : newLineSet(UnicodeCharacterSet::newlines()),
      separatorSet(UnicodeCharacterSet::whitespaces()),
      whitespaceSet(UnicodeCharacterSet::whitespacesAndNewlines()),
      commentSet(UnicodeCharacterSet::of(U"#;")),
      quoteSet(UnicodeCharacterSet::of(U"\"'")),
      unsafeSet(UnicodeCharacterSet::controlAndFormat()) {}

std::shared_ptr<VPNConfiguration> VPNConfiguration::fromReadURL(const std::filesystem::path& url) {
    return makeReadURL<VPNConfiguration>(url);
}

std::shared_ptr<VPNConfiguration> VPNConfiguration::fromString(const std::string& string, std::optional<std::filesystem::path> saveURL) {
    return makeString<VPNConfiguration>(string, std::move(saveURL));
}

std::shared_ptr<VPNConfiguration> VPNConfiguration::fromSaveURL(const std::filesystem::path& saveURL) {
    return makeSaveURL<VPNConfiguration>(saveURL);
}

std::shared_ptr<VPNConfiguration> VPNConfiguration::fromData(const Bytes& data, std::optional<std::filesystem::path> saveURL) {
    return makeData<VPNConfiguration>(data, std::move(saveURL));
}

std::shared_ptr<VPNConfiguration> VPNConfiguration::fromCopy(const VPNConfiguration& other) {
    return makeCopy<VPNConfiguration>(other);
}

std::optional<std::string> VPNConfiguration::readUTF8File(const std::filesystem::path& url) {
    // A folder opens as a stream on Linux and throws on reading.
    std::error_code error;
    if (!std::filesystem::is_regular_file(url, error)) return std::nullopt;
    std::ifstream in(url, std::ios::binary);
    if (!in) return std::nullopt;
    std::string contents;
    try {
        contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (in.bad() || !text::isValidUTF8(contents)) return std::nullopt;
    return contents;
}

void VPNConfiguration::parseBytesIfValid(const Bytes& data) {
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    if (!text::isValidUTF8(bytes)) return;
    VPNConfiguration::parse(std::string(bytes));
}

void VPNConfiguration::copyFields(const VPNConfiguration& other) {
    fileURL = other.fileURL;
    vpnProtocol = other.vpnProtocol;
    knownCommands = other.knownCommands;
    knownMetaCommands = other.knownMetaCommands;
    commands = other.commands;
    metaCommands = other.metaCommands;
    multilineCommands = other.multilineCommands;
    maxLineLength = other.maxLineLength;
    allowUnknownCommands = other.allowUnknownCommands;
    parseMultilineCommands = other.parseMultilineCommands;
}

bool VPNConfiguration::isKnownName(const std::string& name, bool isMetaCommand) const {
    if (allowUnknownCommands) return true;
    const auto& table = isMetaCommand ? knownMetaCommands : knownCommands;
    return std::find(table.begin(), table.end(), name) != table.end();
}

void VPNConfiguration::parse(const std::string& string) {
    using configuration_detail::linePieces;
    using Pieces = configuration_detail::LinePieces;
    const LineBuffer buffer = parseMultilineCommands ? lineBuffer() : LineBuffer::none;
    const Pieces pieceMode = buffer == LineBuffer::file ? Pieces::file : buffer == LineBuffer::text ? Pieces::text : Pieces::whole;

    std::vector<std::vector<std::string>> commandLines;
    std::vector<std::vector<std::string>> metaLines;
    const std::u32string prefix = text::decode(metaCommandPrefix);

    // Unsafe characters do not count, neither as text nor as line breaks; "\r\n" is one break.
    const auto cleaned = [&](std::string_view raw) {
        std::string out;
        out.reserve(raw.size());
        for (std::size_t i = 0; i < raw.size();) {
            char32_t c;
            i += text::decodeScalar(raw, i, c);
            if (!unsafeSet.contains(c)) text::append(out, c);
        }
        return out;
    };
    // The line from `begin`: where it ends and where the next one starts.
    const auto lineFrom = [&](std::size_t begin) -> std::pair<std::size_t, std::size_t> {
        for (std::size_t i = begin; i < string.size();) {
            char32_t c;
            const std::size_t n = text::decodeScalar(string, i, c);
            if (newLineSet.contains(c) && !unsafeSet.contains(c)) {
                std::size_t next = i + n;
                for (std::size_t j = next; c == U'\r' && j < string.size();) {
                    char32_t d;
                    const std::size_t m = text::decodeScalar(string, j, d);
                    if (d == U'\n') {
                        next = j + m;
                        break;
                    }
                    if (!unsafeSet.contains(d)) break;
                    j += m;
                }
                return {i, next};
            }
            i += n;
        }
        return {string.size(), string.size() + 1};
    };

    bool inBlock = false;
    std::string blockName;
    std::string openingLine;
    std::string blockText;

    const auto openBlock = [&](const std::string& raw) {
        blockName = multilineCommandName(raw);
        openingLine = raw;
        blockText.clear();
        inBlock = true;
    };
    const auto closeBlock = [&] {
        storeParsedMultilineCommand(blockName, std::move(blockText));
        blockText.clear();
        inBlock = false;
    };

    // A line outside any block; true when it opens one.
    const auto handleLine = [&](const std::string& raw) -> bool {
        if (parseMultilineCommands && isMultilineCommandStart(raw)) {
            openBlock(raw);
            return true;
        }
        const std::u32string lineScalars = text::decode(cleaned(raw));
        const std::u32string_view trimmedScalars = text::trimmed(std::u32string_view(lineScalars), whitespaceSet);
        const std::string trimmed = text::encode(trimmedScalars);
        if (text::startsWith(trimmedScalars, prefix)) {
            const std::u32string_view rest = trimmedScalars.substr(prefix.size());
            if (!rest.empty() && whitespaceSet.contains(rest.front())) {
                if (auto tokens = parseLine(text::encode(rest), false)) {
                    metaLines.push_back(std::move(*tokens));
                    return false;
                }
            }
            if (auto tokens = parseLine(trimmed, false)) commandLines.push_back(std::move(*tokens));
            return false;
        }
        if (auto tokens = parseMetaCommand(trimmed)) {
            metaLines.push_back(std::move(*tokens));
            return false;
        }
        if (auto tokens = parseLine(trimmed, false)) commandLines.push_back(std::move(*tokens));
        return false;
    };

    const auto addContent = [&](std::string_view raw) {
        blockText += multilineCommandContentLine(cleaned(raw), blockName, openingLine);
        blockText += '\n';
    };
    for (std::size_t begin = 0; begin <= string.size();) {
        const auto [end, next] = lineFrom(begin);
        const std::string_view line(string.data() + begin, end - begin);
        begin = next;
        if (inBlock && !multilineCommandTakesLine(openingLine, cleaned(line))) closeBlock();
        // Read as the program reads it: piece by piece, a block ending at any piece, and what
        // follows a block's end read as lines of its own.
        const auto pieces = linePieces(line.size(), pieceMode);
        const auto pieceAt = [&](std::size_t at) {
            return std::find_if(pieces.begin(), pieces.end(), [&](const auto& piece) { return piece.begin >= at; });
        };
        std::size_t at = 0;
        bool openedHere = false;
        for (;;) {
            if (inBlock) {
                const auto closing = std::find_if(pieceAt(at), pieces.end(), [&](const auto& piece) {
                    return isMultilineCommandEnd(std::string(line.substr(piece.begin, piece.end - piece.begin)), blockName);
                });
                if (closing == pieces.end()) {
                    if (at < line.size() || !openedHere) addContent(line.substr(at));
                    break;
                }
                if (closing->begin > at) addContent(line.substr(at, closing->begin - at));
                multilineCommandClosed(blockName, cleaned(line), closing->begin == 0);
                closeBlock();
                at = closing->next;
                if (at >= line.size()) break;
            } else if (pieceMode == Pieces::text) {
                // A block's text reaches the program piece by piece, each a line to it.
                const auto piece = pieceAt(at);
                if (piece == pieces.end()) break;
                openedHere = handleLine(std::string(line.substr(piece->begin, piece->end - piece->begin)));
                at = piece->next;
                if (at >= line.size()) break;
            } else {
                // A configuration file's line is read whole (OpenVPN refuses longer ones).
                handleLine(std::string(line.substr(at)));
                break;
            }
        }
    }
    // A block still open at the end is dropped.

    for (auto& tokens : commandLines) {
        const std::string name = normalizedCommandName(tokens.front());
        if (name.empty() || !isKnownName(name, false)) continue;
        commands[name].emplace_back(std::make_move_iterator(tokens.begin() + 1), std::make_move_iterator(tokens.end()));
    }
    for (auto& tokens : metaLines) {
        const std::string& name = tokens.front();
        if (name.empty() || !isKnownName(name, true)) continue;
        metaCommands[name].emplace_back(std::make_move_iterator(tokens.begin() + 1), std::make_move_iterator(tokens.end()));
    }
}

std::optional<std::vector<std::string>> VPNConfiguration::parseLine(const std::string& line, bool removeUnsafeCharacters) const {
    std::u32string scalars = text::decode(line);
    if (removeUnsafeCharacters) {
        std::erase_if(scalars, [&](char32_t c) { return unsafeSet.contains(c); });
    }
    const std::size_t byteLength = removeUnsafeCharacters ? text::encode(scalars).size() : line.size();
    if (byteLength > 0 && static_cast<std::uint64_t>(byteLength) > static_cast<std::uint64_t>(std::max<std::int64_t>(maxLineLength, 0))) {
        return std::nullopt;
    }
    // The words as OpenVPN reads them: a line it refuses gives none, as it reads nothing of it.
    auto words = platform::readConfigurationWords(removeUnsafeCharacters ? text::encode(scalars) : line);
    if (!words || words->empty()) return std::nullopt;
    return words;
}

// Base hooks: no blocks, no special lines.

std::string VPNConfiguration::normalizedCommandName(const std::string& name) const { return name; }

std::optional<std::vector<std::string>> VPNConfiguration::parseMetaCommand(const std::string&) const { return std::nullopt; }

bool VPNConfiguration::isMultilineCommandStart(const std::string&) const { return false; }

bool VPNConfiguration::isMultilineCommandEnd(const std::string&, const std::string&) const { return false; }

std::string VPNConfiguration::multilineCommandName(const std::string& line) const { return line; }

std::string VPNConfiguration::multilineCommandStartLine(const std::string& name) const { return name; }

std::string VPNConfiguration::multilineCommandEndLine(const std::string& name) const { return name; }

std::string VPNConfiguration::multilineCommandContentLine(const std::string& line) const { return line; }

std::string VPNConfiguration::multilineCommandContentLine(const std::string& line, const std::string&, const std::string&) const {
    return multilineCommandContentLine(line);
}

bool VPNConfiguration::multilineCommandTakesLine(const std::string&, const std::string&) const { return true; }

void VPNConfiguration::multilineCommandClosed(const std::string&, const std::string&, bool) {}

bool VPNConfiguration::multilineCommandWritable(const std::string&, const std::string&) const { return true; }

void VPNConfiguration::storeParsedMultilineCommand(const std::string& name, std::string text) {
    multilineCommands[name] = std::move(text);
}

} // namespace corvantis

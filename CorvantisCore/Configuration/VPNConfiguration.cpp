#include "CorvantisCore/Configuration/VPNConfiguration.hpp"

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
    // Unsafe characters go first, then "\r\n" pairs become one break.
    std::u32string scalars;
    {
        const std::u32string decoded = text::decode(string);
        scalars.reserve(decoded.size());
        for (std::size_t i = 0; i < decoded.size(); ++i) {
            const char32_t c = decoded[i];
            if (unsafeSet.contains(c)) continue;
            scalars.push_back(c);
        }
        std::u32string joined;
        joined.reserve(scalars.size());
        for (std::size_t i = 0; i < scalars.size(); ++i) {
            if (scalars[i] == U'\r' && i + 1 < scalars.size() && scalars[i + 1] == U'\n') continue;
            joined.push_back(scalars[i]);
        }
        scalars.swap(joined);
    }

    std::vector<std::vector<std::string>> commandLines;
    std::vector<std::vector<std::string>> metaLines;
    const std::u32string prefix = text::decode(metaCommandPrefix);

    bool inBlock = false;
    std::string blockName;
    std::string blockText;

    const auto handleLine = [&](std::u32string_view rawScalars) {
        const std::string raw = text::encode(rawScalars);
        if (inBlock) {
            if (isMultilineCommandEnd(raw, blockName)) {
                storeParsedMultilineCommand(blockName, std::move(blockText));
                blockText.clear();
                inBlock = false;
            } else {
                blockText += multilineCommandContentLine(raw, blockName);
                blockText += '\n';
            }
            return;
        }
        if (parseMultilineCommands && isMultilineCommandStart(raw)) {
            blockName = multilineCommandName(raw);
            blockText.clear();
            inBlock = true;
            return;
        }
        const std::u32string_view trimmedScalars = text::trimmed(rawScalars, whitespaceSet);
        const std::string trimmed = text::encode(trimmedScalars);
        if (text::startsWith(trimmedScalars, prefix)) {
            const std::u32string_view rest = trimmedScalars.substr(prefix.size());
            if (!rest.empty() && whitespaceSet.contains(rest.front())) {
                if (auto tokens = parseLine(text::encode(rest), false)) {
                    metaLines.push_back(std::move(*tokens));
                    return;
                }
            }
            if (auto tokens = parseLine(trimmed, false)) commandLines.push_back(std::move(*tokens));
            return;
        }
        if (auto tokens = parseMetaCommand(trimmed)) {
            metaLines.push_back(std::move(*tokens));
            return;
        }
        if (auto tokens = parseLine(trimmed, false)) {
            // A block's tag followed by a comment opens the block, as OpenVPN reads it. Kept as a
            // command it would be written back as the bare tag, which then swallows the rest of
            // the file when read again.
            if (parseMultilineCommands && tokens->size() == 1 && isMultilineCommandStart(tokens->front())) {
                blockName = multilineCommandName(tokens->front());
                blockText.clear();
                inBlock = true;
                return;
            }
            commandLines.push_back(std::move(*tokens));
        }
    };

    std::size_t start = 0;
    for (std::size_t i = 0; i <= scalars.size(); ++i) {
        if (i == scalars.size() || newLineSet.contains(scalars[i])) {
            handleLine(std::u32string_view(scalars).substr(start, i - start));
            start = i + 1;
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
    const std::u32string_view trimmed = text::trimmed(std::u32string_view(scalars), whitespaceSet);
    if (trimmed.empty()) return std::nullopt;

    std::vector<std::string> tokens;
    std::string token;
    bool quoted = false;
    std::optional<char32_t> openQuote;
    bool escaped = false;

    const auto emit = [&] {
        if (!token.empty() || quoted) tokens.push_back(token);
        token.clear();
        quoted = false;
    };

    for (char32_t c : trimmed) {
        if (escaped) {
            text::append(token, c);
            escaped = false;
            quoted = false;
        } else if (c == U'\\') {
            escaped = true;
        } else if (openQuote) {
            if (c == *openQuote) {
                openQuote.reset();
                quoted = true;
            } else {
                text::append(token, c);
            }
        } else if (quoteSet.contains(c)) {
            openQuote = c;
        } else if (whitespaceSet.contains(c)) {
            emit();
        } else if (commentSet.contains(c)) {
            break;
        } else {
            text::append(token, c);
            quoted = false;
        }
    }
    // A quote still open simply ends here; a trailing backslash is dropped.
    emit();
    if (tokens.empty()) return std::nullopt;
    return tokens;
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

std::string VPNConfiguration::multilineCommandContentLine(const std::string& line, const std::string&) const {
    return multilineCommandContentLine(line);
}

void VPNConfiguration::storeParsedMultilineCommand(const std::string& name, std::string text) {
    multilineCommands[name] = std::move(text);
}

} // namespace corvantis

#include "helper-networking/Configuration/KRVPNConfiguration.hpp"
#include "platform/foundation/AtomicFile.hpp"

#include "platform/foundation/ConfigurationWords.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kr {

bool isKRNewline(char16_t u)
{
    return (u >= 0x0a && u <= 0x0d) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

bool isKRSeparator(char16_t u)
{
    return u == 0x09 || u_charType(u) == U_SPACE_SEPARATOR;
}

bool isKRWhitespace(char16_t u)
{
    return isKRSeparator(u) || isKRNewline(u);
}

namespace {

bool isComment(char16_t u) { return u == u'#' || u == u';'; }
bool isQuote(char16_t u) { return u == u'"' || u == u'\''; }

std::optional<std::u16string> toUTF16(const std::string& text)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    std::u16string out(text.size() + 1, u'\0');
    u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length, text.data(),
                  static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// Tokens keep whole surrogate pairs, so the conversion back cannot fail on our own text.
std::string toUTF8(const std::u16string& text)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    std::string out(text.size() * 3 + 1, '\0');
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length,
                       reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()), 0xfffd,
                       nullptr, &status);
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::u16string trimWhitespace(const std::u16string& text)
{
    std::size_t first = 0, last = text.size();
    while (first < last && isKRWhitespace(text[first])) ++first;
    while (last > first && isKRWhitespace(text[last - 1])) --last;
    return text.substr(first, last - first);
}

std::string replaceCRLF(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

bool contains(const std::vector<std::string>& list, const std::string& name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

} // namespace

KRVPNConfiguration KRVPNConfiguration::configurationWithFile(const std::string& path, bool andParse)
{
    KRVPNConfiguration configuration;
    configuration.filePath = path;
    if (andParse) configuration.parse();
    return configuration;
}

KRVPNConfiguration KRVPNConfiguration::configurationWithData(const std::string& text,
                                                             const std::optional<std::string>& savePath)
{
    KRVPNConfiguration configuration;
    configuration.filePath = savePath;
    configuration.parseRawData(text);
    return configuration;
}

bool KRVPNConfiguration::parse()
{
    if (!filePath) return false;
    std::ifstream in(*filePath, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return false;
    return parseRawData(text.str());
}

bool KRVPNConfiguration::parseRawData(const std::string& raw)
{
    auto text = toUTF16(replaceCRLF(raw));
    if (!text) return false;

    std::vector<std::u16string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text->size(); ++i) {
        if (i == text->size() || isKRNewline((*text)[i])) {
            lines.push_back(text->substr(start, i - start));
            start = i + 1;
        }
    }
    if (parseMultilineCommands && !multilineCommands) multilineCommands.emplace();

    std::vector<Parameters> commandLines, metaLines;
    std::optional<std::string> blockName;
    std::string blockText;
    const std::u16string prefix = *toUTF16(metaCommandPrefix);
    for (const auto& line16 : lines) {
        const std::string line = toUTF8(line16);
        if (blockName) {
            if (isMultilineCommandEnd(line, *blockName)) {
                (*multilineCommands)[*blockName] = blockText;
                blockName.reset();
            } else {
                blockText += multilineCommandProcessLine(line) + "\n";
            }
            continue;
        }
        if (parseMultilineCommands && isMultilineCommandStart(line)) {
            blockName = multilineCommandNameForLine(line).value_or("");
            blockText.clear();
            continue;
        }
        const std::u16string trimmed = trimWhitespace(line16);
        if (!prefix.empty() && trimmed.compare(0, prefix.size(), prefix) == 0) {
            if (auto tokens = parseLine16(trimmed.substr(prefix.size()))) metaLines.push_back(std::move(*tokens));
        } else if (auto tokens = parseLine16(trimmed)) {
            commandLines.push_back(std::move(*tokens));
        }
    }

    for (const auto& tokens : commandLines) {
        const std::string name = parseCommand(tokens.front());
        if (!allowUnknownCommands && !contains(knownCommands, name)) continue;
        commands[name].emplace_back(tokens.begin() + 1, tokens.end());
    }
    for (const auto& tokens : metaLines) {
        const std::string& name = tokens.front();
        if (!allowUnknownCommands && !contains(knownMetaCommands, name)) continue;
        metaCommands[name].emplace_back(tokens.begin() + 1, tokens.end());
    }
    return true;
}

std::optional<KRVPNConfiguration::Parameters> KRVPNConfiguration::parseLine(const std::string& line) const
{
    auto line16 = toUTF16(line);
    if (!line16) return std::nullopt;
    return parseLine16(*line16);
}

std::optional<KRVPNConfiguration::Parameters> KRVPNConfiguration::parseLine16(const std::u16string& line) const
{
    if (line.size() > static_cast<std::size_t>(std::max(maxLineLength, 0))) return std::nullopt;
    // The words as OpenVPN reads them; a line it refuses gives none, as it reads nothing of it.
    auto words = platform::readConfigurationWords(toUTF8(line));
    if (!words || words->empty()) return std::nullopt;
    return words;
}

std::optional<std::string> KRVPNConfiguration::getFirstParameterForCommand(const std::string& name) const
{
    auto parameters = getCommand(name);
    if (!parameters || parameters->empty()) return std::nullopt;
    return parameters->front();
}

std::optional<std::string> KRVPNConfiguration::getFirstParameterForMetaCommand(const std::string& name) const
{
    auto parameters = getMetaCommand(name);
    if (!parameters || parameters->empty()) return std::nullopt;
    return parameters->front();
}

std::optional<KRVPNConfiguration::Parameters> KRVPNConfiguration::last(const CommandMap& map, const std::string& name)
{
    auto found = map.find(name);
    if (found == map.end() || found->second.empty()) return std::nullopt;
    return found->second.back();
}

std::optional<KRVPNConfiguration::Occurrences> KRVPNConfiguration::all(const CommandMap& map, const std::string& name)
{
    auto found = map.find(name);
    if (found == map.end()) return std::nullopt;
    return found->second;
}

void KRVPNConfiguration::setCommand(const std::string& name, const std::optional<Parameters>& parameters,
                                    bool appendIfExists, bool isMetaCommand)
{
    CommandMap& map = isMetaCommand ? metaCommands : commands;
    const auto& known = isMetaCommand ? knownMetaCommands : knownCommands;
    if (!allowUnknownCommands && !contains(known, name)) return;
    Parameters occurrence = parameters.value_or(Parameters{});
    auto found = map.find(name);
    if (appendIfExists && found != map.end())
        found->second.push_back(std::move(occurrence));
    else
        map[name] = Occurrences{std::move(occurrence)};
}

std::optional<std::string> KRVPNConfiguration::generateString(const Parameters& parameters) const
{
    std::u16string out;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (i) out += u' ';
        auto parameter = toUTF16(parameters[i]);
        if (!parameter) return std::nullopt;
        // A single quote goes inside double quotes: OpenVPN refuses "\'".
        const bool needsQuotes = std::any_of(parameter->begin(), parameter->end(),
                                             [](char16_t u) { return isKRWhitespace(u) || isComment(u) || u == u'\''; });
        if (needsQuotes) {
            out += primaryQuoteCharacter;
            for (char16_t u : *parameter) {
                if (isKRNewline(u)) {
                    out += u' ';
                    continue;
                }
                if (u == u'\\' || u == primaryQuoteCharacter) out += u'\\';
                out += u;
            }
            out += primaryQuoteCharacter;
        } else {
            for (char16_t u : *parameter) {
                if (u == u'\\' || isQuote(u)) out += u'\\';
                out += u;
            }
        }
    }
    return toUTF8(out);
}

std::string KRVPNConfiguration::generateRawConfigurationData() const
{
    std::string text = "#-- Configuration Generated By Tamberlyn --#\n\n";
    for (const auto& [name, occurrences] : metaCommands) {
        if (!allowUnknownCommands && !contains(knownMetaCommands, name)) continue;
        for (const auto& occurrence : occurrences)
            text += metaCommandPrefix + " " + name + " " + generateString(occurrence).value_or("") + "\n";
    }
    for (const auto& name : knownCommands) {
        auto found = commands.find(name);
        if (found == commands.end()) continue;
        for (const auto& occurrence : found->second) text += name + " " + generateString(occurrence).value_or("") + "\n";
    }
    if (allowUnknownCommands) {
        for (const auto& [name, occurrences] : commands) {
            if (contains(knownCommands, name)) continue;
            for (const auto& occurrence : occurrences)
                text += name + " " + generateString(occurrence).value_or("") + "\n";
        }
    }
    if (parseMultilineCommands && multilineCommands) {
        for (const auto& [name, block] : *multilineCommands)
            text += multilineCommandStartForName(name).value_or("") + "\n" + block + "\n" +
                    multilineCommandEndForName(name).value_or("") + "\n";
    }
    return text;
}

bool KRVPNConfiguration::save()
{
    if (protocol) setMetaCommand("protocol", Parameters{*protocol});
    if (!filePath || filePath->empty()) return false;
    // A reader never sees half a configuration; the new file's mode is what the umask leaves.
    const std::string text = generateRawConfigurationData();
    return platform::writeFileAtomically(*filePath,
                                         std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                         {.mode = 0666, .applyUmask = true});
}

std::optional<std::string> KRVPNConfiguration::getSavePathParentDirectory() const
{
    if (!filePath) return std::nullopt;
    return std::filesystem::path(*filePath).parent_path().string();
}

std::optional<std::string> KRVPNConfiguration::getConnectionID() const
{
    auto parent = getSavePathParentDirectory();
    if (!parent) return std::nullopt;
    return std::filesystem::path(*parent).filename().string();
}

std::optional<std::string> KRVPNConfiguration::getMultilineCommand(const std::string& name) const
{
    if (!multilineCommands) return std::nullopt;
    auto found = multilineCommands->find(name);
    if (found == multilineCommands->end()) return std::nullopt;
    return found->second;
}

void KRVPNConfiguration::setMultilineCommand(const std::string& name, const std::string& text)
{
    if (!multilineCommands) multilineCommands.emplace();
    (*multilineCommands)[name] = replaceCRLF(text);
}

void KRVPNConfiguration::removeMultilineCommand(const std::string& name)
{
    if (multilineCommands) multilineCommands->erase(name);
}

bool KRVPNConfiguration::multilineCommandExists(const std::string& name) const
{
    return multilineCommands && multilineCommands->count(name) != 0;
}

std::optional<KRVPNConfiguration::CommandMap> KRVPNConfiguration::unknown(const CommandMap& map,
                                                                          const std::vector<std::string>& known)
{
    CommandMap found;
    for (const auto& [name, occurrences] : map)
        if (!contains(known, name)) found[name] = occurrences;
    if (found.empty()) return std::nullopt;
    return found;
}

std::string KRVPNConfiguration::getUnknownCommandsAsString() const
{
    std::string text;
    for (const auto& [name, occurrences] : getUnknownCommands().value_or(CommandMap{}))
        for (const auto& occurrence : occurrences)
            text += occurrence.empty() ? name + "\n" : name + " " + generateString(occurrence).value_or("") + "\n";
    return text;
}

std::string KRVPNConfiguration::getUnknownMetaCommandsAsString() const
{
    std::string text;
    for (const auto& [name, occurrences] : getUnknownMetaCommands().value_or(CommandMap{}))
        for (const auto& occurrence : occurrences)
            text += occurrence.empty() ? metaCommandPrefix + " " + name + "\n"
                                       : metaCommandPrefix + " " + name + " " + generateString(occurrence).value_or("") + "\n";
    return text;
}

void KRVPNConfiguration::removeUnknownCommands()
{
    for (const auto& [name, occurrences] : getUnknownCommands().value_or(CommandMap{})) commands.erase(name);
}

void KRVPNConfiguration::removeUnknownMetaCommands()
{
    for (const auto& [name, occurrences] : getUnknownMetaCommands().value_or(CommandMap{})) metaCommands.erase(name);
}

std::optional<std::string> KRVPNConfiguration::displayName() const
{
    auto parameters = getMetaCommand("name");
    if (!parameters) return std::nullopt;
    std::string name;
    for (std::size_t i = 0; i < parameters->size(); ++i) name += (i ? " " : "") + (*parameters)[i];
    return name;
}

} // namespace kr

#include <algorithm>
#include <limits>

#include "CorvantisCore/Configuration/VPNConfiguration.hpp"

namespace corvantis {

namespace text = unicode_text;

namespace {

std::optional<std::vector<VPNConfiguration::ParameterList>> allLists(const VPNConfiguration::CommandTable& table, const std::string& name) {
    const auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

std::optional<VPNConfiguration::ParameterList> lastList(const VPNConfiguration::CommandTable& table, const std::string& name) {
    const auto it = table.find(name);
    if (it == table.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

std::optional<std::string> firstOfLast(const VPNConfiguration::CommandTable& table, const std::string& name) {
    auto list = lastList(table, name);
    if (!list || list->empty()) return std::nullopt;
    return list->front();
}

// Optional sign, one or more ASCII digits, nothing else, within the signed 64-bit range.
std::optional<std::int64_t> parseInt64(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return std::nullopt;
    // Accumulate as a negative number so that the minimum value fits.
    std::int64_t value = 0;
    constexpr std::int64_t minimum = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value < (minimum + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    if (value == minimum) return std::nullopt;
    return -value;
}

} // namespace

bool VPNConfiguration::matches(const ParameterList& list, const ParameterPattern& pattern, bool ignoreCase) {
    if (list.size() < pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (!pattern[i]) continue;
        if (ignoreCase) {
            if (text::lowercased(*pattern[i]) != text::lowercased(list[i])) return false;
        } else if (*pattern[i] != list[i]) {
            return false;
        }
    }
    return true;
}

std::optional<VPNConfiguration::ParameterList> VPNConfiguration::getCommand(const std::string& command) const {
    return lastList(commands, command);
}

std::optional<VPNConfiguration::ParameterList> VPNConfiguration::getMetaCommand(const std::string& metaCommand) const {
    return lastList(metaCommands, metaCommand);
}

std::optional<std::vector<VPNConfiguration::ParameterList>> VPNConfiguration::getCommands(const std::string& command) const {
    return allLists(commands, command);
}

std::optional<std::vector<VPNConfiguration::ParameterList>> VPNConfiguration::getMetaCommands(const std::string& metaCommand) const {
    return allLists(metaCommands, metaCommand);
}

std::optional<std::string> VPNConfiguration::getMultilineCommand(const std::string& name) const {
    const auto it = multilineCommands.find(name);
    if (it == multilineCommands.end()) return std::nullopt;
    return it->second;
}

bool VPNConfiguration::existsCommand(const std::string& command) const { return commands.contains(command); }

bool VPNConfiguration::existsMetaCommand(const std::string& metaCommand) const { return metaCommands.contains(metaCommand); }

bool VPNConfiguration::existsMultilineCommand(const std::string& name) const { return multilineCommands.contains(name); }

std::optional<std::string> VPNConfiguration::getFirstParameter(const std::string& command) const { return firstOfLast(commands, command); }

std::optional<std::int64_t> VPNConfiguration::getFirstParameterAsInt(const std::string& command) const {
    const auto first = getFirstParameter(command);
    if (!first) return std::nullopt;
    return parseInt64(*first);
}

std::string VPNConfiguration::getFirstParameterAsString(const std::string& command) const {
    return getFirstParameter(command).value_or(std::string());
}

std::optional<std::string> VPNConfiguration::getFirstParameterOfMetaCommand(const std::string& metaCommand) const {
    return firstOfLast(metaCommands, metaCommand);
}

std::optional<std::vector<VPNConfiguration::ParameterList>> VPNConfiguration::getCommandWithFirstParameter(const std::string& command,
                                                                                                           const std::string& firstParameter,
                                                                                                           bool ignoreCase) const {
    return getCommandWithPrefixedParameters(command, {firstParameter}, ignoreCase);
}

std::optional<std::vector<VPNConfiguration::ParameterList>> VPNConfiguration::getCommandWithPrefixedParameters(const std::string& command,
                                                                                                               const ParameterPattern& parameters,
                                                                                                               bool ignoreCase) const {
    const auto it = commands.find(command);
    if (it == commands.end()) return std::nullopt;
    std::vector<ParameterList> found;
    for (const auto& list : it->second) {
        if (matches(list, parameters, ignoreCase)) found.push_back(list);
    }
    if (found.empty()) return std::nullopt;
    return found;
}

void VPNConfiguration::store(const std::string& command, const ParameterValues& parameters, bool append, bool isMetaCommand) {
    if (!isKnownName(command, isMetaCommand)) return;
    auto& lists = (isMetaCommand ? metaCommands : commands)[command];
    if (!append) lists.clear();
    lists.push_back(parameters.texts());
}

void VPNConfiguration::setCommand(const std::string& command, const ParameterValues& parameters) { store(command, parameters, false, false); }

void VPNConfiguration::setMetaCommand(const std::string& metaCommand, const ParameterValues& parameters) {
    store(metaCommand, parameters, false, true);
}

void VPNConfiguration::setMultilineCommand(const std::string& name, const std::string& data) {
    std::string normalized;
    normalized.reserve(data.size());
    for (char32_t c : text::decode(data)) {
        if (newLineSet.contains(c)) {
            normalized.push_back('\n');
        } else {
            text::append(normalized, c);
        }
    }
    multilineCommands[name] = std::move(normalized);
}

void VPNConfiguration::addCommand(const std::string& command, const ParameterValues& parameters) { store(command, parameters, true, false); }

void VPNConfiguration::addMetaCommand(const std::string& metaCommand, const ParameterValues& parameters) {
    store(metaCommand, parameters, true, true);
}

void VPNConfiguration::addConfiguration(const VPNConfiguration& configuration, const std::optional<std::vector<std::string>>& allowedCommands,
                                        const std::optional<std::vector<std::string>>& allowedMetaCommands,
                                        const std::optional<std::vector<std::string>>& allowedMultilineCommands) {
    const auto allowed = [](const std::optional<std::vector<std::string>>& list, const std::string& name) {
        return !list || std::find(list->begin(), list->end(), name) != list->end();
    };
    // Take snapshots first: merging a configuration into itself must not run over its own appends.
    const CommandTable otherCommands = configuration.commands;
    const CommandTable otherMetaCommands = configuration.metaCommands;
    const MultilineTable otherBlocks = configuration.multilineCommands;
    for (const auto& [name, lists] : otherCommands) {
        if (!allowed(allowedCommands, name) || !isKnownName(name, false)) continue;
        auto& target = commands[name];
        target.insert(target.end(), lists.begin(), lists.end());
    }
    for (const auto& [name, lists] : otherMetaCommands) {
        if (!allowed(allowedMetaCommands, name) || !isKnownName(name, true)) continue;
        auto& target = metaCommands[name];
        target.insert(target.end(), lists.begin(), lists.end());
    }
    for (const auto& [name, block] : otherBlocks) {
        if (!allowed(allowedMultilineCommands, name)) continue;
        setMultilineCommand(name, block);
    }
}

void VPNConfiguration::removeCommand(const std::string& command) { commands.erase(command); }

void VPNConfiguration::removeMetaCommand(const std::string& metaCommand) { metaCommands.erase(metaCommand); }

void VPNConfiguration::removeMultilineCommand(const std::string& name) { multilineCommands.erase(name); }

void VPNConfiguration::removeAllMultilineCommands() { multilineCommands.clear(); }

void VPNConfiguration::removeCommandWithFirstParameter(const std::string& command, const std::string& firstParameter, bool ignoreCase) {
    removeCommandWithPrefixedParameters(command, {firstParameter}, ignoreCase);
}

void VPNConfiguration::removeCommandWithPrefixedParameters(const std::string& command, const ParameterPattern& parameters, bool ignoreCase) {
    const auto it = commands.find(command);
    if (it == commands.end()) return;
    std::vector<ParameterList> kept;
    for (auto& list : it->second) {
        if (!matches(list, parameters, ignoreCase)) kept.push_back(std::move(list));
    }
    commands.erase(it);
    for (const auto& list : kept) addCommand(command, list);
}

std::map<std::string, VPNConfiguration::Bytes> VPNConfiguration::referencedFiles(const FileReader&) const { return {}; }

} // namespace corvantis

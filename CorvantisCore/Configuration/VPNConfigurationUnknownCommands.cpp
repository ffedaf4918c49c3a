#include <algorithm>

#include "CorvantisCore/Configuration/VPNConfiguration.hpp"

namespace corvantis {

namespace {

VPNConfiguration::CommandTable outside(const VPNConfiguration::CommandTable& table, const std::vector<std::string>& known) {
    VPNConfiguration::CommandTable result;
    for (const auto& [name, lists] : table) {
        if (std::find(known.begin(), known.end(), name) == known.end()) result.emplace(name, lists);
    }
    return result;
}

} // namespace

VPNConfiguration::CommandTable VPNConfiguration::unknownCommands() const { return outside(commands, knownCommands); }

VPNConfiguration::CommandTable VPNConfiguration::unknownMetaCommands() const { return outside(metaCommands, knownMetaCommands); }

std::string VPNConfiguration::unknownCommandsString() const {
    std::string out;
    for (const auto& [name, lists] : unknownCommands()) {
        for (const auto& list : lists) {
            std::vector<std::string> parts{name};
            parts.insert(parts.end(), list.begin(), list.end());
            out += generateString(parts, false);
            out += '\n';
        }
    }
    return out;
}

std::string VPNConfiguration::unknownMetaCommandsString() const {
    std::string out;
    for (const auto& [name, lists] : unknownMetaCommands()) {
        for (const auto& list : lists) {
            std::vector<std::string> parts{name};
            parts.insert(parts.end(), list.begin(), list.end());
            out += metaCommandPrefix;
            out += generateString(parts, true);
            out += '\n';
        }
    }
    return out;
}

void VPNConfiguration::removeUnknownCommands() {
    for (const auto& [name, lists] : unknownCommands()) removeCommand(name);
}

void VPNConfiguration::removeUnknownMetaCommands() {
    for (const auto& [name, lists] : unknownMetaCommands()) removeMetaCommand(name);
}

VPNConfiguration::CommandTable VPNConfiguration::advancedCommands() const {
    CommandTable result = unknownCommands();
    for (const auto& [name, lists] : unknownMetaCommands()) {
        // A command of the same key wins.
        result.emplace(metaCommandPrefix + " " + name, lists);
    }
    return result;
}

std::string VPNConfiguration::advancedCommandsString() const { return unknownMetaCommandsString() + unknownCommandsString(); }

} // namespace corvantis

#pragma once

// The helper's fixed command set: the 23 names in their one order, the content keys each
// command requires with their types, and the two commands a limited-access client may send.

#include "CorvantisCore/Sockets/TamberlynIPCDelegate.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn::helper {

using corvantis::IPCDictionary;

enum class ContentType {
    string,
    integer,     // a number that converts to a signed 64-bit integer; never a Boolean
    boolean,     // a Boolean; never a number
    stringList,  // an array of strings
    stringMap,   // a dictionary of strings
    valueMap,    // a dictionary of any values
};

struct CommandKey {
    std::string_view name;
    ContentType type;
};

struct CommandRow {
    std::string_view command;
    std::vector<CommandKey> keys;
};

// In the one order the validator and the dispatcher use.
const std::vector<CommandRow>& helperCommandTable();

// The row of an exactly (case-sensitively) equal name.
const CommandRow* findCommand(std::string_view command);

bool isLimitedAccessCommand(std::string_view command);

// True when `value` has the type the dispatcher checks for.
bool hasContentType(const platform::PropertyList& value, ContentType type);

// The row's keys taken from `content`, each present with its type; nothing when a key is
// missing or mistyped (an empty content fails every row that lists keys). Other keys are
// left out.
std::optional<IPCDictionary> extractContent(const CommandRow& row, const IPCDictionary& content);

} // namespace tamberlyn::helper

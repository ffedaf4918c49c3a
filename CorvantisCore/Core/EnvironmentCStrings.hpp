// Environment maps turned into the "NAME=value" strings that exec-style calls take.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace corvantis {

// One malloc'ed, zero-terminated "name=value" string per entry, in the map's order. The
// caller frees each string (free()) and appends the terminating null entry itself.
std::vector<char*> environmentCStrings(const std::map<std::string, std::string>& environment);

}  // namespace corvantis

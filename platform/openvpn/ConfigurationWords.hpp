#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Splits one OpenVPN configuration or script line into words the way OpenVPN reads them:
// blanks separate words, double quotes group with backslash escapes, single quotes group
// literally, a backslash outside quotes escapes the next character.
std::vector<std::string> splitConfigurationWords(std::string_view line);

// The word as OpenVPN (and the helper's parser) reads it back as one word.
std::string quoteConfigurationWord(std::string_view word);

// Words joined with single blanks, each quoted where it needs to be.
std::string joinConfigurationWords(const std::vector<std::string>& words);

}  // namespace platform

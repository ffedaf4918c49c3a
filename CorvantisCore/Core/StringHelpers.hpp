// Small text helpers shared by the programs. Character sets are matched scalar by scalar; a
// byte that is not valid UTF-8 is in no set.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "CorvantisCore/Core/CharacterSet.hpp"
#include "CorvantisCore/Core/Data.hpp"

namespace corvantis {

// Trims the characters of `characters` (white space and line breaks when nothing is given)
// from both ends.
std::string strip(std::string_view text, std::optional<std::string_view> characters = std::nullopt);

// The text before and after the first occurrence of `separator`; nothing when it does not
// occur (or is empty).
std::optional<std::pair<std::string, std::string>> splitOnce(std::string_view text,
                                                             std::string_view separator);

// Each character of the set, on its own, becomes `replacement`.
std::string replacingCharacters(std::string_view text, const CharacterSet& inSet,
                                std::string_view replacement);

// True when every character of the text is in the set; true for "".
bool containsOnlyValidCharacters(std::string_view text, const CharacterSet& validSet);

std::string removingPrefix(std::string_view text, std::string_view prefix);
std::string replacingPrefix(std::string_view text, std::string_view prefix,
                            std::string_view replacement);

// Appends to an existing file; a missing file is written whole, atomically. Throws
// std::system_error when the file cannot be written.
void appendToURL(std::string_view text, const std::filesystem::path& url);
void appendToURL(const Data& data, const std::filesystem::path& url);

}  // namespace corvantis

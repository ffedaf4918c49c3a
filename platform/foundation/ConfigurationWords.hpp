#pragma once

// The OpenVPN configuration language as OpenVPN 2.6 reads it, for every reader of it in this
// project: the application's model (which is also the helper's gate), the helper-networking
// reader and the OpenVPN program's filter. Each keeps its own model on top; the words of a line,
// the inline-block tags and the "setenv opt" wrapper are read here only, so that what the gate
// checks is what openvpn runs.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// C's isspace in the "C" locale, which OpenVPN uses: the only characters that separate words.
constexpr bool isConfigurationSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The words of one line as OpenVPN's parse_line splits them: comments ('#', ';') start only
// where a word could start, a quote opens only where a word starts and ends the word at its
// close, double quotes group with backslash escapes, single quotes group literally, a
// backslash may escape only a backslash, a double quote or a blank, the line ends at a NUL and
// words past the sixteenth are not read. None where OpenVPN refuses the line (an open quote, a
// backslash before anything else): it then reads nothing of it. A line longer than OpenVPN's
// buffer is its reader's to refuse; inside one, no word reaches OpenVPN's limit of 256 bytes.
// A line of a configuration file (`fileLine`) is read with the newline that ended it, so that a
// backslash at its very end escapes that newline into the last word, as in OpenVPN.
std::optional<std::vector<std::string>> readConfigurationWords(std::string_view line, bool fileLine = true);

// The words, or none at all where OpenVPN refuses the line; for the lines OpenVPN parses
// leniently (pushed options, script command lines), where a refused line is skipped.
std::vector<std::string> splitConfigurationWords(std::string_view line);

// The word written so that readConfigurationWords() gives it back as one word: as it is when it
// is plain, else in double quotes with '"' and '\' escaped. (A single quote is never escaped:
// OpenVPN refuses "\'".)
std::string quoteConfigurationWord(std::string_view word);
// Words joined with single blanks, each quoted where it needs to be.
std::string joinConfigurationWords(const std::vector<std::string>& words);

// The option name without the "--" a command line would give it (OpenVPN takes both; "--"
// alone is a name of its own).
std::string_view configurationOptionName(std::string_view word);

// The block an option line opens to OpenVPN: its words are one word "<" name ">" (after any
// "--"), whatever comment follows. The name is empty for "<>".
std::optional<std::string> inlineBlockName(const std::vector<std::string>& words);
// Whether OpenVPN ends a block at this line (or piece of one): after its blanks it starts with
// "</" name ">", whatever follows.
bool endsInlineBlock(std::string_view line, std::string_view name);
// Whether the line starts, after its blanks, with `tag`.
bool startsWithTag(std::string_view line, std::string_view tag);

// The option OpenVPN reads "setenv opt X ..." as: X and its parameters, once (OpenVPN takes
// one wrapper off; a second is an option it does not know). None when the words are no such
// wrapper, or wrap nothing.
std::optional<std::vector<std::string>> unwrapSetenvOption(const std::vector<std::string>& words);

}  // namespace platform

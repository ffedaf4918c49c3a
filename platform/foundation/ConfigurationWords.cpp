#include "platform/foundation/ConfigurationWords.hpp"

namespace platform {

namespace {

bool isPlainWordCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("._/:=+,@%-[]").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::vector<std::string>> readConfigurationWords(std::string_view line, bool fileLine) {
  // OpenVPN's MAX_PARMS. Its 256 bytes per word need no check here: no line it reads is longer
  // (lineTooLongForOpenVPN() and the helper's start refuse longer ones).
  constexpr std::size_t maxWords = 16;
  enum class State { initial, unquoted, quoted, singleQuoted };
  std::vector<std::string> words;
  std::string word;
  State state = State::initial;
  bool backslash = false;
  // A file's line reaches parse_line with its newline, which a backslash at its end escapes.
  const std::size_t length = line.size() + (fileLine ? 1 : 0);
  for (std::size_t i = 0; i <= length; ++i) {
    // The line ends at its end or at a NUL, as a C string does.
    const char in = i < line.size() ? line[i] : i < length ? '\n' : '\0';
    const bool space = in == '\0' || isConfigurationSpace(in);
    char out = 0;
    bool done = false;
    if (!backslash && in == '\\' && state != State::singleQuoted) {
      backslash = true;
    } else {
      if (state == State::initial) {
        if (!space) {
          if (in == ';' || in == '#') break;
          if (!backslash && in == '"') {
            state = State::quoted;
          } else if (!backslash && in == '\'') {
            state = State::singleQuoted;
          } else {
            out = in;
            state = State::unquoted;
          }
        }
      } else if (state == State::unquoted) {
        if (!backslash && space) {
          done = true;
        } else {
          out = in;
        }
      } else if (state == State::quoted) {
        if (!backslash && in == '"') {
          done = true;
        } else {
          out = in;
        }
      } else if (in == '\'') {
        done = true;
      } else {
        out = in;
      }
      if (done) {
        words.push_back(std::move(word));
        word.clear();
        state = State::initial;
      }
      if (backslash && out && !(out == '\\' || out == '"' || isConfigurationSpace(out))) return std::nullopt;
      backslash = false;
    }
    if (out) word.push_back(out);
    if (words.size() >= maxWords || in == '\0') break;
  }
  // An open quote, or a backslash that ends a line without a newline, is an error to OpenVPN.
  if (state != State::initial) return std::nullopt;
  return words;
}

std::vector<std::string> splitConfigurationWords(std::string_view line) {
  return readConfigurationWords(line, false).value_or(std::vector<std::string>{});
}

std::string quoteConfigurationWord(std::string_view word) {
  bool plain = !word.empty();
  for (char c : word) plain = plain && isPlainWordCharacter(c);
  if (plain) return std::string(word);
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string joinConfigurationWords(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& word : words) {
    if (!line.empty()) line += ' ';
    line += quoteConfigurationWord(word);
  }
  return line;
}

std::string_view configurationOptionName(std::string_view word) {
  // As OpenVPN's bypass_doubledash: "--" alone stays.
  if (word.size() >= 3 && word.substr(0, 2) == "--") word.remove_prefix(2);
  return word;
}

std::optional<std::string> inlineBlockName(const std::vector<std::string>& words) {
  if (words.size() != 1) return std::nullopt;
  const std::string_view word = configurationOptionName(words.front());
  if (word.size() < 2 || word.front() != '<' || word.back() != '>') return std::nullopt;
  return std::string(word.substr(1, word.size() - 2));
}

bool startsWithTag(std::string_view line, std::string_view tag) {
  std::size_t i = 0;
  while (i < line.size() && isConfigurationSpace(line[i])) ++i;
  return line.substr(i).substr(0, tag.size()) == tag;
}

bool endsInlineBlock(std::string_view line, std::string_view name) {
  return startsWithTag(line, "</" + std::string(name) + ">");
}

std::optional<std::vector<std::string>> unwrapSetenvOption(const std::vector<std::string>& words) {
  if (words.size() < 3 || configurationOptionName(words[0]) != "setenv" || words[1] != "opt") return std::nullopt;
  return std::vector<std::string>(words.begin() + 2, words.end());
}

}  // namespace platform

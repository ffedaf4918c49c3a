#include "platform/openvpn/ConfigurationWords.hpp"

namespace platform {

namespace {
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool isPlainWordCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("._/:=+,@%-[]").find(c) != std::string_view::npos;
}
}  // namespace

std::vector<std::string> splitConfigurationWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  std::size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (isBlank(c)) {
      if (inWord) {
        words.push_back(word);
        word.clear();
        inWord = false;
      }
      ++i;
    } else if (c == '"') {
      inWord = true;
      ++i;
      while (i < line.size() && line[i] != '"') {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        word += line[i++];
      }
      ++i;
    } else if (c == '\'') {
      inWord = true;
      ++i;
      while (i < line.size() && line[i] != '\'') word += line[i++];
      ++i;
    } else if (c == '\\' && i + 1 < line.size()) {
      inWord = true;
      word += line[i + 1];
      i += 2;
    } else {
      inWord = true;
      word += c;
      ++i;
    }
  }
  if (inWord) words.push_back(word);
  return words;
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

}  // namespace platform

/*
 * Turns text into lists and keeps nothing between calls. The listing parser carries an id forward
 * until a blob line completes the pair, and the providers splitter makes one left-to-right pass in
 * which the index moves past whatever was just taken. Empty input gives an empty list in both.
 */
#include "Tamberlyn/Editor/PKCS11Listing.hpp"

#include <algorithm>
#include <optional>

#include "Tamberlyn/OpenVPN/PKCS11ID.hpp"

namespace tamberlyn {

namespace {

const char* const whiteSpace = " \t\r\n\v\f";

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(whiteSpace);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(whiteSpace) - first + 1);
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

std::vector<std::shared_ptr<PKCS11ID>> parsePKCS11Listing(const std::vector<std::string>& lines) {
  std::vector<std::shared_ptr<PKCS11ID>> found;
  std::optional<std::string> pending;
  for (const auto& raw : lines) {
    const std::string line = trimmed(raw);
    // Cuts at the first colon, so that later ones stay in the value: "Serialized id: a:b" gives
    // "a:b".
    auto afterColon = [&] { return trimmed(line.substr(line.find(':') + 1)); };
    if (startsWith(line, "Serialized id:")) {
      pending = afterColon();
    } else if (startsWith(line, "Blob:")) {
      if (!pending) continue;
      if (auto entry = PKCS11ID::create(afterColon(), *pending)) found.push_back(std::move(entry));
      pending.reset();
    }
  }
  return found;
}

std::vector<std::string> splitPKCS11Providers(const std::string& text) {
  std::vector<std::string> providers;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    if (text[i] == '"') {
      // A quote without a partner falls through to the blank split and stays in the text, so "a b
      // gives "a and b.
      const size_t close = text.find('"', i + 1);
      if (close != std::string::npos) {
        providers.push_back(text.substr(i + 1, close - i - 1));
        i = close + 1;
        continue;
      }
    }
    const size_t end = std::min(text.find_first_of(" \t", i), text.size());
    providers.push_back(text.substr(i, end - i));
    i = end;
  }
  return providers;
}

}  // namespace tamberlyn

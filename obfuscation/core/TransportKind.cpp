/*
 * Maps transport kinds to names and back. rawValue holds the one name table; the exact lookup
 * searches it through allTransportKinds, and the lenient parser lowercases its input before using
 * that lookup.
 */
#include "obfuscation/core/TransportKind.hpp"

#include <cctype>

#include "obfuscation/core/VpnObfsError.hpp"

namespace obfuscation {

std::string rawValue(TransportKind kind) {
  switch (kind) {
    case TransportKind::obfs2: return "obfs2";
    case TransportKind::obfs3: return "obfs3";
    case TransportKind::obfs4: return "obfs4";
    case TransportKind::scrambleSuit: return "scramblesuit";
    case TransportKind::meekLite: return "meek_lite";
  }
  // Reached only by a value outside the enumerators.
  return {};
}

std::optional<TransportKind> transportKindFromRawValue(std::string_view name) {
  for (TransportKind kind : allTransportKinds) {
    if (rawValue(kind) == name) return kind;
  }
  return std::nullopt;
}

TransportKind transportKindParsing(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "meek-lite" || lower == "meeklite") return TransportKind::meekLite;
  if (auto kind = transportKindFromRawValue(lower)) return *kind;
  throw VpnObfsError::invalidArgument("unsupported transport '" + std::string(text) + "'");
}

}  // namespace obfuscation

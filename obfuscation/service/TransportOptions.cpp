// The text form of a transport: a name and key/value maps, as a host that keeps its transport
// settings as text holds them.
#include <algorithm>
#include <cctype>
#include <vector>

#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/service/VpnObfsSocksService.hpp"

namespace obfuscation {
namespace {

// Keeps a missing key apart from one with an empty value: only the first gives nullopt. parseBool
// depends on that difference.
std::optional<std::string> lookUp(const VpnObfsTransport::Options& map, const std::string& key) {
  const auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

// The name is parsed before the maps, so an unknown transport is reported ahead of a bad option.
// Both maps are normalized for every kind, so a duplicate secret is refused even where secrets are
// not used; only scrambleSuit reads them.
VpnObfsTransport::Case parsed(std::string_view transport, const VpnObfsTransport::Options& rawOptions,
                              const VpnObfsTransport::Options& rawSecrets) {
  const auto kind = transportKindParsing(transport);
  const auto options = VpnObfsTransport::parseOptions(rawOptions);
  const auto secrets = VpnObfsTransport::parseOptions(rawSecrets);
  switch (kind) {
    case TransportKind::obfs2:
      // With no allowed keys, any option at all is refused.
      VpnObfsTransport::validateOptionKeys(options, {}, kind);
      return VpnObfsTransport::Obfs2{};
    case TransportKind::obfs3:
      VpnObfsTransport::validateOptionKeys(options, {}, kind);
      return VpnObfsTransport::Obfs3{};
    case TransportKind::obfs4: {
      VpnObfsTransport::validateOptionKeys(options, {"cert", "node-id", "public-key", "iat-mode", "biased-dist"},
                                           kind);
      const auto iatMode = lookUp(options, "iat-mode");
      // iat-mode has no default and must be given, while a missing biased-dist counts as false.
      if (!iatMode) throw VpnObfsError::invalidArgument("obfs4 requires iat-mode");
      const bool biased = VpnObfsTransport::parseBool(lookUp(options, "biased-dist"));
      const auto cert = lookUp(options, "cert");
      const auto nodeID = lookUp(options, "node-id");
      const auto publicKey = lookUp(options, "public-key");
      VpnObfsTransport::Obfs4Credentials credentials;
      // Credentials come in one of two forms: cert alone, or node-id and public-key together. Even
      // one of the pair beside cert is refused, as is half a pair without it.
      if (cert) {
        if (nodeID || publicKey)
          throw VpnObfsError::invalidArgument("obfs4 cert cannot be combined with node-id or public-key");
        credentials.value = VpnObfsTransport::Obfs4Credentials::Cert{*cert};
      } else {
        if (!nodeID || !publicKey)
          throw VpnObfsError::invalidArgument("obfs4 requires either cert or both node-id and public-key");
        credentials.value = VpnObfsTransport::Obfs4Credentials::Explicit{*nodeID, *publicKey};
      }
      return VpnObfsTransport::Obfs4Configuration(std::move(credentials), vpnObfsIATModeParsing(*iatMode), biased);
    }
    case TransportKind::scrambleSuit: {
      VpnObfsTransport::validateOptionKeys(options, {"password"}, kind);
      VpnObfsTransport::validateOptionKeys(secrets, {"password", "scramblesuit-password", "VPNOBFS_SCRAMBLESUIT_PASSWORD"},
                                           kind);
      auto password = lookUp(options, "password");
      // The first value found wins: the option, then the secrets in this order. With both password
      // and scramblesuit-password among the secrets, password is used. An empty value counts as
      // found and ends the search.
      for (const char* key : {"password", "scramblesuit-password", "VPNOBFS_SCRAMBLESUIT_PASSWORD"})
        if (!password) password = lookUp(secrets, key);
      if (!password) throw VpnObfsError::missingSecret("scramblesuit password is required");
      return VpnObfsTransport::ScrambleSuitConfiguration(*password);
    }
    case TransportKind::meekLite: {
      VpnObfsTransport::validateOptionKeys(options, {"url", "front"}, kind);
      const auto url = lookUp(options, "url");
      if (!url) throw VpnObfsError::invalidArgument("meek_lite requires url");
      // front may be absent and is passed on as such. The factory gives a whole transport, so
      // value() takes the case out of it.
      return VpnObfsTransport::meekLite(*url, lookUp(options, "front")).value();
    }
  }
  // Reached for a kind that has no case above.
  throw VpnObfsError::invalidArgument("unsupported transport '" + std::string(transport) + "'");
}

}  // namespace

// Everything is checked while the value is being built, so bad input throws and no half-made
// object exists.
VpnObfsTransport::VpnObfsTransport(std::string_view transport, const Options& options, const Options& secrets)
    : value_(parsed(transport, options, secrets)) {}

VpnObfsTransport::Options VpnObfsTransport::parseOptions(const Options& options) {
  Options normalized;
  for (const auto& [key, value] : options) {
    // Removes one leading -- so that command-line and plain spellings meet: --cert becomes cert.
    std::string name = key.starts_with("--") ? key.substr(2) : key;
    // Distinct keys can become equal once stripped. With both --cert and cert given, the second is
    // refused instead of silently dropped.
    if (normalized.contains(name)) throw VpnObfsError::invalidArgument("duplicate option '" + name + "'");
    normalized.emplace(std::move(name), value);
  }
  return normalized;
}

// Compares keys exactly, so the map must have gone through parseOptions first; a key still
// carrying its -- would be refused.
void VpnObfsTransport::validateOptionKeys(const Options& options, const std::set<std::string>& allowed,
                                          VpnObfsTransportKind kind) {
  // The map is ordered, so the first refused key is the smallest.
  for (const auto& entry : options)
    if (!allowed.contains(entry.first))
      throw VpnObfsError::invalidArgument("option '" + entry.first + "' is not valid for " + rawValue(kind));
}

// No value means false, but an empty one means true, so a bare flag switches the option on. Case
// is ignored: ON becomes on and gives true. Other words throw instead of counting as false.
bool VpnObfsTransport::parseBool(const std::optional<std::string>& value) {
  if (!value) return false;
  if (value->empty()) return true;
  std::string lower = *value;
  // tolower is undefined for negative values, which a plain char may hold for non-ASCII bytes,
  // hence the cast.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
  throw VpnObfsError::invalidArgument("boolean flag value must be true or false");
}

}  // namespace obfuscation

// The five client transports and their raw names.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace obfuscation {

enum class TransportKind { obfs2, obfs3, obfs4, scrambleSuit, meekLite };

inline constexpr std::array<TransportKind, 5> allTransportKinds = {
    TransportKind::obfs2, TransportKind::obfs3, TransportKind::obfs4, TransportKind::scrambleSuit,
    TransportKind::meekLite};

std::string rawValue(TransportKind kind);
// Exact, case-sensitive raw name.
std::optional<TransportKind> transportKindFromRawValue(std::string_view name);
// Case-insensitive, with "meek-lite" and "meeklite" as spellings of meek_lite; throws
// VpnObfsError::invalidArgument.
TransportKind transportKindParsing(std::string_view text);

}  // namespace obfuscation

#pragma once

// A small DNS client on the user-space stack's UDP sockets: the stack has none of its own.
// Servers are tried in order with retries; an answer counts only when its id, question and
// source match the query.

#include "helper-networking/Addresses/KRIPAddress.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kr::virtualdns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;

// The query for one name and type, or nothing for a name DNS cannot carry.
std::optional<std::vector<std::uint8_t>> buildQuery(std::uint16_t id, const std::string& name, std::uint16_t type);

// The addresses of the asked type in a response, in order. Nothing for a response that is
// malformed, does not answer this query, or reports an error; serverFailed then tells the
// last case (the query's own answer, with an error other than NXDOMAIN).
std::optional<std::vector<KRIPAddress>> parseAnswer(const std::uint8_t* data, std::size_t length, std::uint16_t id,
                                                    const std::string& name, std::uint16_t type,
                                                    bool* serverFailed = nullptr);

// Family 4, 6 or 0 (A first, AAAA only when A finds nothing). A numeric address resolves to
// itself. Nothing when no server answers with an address.
std::optional<std::vector<KRIPAddress>> lookup(const std::string& name, std::int64_t ipVersion,
                                               const std::vector<KRIPAddress>& servers);

} // namespace kr::virtualdns

// Resource record classes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tamberlyn::helper::dns {

enum class DNSRecordClass : std::uint16_t { IN = 1, CS = 2, CH = 3, HS = 4, NONE = 254, ANY = 255 };

std::optional<DNSRecordClass> dnsRecordClassFromRawValue(std::uint16_t rawValue);
constexpr std::uint16_t rawValue(DNSRecordClass dnsClass) { return static_cast<std::uint16_t>(dnsClass); }
std::string caseName(DNSRecordClass dnsClass);

}  // namespace tamberlyn::helper::dns

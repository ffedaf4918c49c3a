#include "com_corvantis_TamberlynHelper/DNS/DNSRecordClass.hpp"

namespace tamberlyn::helper::dns {

std::optional<DNSRecordClass> dnsRecordClassFromRawValue(std::uint16_t rawValue) {
  switch (rawValue) {
    case 1: case 2: case 3: case 4: case 254: case 255:
      return static_cast<DNSRecordClass>(rawValue);
    default:
      return std::nullopt;
  }
}

std::string caseName(DNSRecordClass dnsClass) {
  switch (dnsClass) {
    case DNSRecordClass::IN: return "IN";
    case DNSRecordClass::CS: return "CS";
    case DNSRecordClass::CH: return "CH";
    case DNSRecordClass::HS: return "HS";
    case DNSRecordClass::NONE: return "NONE";
    case DNSRecordClass::ANY: return "ANY";
  }
  return "CLASS" + std::to_string(rawValue(dnsClass));
}

}  // namespace tamberlyn::helper::dns

#include "com_corvantis_TamberlynHelper/DNS/DNSQuestion.hpp"

#include "com_corvantis_TamberlynHelper/DNS/DNSDomainName.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSError.hpp"

namespace tamberlyn::helper::dns {

DNSQuestion::DNSQuestion(DNSMessageBuffer& buffer) {
  auto name = readDomainName(buffer, 0);
  if (!name) throw DNSError::formatErrorQuestion("Invalid Domain Name");
  auto rawType = buffer.readUInt16();
  auto rawClass = rawType ? buffer.readUInt16() : std::nullopt;
  if (!rawType || !rawClass) throw DNSError::formatErrorQuestion("Invalid Header");
  auto type = dnsRecordTypeFromRawValue(*rawType);
  if (!type) throw DNSError::formatErrorQuestion("Unknown DNS Type " + std::to_string(*rawType));
  auto dnsClassValue = dnsRecordClassFromRawValue(*rawClass);
  if (!dnsClassValue) throw DNSError::formatErrorQuestion("Unknown DNS Class " + std::to_string(*rawClass));
  domainName = std::move(*name);
  dnsType = *type;
  dnsClass = *dnsClassValue;
}

std::string DNSQuestion::description() const {
  return "DNS Question (Name: " + domainName + ", Type: " + caseName(dnsType) + ", Class: " +
         caseName(dnsClass) + ")";
}

}  // namespace tamberlyn::helper::dns

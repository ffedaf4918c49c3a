// One entry of a message's question section.
#pragma once

#include <string>

#include "com_corvantis_TamberlynHelper/DNS/DNSMessageBuffer.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSRecordClass.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSRecordType.hpp"

namespace tamberlyn::helper::dns {

struct DNSQuestion {
  std::string domainName;
  DNSRecordType dnsType = DNSRecordType::A;
  DNSRecordClass dnsClass = DNSRecordClass::IN;

  DNSQuestion() = default;
  // Throws DNSError formatErrorQuestion. A question must name a known type and class.
  explicit DNSQuestion(DNSMessageBuffer& buffer);

  std::string description() const;
};

}  // namespace tamberlyn::helper::dns

// One resource record as read from the wire. Shared by the record object made from it and never
// changed after reading.
#pragma once

#include <cstdint>
#include <string>

#include "com_corvantis_TamberlynHelper/DNS/DNSMessageBuffer.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSRecordType.hpp"

namespace tamberlyn::helper::dns {

class DNSRawRecord {
 public:
  DNSRawRecord(std::string name, DNSRecordType type, std::uint16_t rawClass, std::uint32_t ttl, Data rdata);
  // Throws DNSError formatErrorRawRecord. A type this system has no name for is kept as it is,
  // its data opaque, so that a response carrying a private-use type still gets through.
  explicit DNSRawRecord(DNSMessageBuffer& buffer);

  const std::string& name() const { return name_; }
  DNSRecordType type() const { return type_; }
  // As read; whether it is a class at all is for the record classes to decide.
  std::uint16_t rawClass() const { return rawClass_; }
  std::uint32_t ttl() const { return ttl_; }
  const Data& rdata() const { return rdata_; }

  std::string description() const;

  // Reads past one record with the checks and errors of the constructor, keeping nothing but
  // what makeDNSRecord's checks need.
  struct Skipped {
    bool rootName;
    DNSRecordType type;
    std::uint16_t rawClass;
  };
  static Skipped skip(DNSMessageBuffer& buffer);

 private:
  std::string name_;
  DNSRecordType type_;
  std::uint16_t rawClass_;
  std::uint32_t ttl_;
  Data rdata_;
};

}  // namespace tamberlyn::helper::dns

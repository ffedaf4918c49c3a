#include "com_corvantis_TamberlynHelper/DNS/DNSRawRecord.hpp"

#include "com_corvantis_TamberlynHelper/DNS/DNSDomainName.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSError.hpp"

namespace tamberlyn::helper::dns {

DNSRawRecord::DNSRawRecord(std::string name, DNSRecordType type, std::uint16_t rawClass, std::uint32_t ttl,
                           Data rdata)
    : name_(std::move(name)), type_(type), rawClass_(rawClass), ttl_(ttl), rdata_(std::move(rdata)) {}

DNSRawRecord::DNSRawRecord(DNSMessageBuffer& buffer) {
  auto name = readDomainName(buffer, 0);
  if (!name) throw DNSError::formatErrorRawRecord("Invalid Domain Name");
  auto type = buffer.readUInt16();
  if (!type) throw DNSError::formatErrorRawRecord("Invalid Type");
  auto rawClass = buffer.readUInt16();
  if (!rawClass) throw DNSError::formatErrorRawRecord("Invalid Class");
  auto ttl = buffer.readUInt32();
  if (!ttl) throw DNSError::formatErrorRawRecord("Invalid TTL");
  auto length = buffer.readUInt16();
  if (!length) throw DNSError::formatErrorRawRecord("Invalid Data Length");
  auto rdata = buffer.readBytes(*length);
  if (!rdata) {
    buffer.moveReaderIndex(buffer.writerIndex());
    throw DNSError::formatErrorRawRecord("Data does not match length");
  }
  name_ = std::move(*name);
  type_ = static_cast<DNSRecordType>(*type);
  rawClass_ = *rawClass;
  ttl_ = *ttl;
  rdata_ = std::move(*rdata);
}

std::string DNSRawRecord::description() const { return "DNS Raw Record (Type: " + caseName(type_) + ")"; }

}  // namespace tamberlyn::helper::dns

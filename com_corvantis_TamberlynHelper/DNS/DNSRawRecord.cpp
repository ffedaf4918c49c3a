#include "com_corvantis_TamberlynHelper/DNS/DNSRawRecord.hpp"

#include "com_corvantis_TamberlynHelper/DNS/DNSDomainName.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSError.hpp"

namespace tamberlyn::helper::dns {

DNSRawRecord::DNSRawRecord(std::string name, DNSRecordType type, std::uint16_t rawClass, std::uint32_t ttl,
                           Data rdata)
    : name_(std::move(name)), type_(type), rawClass_(rawClass), ttl_(ttl), rdata_(std::move(rdata)) {}

namespace {

struct Fields {
  std::string name;
  std::uint16_t type;
  std::uint16_t rawClass;
  std::uint32_t ttl;
  std::uint16_t length;
};

// Everything up to the data, which is left at the read index.
Fields readFields(DNSMessageBuffer& buffer) {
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
  if (buffer.readableBytes() < *length) {
    buffer.moveReaderIndex(buffer.writerIndex());
    throw DNSError::formatErrorRawRecord("Data does not match length");
  }
  return {std::move(*name), *type, *rawClass, *ttl, *length};
}

}  // namespace

DNSRawRecord::DNSRawRecord(DNSMessageBuffer& buffer) {
  Fields fields = readFields(buffer);
  name_ = std::move(fields.name);
  type_ = static_cast<DNSRecordType>(fields.type);
  rawClass_ = fields.rawClass;
  ttl_ = fields.ttl;
  rdata_ = *buffer.readBytes(fields.length);
}

DNSRawRecord::Skipped DNSRawRecord::skip(DNSMessageBuffer& buffer) {
  Fields fields = readFields(buffer);
  buffer.moveReaderIndex(buffer.readerIndex() + fields.length);
  return {fields.name.empty(), static_cast<DNSRecordType>(fields.type), fields.rawClass};
}

std::string DNSRawRecord::description() const { return "DNS Raw Record (Type: " + caseName(type_) + ")"; }

}  // namespace tamberlyn::helper::dns

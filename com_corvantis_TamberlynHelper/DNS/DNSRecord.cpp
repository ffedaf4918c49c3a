#include "com_corvantis_TamberlynHelper/DNS/DNSRecord.hpp"

#include "CorvantisCore/IP/IPAddress.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSError.hpp"

namespace tamberlyn::helper::dns {

namespace {

std::string addressText(const Data& rdata, corvantis::IPAddress::Family family) {
  auto address = corvantis::IPAddress::fromBytes(rdata, family);
  return address ? address->description() : "nil";
}

DNSRecordClass checkedClass(const DNSRawRecord& raw) {
  auto dnsClass = dnsRecordClassFromRawValue(raw.rawClass());
  if (!dnsClass) throw DNSError::formatErrorRecord("Unknown Class");
  return *dnsClass;
}

}  // namespace

DNSRecord::DNSRecord(std::shared_ptr<const DNSRawRecord> dnsRawRecord) : dnsRawRecord_(std::move(dnsRawRecord)) {}

std::string DNSRecord::description() const {
  return "DNS Record (Name: " + dnsRawRecord_->name() + ", Type: " + caseName(dnsRawRecord_->type()) + ")";
}

DNSResourceRecord::DNSResourceRecord(std::shared_ptr<const DNSRawRecord> dnsRawRecord)
    : DNSRecord(std::move(dnsRawRecord)), dnsClass_(checkedClass(*this->dnsRawRecord())) {}

std::string DNSResourceRecord::description() const {
  const auto& raw = *dnsRawRecord();
  return "DNS Record (Name: " + raw.name() + ", Type: " + caseName(raw.type()) + ", Class: " +
         caseName(dnsClass()) + ", TTL: " + std::to_string(raw.ttl()) + ")";
}

DNSResourceRecordTyped::DNSResourceRecordTyped(std::shared_ptr<const DNSRawRecord> dnsRawRecord)
    : DNSResourceRecordTyped(std::move(dnsRawRecord), DNSRecordType::ANY) {}

DNSResourceRecordTyped::DNSResourceRecordTyped(std::shared_ptr<const DNSRawRecord> dnsRawRecord,
                                               DNSRecordType expected)
    : DNSResourceRecord(std::move(dnsRawRecord)) {
  if (this->dnsRawRecord()->type() != expected) {
    throw DNSError::formatErrorRecord("Not a valid " + caseName(expected) + " DNS Record");
  }
}

DNSRecordA::DNSRecordA(std::shared_ptr<const DNSRawRecord> dnsRawRecord)
    : DNSResourceRecordTyped(std::move(dnsRawRecord), DNSRecordType::A) {}

std::string DNSRecordA::description() const {
  return "DNS Record (Type: " + caseName(dnsRawRecord()->type()) +
         ", IP Address: " + addressText(dnsRawRecord()->rdata(), corvantis::IPAddress::Family::IPv4) + ")";
}

DNSRecordAAAA::DNSRecordAAAA(std::shared_ptr<const DNSRawRecord> dnsRawRecord)
    : DNSResourceRecordTyped(std::move(dnsRawRecord), DNSRecordType::AAAA) {}

std::string DNSRecordAAAA::description() const {
  return "DNS Record (Type: " + caseName(dnsRawRecord()->type()) +
         ", IP Address: " + addressText(dnsRawRecord()->rdata(), corvantis::IPAddress::Family::IPv6) + ")";
}

DNSRecordOPT::DNSRecordOPT(std::shared_ptr<const DNSRawRecord> dnsRawRecord) : DNSRecord(std::move(dnsRawRecord)) {
  if (this->dnsRawRecord()->type() != DNSRecordType::OPT || !this->dnsRawRecord()->name().empty()) {
    throw DNSError::formatErrorRecord("Not a valid OPT DNS Record");
  }
}

std::string DNSRecordOPT::description() const {
  return "DNS Record (Type: " + caseName(dnsRawRecord()->type()) + ")";
}

std::shared_ptr<DNSRecord> makeDNSRecord(std::shared_ptr<const DNSRawRecord> dnsRawRecord) {
  switch (dnsRawRecord->type()) {
    case DNSRecordType::OPT:
      return std::make_shared<DNSRecordOPT>(std::move(dnsRawRecord));
    case DNSRecordType::AAAA:
      return std::make_shared<DNSRecordAAAA>(std::move(dnsRawRecord));
    case DNSRecordType::A:
      return std::make_shared<DNSRecordA>(std::move(dnsRawRecord));
    default:
      return std::make_shared<DNSResourceRecord>(std::move(dnsRawRecord));
  }
}

void checkDNSRecord(const DNSRawRecord::Skipped& record) {
  if (record.type == DNSRecordType::OPT) {
    if (!record.rootName) throw DNSError::formatErrorRecord("Not a valid OPT DNS Record");
    return;
  }
  if (!dnsRecordClassFromRawValue(record.rawClass)) throw DNSError::formatErrorRecord("Unknown Class");
}

}  // namespace tamberlyn::helper::dns

// Record objects made from raw records. Each wraps, and shares, the raw record it was made from.
//
//   DNSRecord                     any record
//   ├── DNSResourceRecord         its class is a DNSRecordClass
//   │   └── DNSResourceRecordTyped  of one fixed type (ANY here)
//   │       ├── DNSRecordA
//   │       └── DNSRecordAAAA
//   └── DNSRecordOPT              the EDNS pseudo-record; class and TTL not interpreted
#pragma once

#include <memory>
#include <string>

#include "com_corvantis_TamberlynHelper/DNS/DNSRawRecord.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSRecordClass.hpp"

namespace tamberlyn::helper::dns {

class DNSRecord {
 public:
  explicit DNSRecord(std::shared_ptr<const DNSRawRecord> dnsRawRecord);
  virtual ~DNSRecord() = default;

  const std::shared_ptr<const DNSRawRecord>& dnsRawRecord() const { return dnsRawRecord_; }
  virtual std::string description() const;

 private:
  std::shared_ptr<const DNSRawRecord> dnsRawRecord_;
};

class DNSResourceRecord : public DNSRecord {
 public:
  // Throws DNSError formatErrorRecord "Unknown Class".
  explicit DNSResourceRecord(std::shared_ptr<const DNSRawRecord> dnsRawRecord);

  virtual DNSRecordClass dnsClass() const { return dnsClass_; }
  std::string description() const override;

 private:
  DNSRecordClass dnsClass_;
};

class DNSResourceRecordTyped : public DNSResourceRecord {
 public:
  // Throws DNSError formatErrorRecord: "Unknown Class", then "Not a valid ANY DNS Record".
  explicit DNSResourceRecordTyped(std::shared_ptr<const DNSRawRecord> dnsRawRecord);

  virtual DNSRecordType recordType() const { return DNSRecordType::ANY; }

 protected:
  // For the subclasses: the raw type must be `expected`.
  DNSResourceRecordTyped(std::shared_ptr<const DNSRawRecord> dnsRawRecord, DNSRecordType expected);
};

class DNSRecordA : public DNSResourceRecordTyped {
 public:
  explicit DNSRecordA(std::shared_ptr<const DNSRawRecord> dnsRawRecord);
  DNSRecordType recordType() const override { return DNSRecordType::A; }
  // The data length is not checked; short data prints as "nil".
  std::string description() const override;
};

class DNSRecordAAAA : public DNSResourceRecordTyped {
 public:
  explicit DNSRecordAAAA(std::shared_ptr<const DNSRawRecord> dnsRawRecord);
  DNSRecordType recordType() const override { return DNSRecordType::AAAA; }
  std::string description() const override;
};

class DNSRecordOPT : public DNSRecord {
 public:
  // Throws DNSError formatErrorRecord "Not a valid OPT DNS Record" unless the type is OPT and the
  // name is the root.
  explicit DNSRecordOPT(std::shared_ptr<const DNSRawRecord> dnsRawRecord);
  std::string description() const override;
};

// The record object of the right class for the raw record's type. Types without a class of their
// own, known or not, become DNSResourceRecord. Throws DNSError formatErrorRecord.
std::shared_ptr<DNSRecord> makeDNSRecord(std::shared_ptr<const DNSRawRecord> dnsRawRecord);
// Throws what makeDNSRecord throws for such a record, making no object.
void checkDNSRecord(const DNSRawRecord::Skipped& record);

}  // namespace tamberlyn::helper::dns

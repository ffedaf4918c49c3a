#include "com_corvantis_TamberlynHelper/DNS/DNSRecordType.hpp"

namespace tamberlyn::helper::dns {

namespace {

const char* knownName(DNSRecordType type) {
  switch (type) {
    case DNSRecordType::A: return "A";
    case DNSRecordType::NS: return "NS";
    case DNSRecordType::MD: return "MD";
    case DNSRecordType::MF: return "MF";
    case DNSRecordType::CNAME: return "CNAME";
    case DNSRecordType::SOA: return "SOA";
    case DNSRecordType::MB: return "MB";
    case DNSRecordType::MG: return "MG";
    case DNSRecordType::MR: return "MR";
    case DNSRecordType::NULL_: return "NULL";
    case DNSRecordType::WKS: return "WKS";
    case DNSRecordType::PTR: return "PTR";
    case DNSRecordType::HINFO: return "HINFO";
    case DNSRecordType::MINFO: return "MINFO";
    case DNSRecordType::MX: return "MX";
    case DNSRecordType::TXT: return "TXT";
    case DNSRecordType::RP: return "RP";
    case DNSRecordType::AFSDB: return "AFSDB";
    case DNSRecordType::X25: return "X25";
    case DNSRecordType::ISDN: return "ISDN";
    case DNSRecordType::RT: return "RT";
    case DNSRecordType::NSAP: return "NSAP";
    case DNSRecordType::NSAP_PTR: return "NSAP_PTR";
    case DNSRecordType::SIG: return "SIG";
    case DNSRecordType::KEY: return "KEY";
    case DNSRecordType::PX: return "PX";
    case DNSRecordType::GPOS: return "GPOS";
    case DNSRecordType::AAAA: return "AAAA";
    case DNSRecordType::LOC: return "LOC";
    case DNSRecordType::NXT: return "NXT";
    case DNSRecordType::EID: return "EID";
    case DNSRecordType::NIMLOC: return "NIMLOC";
    case DNSRecordType::SRV: return "SRV";
    case DNSRecordType::ATMA: return "ATMA";
    case DNSRecordType::NAPTR: return "NAPTR";
    case DNSRecordType::KX: return "KX";
    case DNSRecordType::CERT: return "CERT";
    case DNSRecordType::A6: return "A6";
    case DNSRecordType::DNAME: return "DNAME";
    case DNSRecordType::SINK: return "SINK";
    case DNSRecordType::OPT: return "OPT";
    case DNSRecordType::APL: return "APL";
    case DNSRecordType::DS: return "DS";
    case DNSRecordType::SSHFP: return "SSHFP";
    case DNSRecordType::IPSECKEY: return "IPSECKEY";
    case DNSRecordType::RRSIG: return "RRSIG";
    case DNSRecordType::NSEC: return "NSEC";
    case DNSRecordType::DNSKEY: return "DNSKEY";
    case DNSRecordType::DHCID: return "DHCID";
    case DNSRecordType::NSEC3: return "NSEC3";
    case DNSRecordType::NSEC3PARAM: return "NSEC3PARAM";
    case DNSRecordType::TLSA: return "TLSA";
    case DNSRecordType::SMIMEA: return "SMIMEA";
    case DNSRecordType::HIP: return "HIP";
    case DNSRecordType::NINFO: return "NINFO";
    case DNSRecordType::RKEY: return "RKEY";
    case DNSRecordType::TALINK: return "TALINK";
    case DNSRecordType::CDS: return "CDS";
    case DNSRecordType::CDNSKEY: return "CDNSKEY";
    case DNSRecordType::OPENPGPKEY: return "OPENPGPKEY";
    case DNSRecordType::CSYNC: return "CSYNC";
    case DNSRecordType::ZONEMD: return "ZONEMD";
    case DNSRecordType::SVCB: return "SVCB";
    case DNSRecordType::HTTPS: return "HTTPS";
    case DNSRecordType::SPF: return "SPF";
    case DNSRecordType::UINFO: return "UINFO";
    case DNSRecordType::UID: return "UID";
    case DNSRecordType::GID: return "GID";
    case DNSRecordType::UNSPEC: return "UNSPEC";
    case DNSRecordType::NID: return "NID";
    case DNSRecordType::L32: return "L32";
    case DNSRecordType::L64: return "L64";
    case DNSRecordType::LP: return "LP";
    case DNSRecordType::EUI48: return "EUI48";
    case DNSRecordType::EUI64: return "EUI64";
    case DNSRecordType::TKEY: return "TKEY";
    case DNSRecordType::TSIG: return "TSIG";
    case DNSRecordType::IXFR: return "IXFR";
    case DNSRecordType::AXFR: return "AXFR";
    case DNSRecordType::MAILB: return "MAILB";
    case DNSRecordType::MAILA: return "MAILA";
    case DNSRecordType::ANY: return "ANY";
    case DNSRecordType::URI: return "URI";
    case DNSRecordType::CAA: return "CAA";
    case DNSRecordType::AVC: return "AVC";
    case DNSRecordType::DOA: return "DOA";
    case DNSRecordType::AMTRELAY: return "AMTRELAY";
    case DNSRecordType::TA: return "TA";
    case DNSRecordType::DLV: return "DLV";
  }
  return nullptr;
}

}  // namespace

bool isKnownDNSRecordType(std::uint16_t rawValue) {
  return knownName(static_cast<DNSRecordType>(rawValue)) != nullptr;
}

std::optional<DNSRecordType> dnsRecordTypeFromRawValue(std::uint16_t rawValue) {
  if (!isKnownDNSRecordType(rawValue)) return std::nullopt;
  return static_cast<DNSRecordType>(rawValue);
}

std::string caseName(DNSRecordType type) {
  if (const char* name = knownName(type)) return name;
  return "TYPE" + std::to_string(rawValue(type));
}

}  // namespace tamberlyn::helper::dns

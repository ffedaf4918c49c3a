// A DNS request as read: its header, its questions and its additional records.
//
//   DNSMessageBuffer buffer(datagram);
//   DNSHeader header(buffer);               // always first
//   DNSRequest request(header, buffer);     // then the rest, from the same buffer
//
// Bytes after the last announced record stay unread; the engine forwards the buffer whole.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "com_corvantis_TamberlynHelper/DNS/DNSHeader.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSQuestion.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSRecord.hpp"

namespace tamberlyn::helper::dns {

struct DNSRequest {
  DNSHeader header;
  std::vector<DNSQuestion> questions;
  // The additional section only. Answer and authority counts are not used: records of a request
  // are read as if they followed the questions directly.
  std::vector<std::shared_ptr<DNSRecord>> records;

  // The buffer's read index just after the header. Throws DNSError: wrongType "Not a DNS
  // Request" when QR is set, formatErrorHeader "No questions in DNS Request", or whatever a
  // question or record read throws. Without `keepRecords` the records are checked alike and
  // `records` stays empty: only a description shows them.
  DNSRequest(const DNSHeader& header, DNSMessageBuffer& buffer, bool keepRecords = true);

  std::string description() const;
};

// "[a, b]" of the elements' descriptions.
template <typename T, typename Describe>
std::string describeList(const std::vector<T>& items, Describe describe) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += describe(items[i]);
  }
  return out + "]";
}

// Reads `count` records, each a raw record turned into its record object; with `keep` false
// reads past them with the same checks and returns none.
std::vector<std::shared_ptr<DNSRecord>> readDNSRecords(DNSMessageBuffer& buffer, std::uint16_t count, bool keep = true);
std::string describeRecords(const std::vector<std::shared_ptr<DNSRecord>>& records);
std::string describeQuestions(const std::vector<DNSQuestion>& questions);

}  // namespace tamberlyn::helper::dns

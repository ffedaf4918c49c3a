#include "com_corvantis_TamberlynHelper/DNS/DNSRequest.hpp"

#include "com_corvantis_TamberlynHelper/DNS/DNSError.hpp"

namespace tamberlyn::helper::dns {

std::vector<std::shared_ptr<DNSRecord>> readDNSRecords(DNSMessageBuffer& buffer, std::uint16_t count, bool keep) {
  std::vector<std::shared_ptr<DNSRecord>> records;
  if (!keep) {
    for (std::uint16_t i = 0; i < count; ++i) checkDNSRecord(DNSRawRecord::skip(buffer));
    return records;
  }
  records.reserve(std::min<std::size_t>(count, buffer.readableBytes() / 11 + 1));
  for (std::uint16_t i = 0; i < count; ++i) {
    records.push_back(makeDNSRecord(std::make_shared<const DNSRawRecord>(buffer)));
  }
  return records;
}

std::string describeRecords(const std::vector<std::shared_ptr<DNSRecord>>& records) {
  return describeList(records, [](const std::shared_ptr<DNSRecord>& record) { return record->description(); });
}

std::string describeQuestions(const std::vector<DNSQuestion>& questions) {
  return describeList(questions, [](const DNSQuestion& question) { return question.description(); });
}

DNSRequest::DNSRequest(const DNSHeader& header, DNSMessageBuffer& buffer, bool keepRecords) : header(header) {
  if (header.isResponse()) throw DNSError::wrongType("Not a DNS Request");
  if (header.questionCount == 0) throw DNSError::formatErrorHeader("No questions in DNS Request");
  for (std::uint16_t i = 0; i < header.questionCount; ++i) questions.emplace_back(buffer);
  records = readDNSRecords(buffer, header.additionalRecordCount, keepRecords);
}

std::string DNSRequest::description() const {
  return "DNS Request (ID: " + std::to_string(header.id) + ", Questions: " + describeQuestions(questions) +
         ", Records: " + describeRecords(records) + ")";
}

}  // namespace tamberlyn::helper::dns

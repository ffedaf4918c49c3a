#include "com_corvantis_TamberlynHelper/DNS/DNSResponse.hpp"

#include "com_corvantis_TamberlynHelper/DNS/DNSError.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSRequest.hpp"

namespace tamberlyn::helper::dns {

DNSResponse::DNSResponse(const DNSHeader& header, DNSMessageBuffer& buffer, std::optional<std::uint16_t> expectedId,
                         bool keepRecords)
    : header(header) {
  if (!header.isResponse()) throw DNSError::wrongType("Not a DNS Response");
  if (expectedId && *expectedId != header.id) throw DNSError::wrongId("ID does not match expected ID");
  for (std::uint16_t i = 0; i < header.questionCount; ++i) questions.emplace_back(buffer);
  answerRecords = readDNSRecords(buffer, header.answerRecordCount, keepRecords);
  authorityRecords = readDNSRecords(buffer, header.authorityRecordCount, keepRecords);
  additionalRecords = readDNSRecords(buffer, header.additionalRecordCount, keepRecords);
}

std::string DNSResponse::description() const {
  return "DNS Response (ID: " + std::to_string(header.id) + ", Questions: " + describeQuestions(questions) +
         ", Answer Records: " + describeRecords(answerRecords) +
         ", Authority Records: " + describeRecords(authorityRecords) +
         ", Additional Records: " + describeRecords(additionalRecords) + ")";
}

}  // namespace tamberlyn::helper::dns

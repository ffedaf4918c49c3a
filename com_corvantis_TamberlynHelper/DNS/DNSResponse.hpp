// A DNS response as read: header, questions and the three record sections.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "com_corvantis_TamberlynHelper/DNS/DNSHeader.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSQuestion.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSRecord.hpp"

namespace tamberlyn::helper::dns {

struct DNSResponse {
  DNSHeader header;
  std::vector<DNSQuestion> questions;
  std::vector<std::shared_ptr<DNSRecord>> answerRecords;
  std::vector<std::shared_ptr<DNSRecord>> authorityRecords;
  std::vector<std::shared_ptr<DNSRecord>> additionalRecords;

  // The buffer's read index just after the header. Throws DNSError: wrongType "Not a DNS
  // Response" when QR is clear, then wrongId "ID does not match expected ID" when an expected id
  // is given and differs, or whatever a question or record read throws. Zero questions are fine.
  // Without `keepRecords` the records are checked alike and the record lists stay empty.
  DNSResponse(const DNSHeader& header, DNSMessageBuffer& buffer, std::optional<std::uint16_t> expectedId,
              bool keepRecords = true);

  std::string description() const;
};

}  // namespace tamberlyn::helper::dns

#include "com_corvantis_TamberlynHelper/DNS/DNSHeader.hpp"

#include "com_corvantis_TamberlynHelper/DNS/DNSError.hpp"

namespace tamberlyn::helper::dns {

DNSHeader::DNSHeader(DNSMessageBuffer& buffer) {
  for (std::uint16_t* field : {&id, &flags, &questionCount, &answerRecordCount, &authorityRecordCount,
                               &additionalRecordCount}) {
    auto value = buffer.readUInt16();
    if (!value) throw DNSError::formatErrorHeader("Invalid DNS Header");
    *field = *value;
  }
}

void DNSHeader::write(DNSMessageBuffer& buffer) const {
  for (std::uint16_t field : {id, flags, questionCount, answerRecordCount, authorityRecordCount,
                              additionalRecordCount}) {
    buffer.writeUInt16(field);
  }
}

std::string DNSHeader::description() const {
  return "DNSHeader(id: " + std::to_string(id) + ", flags: " + std::to_string(flags) +
         ", questionCount: " + std::to_string(questionCount) +
         ", answerRecordCount: " + std::to_string(answerRecordCount) +
         ", authorityRecordCount: " + std::to_string(authorityRecordCount) +
         ", additionalRecordCount: " + std::to_string(additionalRecordCount) + ")";
}

}  // namespace tamberlyn::helper::dns

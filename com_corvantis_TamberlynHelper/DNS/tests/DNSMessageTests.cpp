#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "com_corvantis_TamberlynHelper/DNS/DNSError.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSRequest.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSResponse.hpp"
#include "com_corvantis_TamberlynHelper/DNS/tests/DNSTestSupport.hpp"

namespace tamberlyn::helper::dns {
namespace {

using testing::Wire;
using Case = DNSError::Case;

// Runs `read`; the DNSError it throws, or nothing.
std::optional<DNSError> errorOf(const std::function<void()>& read) {
  try {
    read();
  } catch (const DNSError& error) {
    return error;
  }
  return std::nullopt;
}

void expectError(const std::function<void()>& read, Case expectedCase, const std::string& message,
                 const std::string& title = "") {
  auto error = errorOf(read);
  ASSERT_TRUE(error.has_value()) << title << ": no error, expected \"" << message << "\"";
  EXPECT_EQ(error->errorCase(), expectedCase) << title;
  EXPECT_EQ(error->message(), message) << title;
}

TEST(DNSRecordTypes, CoverExactlyTheRegistryNamesThisSystemKnows) {
  int known = 0;
  for (std::uint32_t value = 0; value <= 0xFFFF; ++value) {
    bool inRanges = (value >= 1 && value <= 53) || (value >= 55 && value <= 65) || (value >= 99 && value <= 109) ||
                    (value >= 249 && value <= 260) || value == 32768 || value == 32769;
    bool isKnown = isKnownDNSRecordType(static_cast<std::uint16_t>(value));
    EXPECT_EQ(isKnown, inRanges) << value;
    known += isKnown;
  }
  EXPECT_EQ(known, 89);
  struct { std::uint16_t value; const char* name; } names[] = {
      {1, "A"}, {10, "NULL"}, {23, "NSAP_PTR"}, {28, "AAAA"}, {41, "OPT"}, {65, "HTTPS"}, {99, "SPF"},
      {255, "ANY"}, {260, "AMTRELAY"}, {32768, "TA"}, {32769, "DLV"}, {54, "TYPE54"}, {65280, "TYPE65280"}};
  for (const auto& n : names) EXPECT_EQ(caseName(static_cast<DNSRecordType>(n.value)), n.name);
  EXPECT_EQ(dnsRecordTypeFromRawValue(54), std::nullopt);
  EXPECT_EQ(dnsRecordClassFromRawValue(5), std::nullopt);
  EXPECT_EQ(dnsRecordClassFromRawValue(254), DNSRecordClass::NONE);
}

TEST(DNSHeaderTests, ReadsTwelveBytesAndRefusesEleven) {
  auto full = Wire().header(0x1234, 0x0100, 1, 2, 3, 4).buffer();
  DNSHeader header(full);
  EXPECT_EQ(header.id, 0x1234);
  EXPECT_EQ(header.flags, 0x0100);
  EXPECT_EQ(header.questionCount, 1);
  EXPECT_EQ(header.answerRecordCount, 2);
  EXPECT_EQ(header.authorityRecordCount, 3);
  EXPECT_EQ(header.additionalRecordCount, 4);
  EXPECT_EQ(full.readerIndex(), 12u);

  auto zeros = DNSMessageBuffer(Data(12, 0));
  EXPECT_EQ(DNSHeader(zeros), DNSHeader());

  auto shortBuffer = DNSMessageBuffer(Data(11, 0));
  expectError([&] { DNSHeader{shortBuffer}; }, Case::formatErrorHeader, "Invalid DNS Header");
  EXPECT_EQ(shortBuffer.readerIndex(), 10u);  // after the five fields that were there
}

TEST(DNSHeaderTests, WritesBigEndianAndReadsBack) {
  DNSHeader header;
  header.id = 0xBEEF;
  header.flags = 0x8181;
  header.questionCount = 1;
  header.answerRecordCount = 0x0203;
  header.authorityRecordCount = 0;
  header.additionalRecordCount = 0xFFFF;
  DNSMessageBuffer out;
  out.writeBytes(Data{0xAA});  // writing appends at the write index
  header.write(out);
  EXPECT_EQ(out.allBytes(), (Data{0xAA, 0xBE, 0xEF, 0x81, 0x81, 0x00, 0x01, 0x02, 0x03, 0x00, 0x00, 0xFF, 0xFF}));
  out.moveReaderIndex(1);
  EXPECT_EQ(DNSHeader(out), header);
  EXPECT_EQ(header.description(),
            "DNSHeader(id: 48879, flags: 33153, questionCount: 1, answerRecordCount: 515, "
            "authorityRecordCount: 0, additionalRecordCount: 65535)");
}

TEST(DNSQuestionTests, ReadsAfterACompressedNameAndDescribesItself) {
  Wire wire;
  wire.name("example.com").label("host").pointer(0).u16(28).u16(1).u8(0x77);
  auto buffer = wire.buffer();
  buffer.moveReaderIndex(13);
  DNSQuestion question(buffer);
  EXPECT_EQ(question.domainName, "host.example.com");
  EXPECT_EQ(question.dnsType, DNSRecordType::AAAA);
  EXPECT_EQ(question.dnsClass, DNSRecordClass::IN);
  EXPECT_EQ(buffer.readableBytes(), 1u);
  EXPECT_EQ(question.description(), "DNS Question (Name: host.example.com, Type: AAAA, Class: IN)");
}

TEST(DNSQuestionTests, ErrorTexts) {
  struct { const char* title; Wire wire; const char* message; } cases[] = {
      {"bad name", Wire().raw({4, 'a'}), "Invalid Domain Name"},
      {"no type", Wire().name("a"), "Invalid Header"},
      {"no class", Wire().name("a").u16(1).u8(0), "Invalid Header"},
      {"unassigned type", Wire().question("a", 54), "Unknown DNS Type 54"},
      {"private-use type", Wire().question("a", 65280), "Unknown DNS Type 65280"},
      {"unknown class", Wire().question("a", 1, 5), "Unknown DNS Class 5"},
  };
  for (const auto& c : cases) {
    auto buffer = c.wire.buffer();
    expectError([&] { DNSQuestion{buffer}; }, Case::formatErrorQuestion, c.message, c.title);
  }
}

TEST(DNSRawRecordTests, ErrorTextsForEachMissingField) {
  struct { const char* title; Wire wire; const char* message; } cases[] = {
      {"bad name", Wire().u8(9), "Invalid Domain Name"},
      {"no type", Wire().name("a").u8(0), "Invalid Type"},
      {"no class", Wire().name("a").u16(1).u8(0), "Invalid Class"},
      {"no ttl", Wire().name("a").u16(1).u16(1).u16(0), "Invalid TTL"},
      {"no length", Wire().name("a").u16(1).u16(1).u32(60).u8(0), "Invalid Data Length"},
      {"short data", Wire().name("a").u16(1).u16(1).u32(60).u16(5).raw({1, 2, 3}), "Data does not match length"},
  };
  for (const auto& c : cases) {
    for (bool skipped : {false, true}) {
      auto buffer = c.wire.buffer();
      expectError([&] { skipped ? (void)DNSRawRecord::skip(buffer) : (void)DNSRawRecord{buffer}; },
                  Case::formatErrorRawRecord, c.message, c.title);
      if (std::string(c.message) == "Data does not match length") {
        EXPECT_EQ(buffer.readableBytes(), 0u);
      }
    }
  }
}

TEST(DNSRawRecordTests, KeepsUnknownTypesWithTheirDataAsTheyAre) {
  // Private-use and unassigned types are carried, not refused, so their responses get through.
  for (std::uint16_t type : {54, 261, 65280, 65535}) {
    auto buffer = Wire().record("p.example", type, 1, 77, {0x01, 0x02, 0xAB}).buffer();
    DNSRawRecord raw(buffer);
    EXPECT_EQ(rawValue(raw.type()), type);
    EXPECT_EQ(raw.rdata(), (Data{0x01, 0x02, 0xAB}));
    EXPECT_EQ(raw.ttl(), 77u);
    EXPECT_EQ(buffer.readableBytes(), 0u);
    EXPECT_EQ(raw.description(), "DNS Raw Record (Type: TYPE" + std::to_string(type) + ")");
  }
}

std::shared_ptr<const DNSRawRecord> raw(std::string name, std::uint16_t type, std::uint16_t rawClass,
                                        Data rdata = {}, std::uint32_t ttl = 300) {
  return std::make_shared<const DNSRawRecord>(std::move(name), static_cast<DNSRecordType>(type), rawClass, ttl,
                                              std::move(rdata));
}

TEST(DNSRecordConstruction, PicksTheClassOrRefuses) {
  enum class Kind { opt, a, aaaa, resource, error };
  struct { const char* title; std::shared_ptr<const DNSRawRecord> record; Kind kind; const char* message; } cases[] = {
      {"OPT with a payload size as class", raw("", 41, 4096), Kind::opt, ""},
      {"OPT with a name", raw("x", 41, 4096), Kind::error, "Not a valid OPT DNS Record"},
      {"A", raw("h", 1, 1, {10, 0, 0, 1}), Kind::a, ""},
      {"A with three data bytes", raw("h", 1, 1, {10, 0, 0}), Kind::a, ""},
      {"AAAA of class CH", raw("h", 28, 3, Data(16, 0)), Kind::aaaa, ""},
      {"A with class 5", raw("h", 1, 5), Kind::error, "Unknown Class"},
      {"MX", raw("h", 15, 1), Kind::resource, ""},
      {"MX with class 5", raw("h", 15, 5), Kind::error, "Unknown Class"},
      {"unassigned type", raw("h", 54, 1), Kind::resource, ""},
      {"private-use type", raw("h", 65280, 1, {1, 2}), Kind::resource, ""},
  };
  for (const auto& c : cases) {
    const DNSRawRecord::Skipped skipped{c.record->name().empty(), c.record->type(), c.record->rawClass()};
    if (c.kind == Kind::error) {
      expectError([&] { makeDNSRecord(c.record); }, Case::formatErrorRecord, c.message, c.title);
      expectError([&] { checkDNSRecord(skipped); }, Case::formatErrorRecord, c.message, c.title);
      continue;
    }
    EXPECT_NO_THROW(checkDNSRecord(skipped)) << c.title;
    auto record = makeDNSRecord(c.record);
    EXPECT_EQ(record->dnsRawRecord(), c.record) << c.title << ": the raw record is shared";
    EXPECT_EQ(dynamic_cast<DNSRecordOPT*>(record.get()) != nullptr, c.kind == Kind::opt) << c.title;
    EXPECT_EQ(dynamic_cast<DNSRecordA*>(record.get()) != nullptr, c.kind == Kind::a) << c.title;
    EXPECT_EQ(dynamic_cast<DNSRecordAAAA*>(record.get()) != nullptr, c.kind == Kind::aaaa) << c.title;
    EXPECT_EQ(dynamic_cast<DNSResourceRecord*>(record.get()) != nullptr, c.kind != Kind::opt) << c.title;
  }
}

TEST(DNSRecordConstruction, TypedRecordsCheckTheClassFirstThenTheirType) {
  expectError([] { DNSRecordA{raw("h", 28, 1)}; }, Case::formatErrorRecord, "Not a valid A DNS Record");
  expectError([] { DNSRecordAAAA{raw("h", 1, 1)}; }, Case::formatErrorRecord, "Not a valid AAAA DNS Record");
  expectError([] { DNSRecordAAAA{raw("h", 1, 9)}; }, Case::formatErrorRecord, "Unknown Class");
  expectError([] { DNSResourceRecordTyped{raw("h", 1, 1)}; }, Case::formatErrorRecord, "Not a valid ANY DNS Record");
  DNSResourceRecordTyped any(raw("h", 255, 255));
  EXPECT_EQ(any.recordType(), DNSRecordType::ANY);
  EXPECT_EQ(any.dnsClass(), DNSRecordClass::ANY);
  EXPECT_EQ(DNSRecordA(raw("h", 1, 1)).recordType(), DNSRecordType::A);
}

TEST(DNSRecordConstruction, Descriptions) {
  struct { std::shared_ptr<DNSRecord> record; const char* text; } cases[] = {
      {std::make_shared<DNSRecord>(raw("t.example", 16, 1)), "DNS Record (Name: t.example, Type: TXT)"},
      {makeDNSRecord(raw("m.example", 15, 1)), "DNS Record (Name: m.example, Type: MX, Class: IN, TTL: 300)"},
      {makeDNSRecord(raw("p.example", 65280, 4, {}, 7)), "DNS Record (Name: p.example, Type: TYPE65280, Class: HS, TTL: 7)"},
      {makeDNSRecord(raw("", 41, 1232)), "DNS Record (Type: OPT)"},
      {makeDNSRecord(raw("h", 1, 1, {10, 1, 2, 3, 9})), "DNS Record (Type: A, IP Address: 10.1.2.3)"},
      {makeDNSRecord(raw("h", 1, 1, {10, 1, 2})), "DNS Record (Type: A, IP Address: nil)"},
      {makeDNSRecord(raw("h", 28, 1, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})),
       "DNS Record (Type: AAAA, IP Address: 2001:db8::1)"},
      {makeDNSRecord(raw("h", 28, 1, Data(15, 0))), "DNS Record (Type: AAAA, IP Address: nil)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.record->description(), c.text);
}

// A request for host.example A with an EDNS record.
Wire ednsRequest(std::uint16_t flags = 0x0100) {
  return Wire().header(0x4242, flags, 1, 0, 0, 1).question("host.example", 1).opt();
}

TEST(DNSRequestTests, ReadsQuestionsAndAdditionalRecords) {
  auto buffer = ednsRequest().u16(0xDEAD).buffer();  // trailing bytes stay unread
  DNSHeader header(buffer);
  DNSRequest request(header, buffer);
  ASSERT_EQ(request.questions.size(), 1u);
  EXPECT_EQ(request.questions[0].domainName, "host.example");
  ASSERT_EQ(request.records.size(), 1u);
  EXPECT_NE(dynamic_cast<DNSRecordOPT*>(request.records[0].get()), nullptr);
  EXPECT_EQ(request.records[0]->dnsRawRecord()->rawClass(), 4096);
  EXPECT_EQ(buffer.readableBytes(), 2u);
  EXPECT_EQ(request.description(),
            "DNS Request (ID: 16962, Questions: [DNS Question (Name: host.example, Type: A, Class: IN)], "
            "Records: [DNS Record (Type: OPT)])");
}

TEST(DNSRequestTests, AnswerAndAuthorityCountsAreNotUsed) {
  auto buffer = Wire().header(7, 0, 2, 3, 4, 1).question("a", 1).question("b", 28).opt().buffer();
  DNSHeader header(buffer);
  DNSRequest request(header, buffer);
  EXPECT_EQ(request.questions.size(), 2u);
  EXPECT_EQ(request.records.size(), 1u);
  EXPECT_EQ(buffer.readableBytes(), 0u);
}

TEST(DNSRequestTests, Errors) {
  struct { const char* title; Wire wire; Case errorCase; const char* message; } cases[] = {
      {"QR set comes before everything", Wire().header(1, 0x8000, 0, 0, 0, 0), Case::wrongType, "Not a DNS Request"},
      {"no questions", Wire().header(1, 0, 0, 0, 0, 1).opt(), Case::formatErrorHeader, "No questions in DNS Request"},
      {"question missing", Wire().header(1, 0, 2, 0, 0, 0).question("a", 1), Case::formatErrorQuestion,
       "Invalid Domain Name"},
      {"unassigned question type", Wire().header(1, 0, 1, 0, 0, 0).question("a", 54), Case::formatErrorQuestion,
       "Unknown DNS Type 54"},
      {"OPT with a name", Wire().header(1, 0, 1, 0, 0, 1).question("a", 1).opt("x"), Case::formatErrorRecord,
       "Not a valid OPT DNS Record"},
      {"record missing", Wire().header(1, 0, 1, 0, 0, 2).question("a", 1).opt(), Case::formatErrorRawRecord,
       "Invalid Domain Name"},
  };
  // Records kept or only checked, the same errors.
  for (bool keep : {true, false}) {
    for (const auto& c : cases) {
      auto buffer = c.wire.buffer();
      DNSHeader header(buffer);
      expectError([&] { DNSRequest(header, buffer, keep); }, c.errorCase, c.message, c.title);
    }
  }
}

TEST(DNSRequestTests, RecordsOnlyCheckedEndWhereKeptOnesDo) {
  const Wire messages[] = {ednsRequest().u16(0xDEAD),
                           Wire().header(9, 0x0100, 1, 0, 0, 2).question("q.example", 1).opt()
                               .record("p.example", 65280, 1, 0, {0x01, 0x02})};
  for (const auto& message : messages) {
    auto kept = message.buffer();
    auto checked = message.buffer();
    DNSHeader keptHeader(kept);
    DNSHeader checkedHeader(checked);
    DNSRequest withRecords(keptHeader, kept, true);
    DNSRequest withoutRecords(checkedHeader, checked, false);
    EXPECT_EQ(withRecords.records.size(), keptHeader.additionalRecordCount);
    EXPECT_TRUE(withoutRecords.records.empty());
    EXPECT_EQ(checked.readerIndex(), kept.readerIndex());
    EXPECT_EQ(withoutRecords.questions.front().domainName, withRecords.questions.front().domainName);
  }
}

Wire answer(std::uint16_t id, std::uint16_t flags, std::uint16_t qd) {
  Wire wire;
  wire.header(id, flags, qd, 1, 1, 1);
  if (qd) wire.question("host.example", 1);
  return wire.record("host.example", 1, 1, 60, {10, 9, 8, 7})
      .record("example", 6, 1, 3600, {0xC0, 0x0C})
      .opt();
}

TEST(DNSResponseTests, ReadsAllThreeSections) {
  auto buffer = answer(0x4242, 0x8180, 1).buffer();
  DNSHeader header(buffer);
  DNSResponse response(header, buffer, 0x4242);
  EXPECT_EQ(response.answerRecords.size(), 1u);
  EXPECT_EQ(response.authorityRecords.size(), 1u);
  EXPECT_EQ(response.additionalRecords.size(), 1u);
  EXPECT_EQ(response.description(),
            "DNS Response (ID: 16962, Questions: [DNS Question (Name: host.example, Type: A, Class: IN)], "
            "Answer Records: [DNS Record (Type: A, IP Address: 10.9.8.7)], "
            "Authority Records: [DNS Record (Name: example, Type: SOA, Class: IN, TTL: 3600)], "
            "Additional Records: [DNS Record (Type: OPT)])");
}

TEST(DNSResponseTests, IdentifierAndQuestionRules) {
  struct { const char* title; Wire wire; std::optional<std::uint16_t> expectedId; std::optional<Case> errorCase; const char* message; } cases[] = {
      {"matching id", answer(5, 0x8180, 1), 5, std::nullopt, ""},
      {"no expected id", answer(5, 0x8180, 1), std::nullopt, std::nullopt, ""},
      {"zero questions", answer(5, 0x8180, 0), 5, std::nullopt, ""},
      {"QR clear, id matching", answer(5, 0x0100, 1), 5, Case::wrongType, "Not a DNS Response"},
      {"QR clear, id wrong: QR first", answer(5, 0x0100, 1), 6, Case::wrongType, "Not a DNS Response"},
      {"wrong id", answer(5, 0x8180, 1), 6, Case::wrongId, "ID does not match expected ID"},
      {"answer of class 5", Wire().header(5, 0x8180, 0, 1, 0, 0).record("h", 1, 5, 1, {1, 2, 3, 4}), 5,
       Case::formatErrorRecord, "Unknown Class"},
      {"second answer missing", Wire().header(5, 0x8180, 0, 2, 0, 0).record("h", 1, 1, 1, {1, 2, 3, 4}), 5,
       Case::formatErrorRawRecord, "Invalid Domain Name"},
  };
  for (bool keep : {true, false}) {
    for (const auto& c : cases) {
      auto buffer = c.wire.buffer();
      DNSHeader header(buffer);
      if (c.errorCase) {
        expectError([&] { DNSResponse(header, buffer, c.expectedId, keep); }, *c.errorCase, c.message, c.title);
      } else {
        EXPECT_NO_THROW(DNSResponse(header, buffer, c.expectedId, keep)) << c.title;
        EXPECT_EQ(buffer.readableBytes(), 0u) << c.title;
      }
    }
  }
}

TEST(DNSResponseTests, CarriesRecordsOfUnknownTypes) {
  // Once such a response was thrown away and the requester got nothing.
  auto buffer = Wire()
                    .header(9, 0x8180, 1, 2, 0, 0)
                    .question("p.example", 255)
                    .record("p.example", 65280, 1, 0, {0x01, 0x02, 0xAB, 0xCD})
                    .record("p.example", 54, 1, 0, {})
                    .buffer();
  DNSHeader header(buffer);
  DNSResponse response(header, buffer, 9);
  ASSERT_EQ(response.answerRecords.size(), 2u);
  EXPECT_EQ(rawValue(response.answerRecords[0]->dnsRawRecord()->type()), 65280);
  EXPECT_EQ(response.answerRecords[0]->dnsRawRecord()->rdata(), (Data{0x01, 0x02, 0xAB, 0xCD}));
  EXPECT_EQ(buffer.readableBytes(), 0u);
}

}  // namespace
}  // namespace tamberlyn::helper::dns

// Messages captured from dig and dnsmasq on loopback (tools/make-dns-fixtures.sh).
#include <gtest/gtest.h>

#include "com_corvantis_TamberlynHelper/DNS/DNSRequest.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSResponse.hpp"
#include "com_corvantis_TamberlynHelper/DNS/TCPDNSLengthDecoder.hpp"
#include "com_corvantis_TamberlynHelper/DNS/TCPDNSLengthEncoder.hpp"
#include "com_corvantis_TamberlynHelper/DNS/tests/DNSTestSupport.hpp"

namespace tamberlyn::helper::dns {
namespace {

using testing::loadHexFixture;

struct Capture {
  const char* name;
  const char* questionName;
  DNSRecordType questionType;
  bool edns;                  // dig added an OPT record
  int rcode;
  std::size_t answers;
  const char* firstAnswer;    // its description
};

const Capture captures[] = {
    {"a-edns", "host1.fixture.test", DNSRecordType::A, true, 0, 1, "DNS Record (Type: A, IP Address: 10.1.2.3)"},
    {"aaaa", "host1.fixture.test", DNSRecordType::AAAA, true, 0, 1, "DNS Record (Type: AAAA, IP Address: 2001:db8::1)"},
    {"a-noedns", "host2.fixture.test", DNSRecordType::A, false, 0, 1, "DNS Record (Type: A, IP Address: 10.1.2.4)"},
    {"cname", "alias.fixture.test", DNSRecordType::A, true, 0, 2,
     "DNS Record (Name: alias.fixture.test, Type: CNAME, Class: IN, TTL: 0)"},
    {"mx", "fixture.test", DNSRecordType::MX, true, 0, 1, "DNS Record (Name: fixture.test, Type: MX, Class: IN, TTL: 0)"},
    {"txt", "txt.fixture.test", DNSRecordType::TXT, true, 0, 1,
     "DNS Record (Name: txt.fixture.test, Type: TXT, Class: IN, TTL: 0)"},
    {"srv", "_sip._udp.fixture.test", DNSRecordType::SRV, true, 0, 1,
     "DNS Record (Name: _sip._udp.fixture.test, Type: SRV, Class: IN, TTL: 0)"},
    {"ptr", "3.2.1.10.in-addr.arpa", DNSRecordType::PTR, true, 0, 1,
     "DNS Record (Name: 3.2.1.10.in-addr.arpa, Type: PTR, Class: IN, TTL: 0)"},
    {"nxdomain", "missing.fixture.test", DNSRecordType::A, true, 3, 0, ""},
    // A private-use type (65280) in the answer: carried through as opaque data.
    {"private-any", "private.fixture.test", DNSRecordType::ANY, true, 0, 1,
     "DNS Record (Name: private.fixture.test, Type: TYPE65280, Class: IN, TTL: 0)"},
};

class CapturedExchange : public ::testing::TestWithParam<Capture> {};

TEST_P(CapturedExchange, ParsesWholeAndReencodesItsHeader) {
  const auto& c = GetParam();
  const Data queryBytes = loadHexFixture(std::string(c.name) + ".query.hex");
  const Data responseBytes = loadHexFixture(std::string(c.name) + ".response.hex");

  DNSMessageBuffer query(queryBytes);
  DNSHeader queryHeader(query);
  DNSRequest request(queryHeader, query);
  EXPECT_EQ(query.readableBytes(), 0u) << "every byte belongs to an announced section";
  ASSERT_EQ(request.questions.size(), 1u);
  EXPECT_EQ(request.questions[0].domainName, c.questionName);
  EXPECT_EQ(request.questions[0].dnsType, c.questionType);
  ASSERT_EQ(request.records.size(), c.edns ? 1u : 0u);
  if (c.edns) {
    EXPECT_NE(dynamic_cast<DNSRecordOPT*>(request.records[0].get()), nullptr);
  }

  DNSMessageBuffer reply(responseBytes);
  DNSHeader replyHeader(reply);
  DNSResponse response(replyHeader, reply, queryHeader.id);
  EXPECT_EQ(reply.readableBytes(), 0u);
  EXPECT_EQ(response.header.flags & 0x000F, c.rcode);
  ASSERT_EQ(response.questions.size(), 1u);
  EXPECT_EQ(response.questions[0].domainName, c.questionName);
  ASSERT_EQ(response.answerRecords.size(), c.answers);
  if (c.answers) {
    EXPECT_EQ(response.answerRecords[0]->description(), c.firstAnswer);
  }

  // The model writes only headers: each must come out as it went in.
  for (const auto& [header, bytes] : {std::pair{queryHeader, queryBytes}, std::pair{replyHeader, responseBytes}}) {
    DNSMessageBuffer written;
    header.write(written);
    EXPECT_EQ(written.allBytes(), Data(bytes.begin(), bytes.begin() + 12));
  }
}

INSTANTIATE_TEST_SUITE_P(DigAndDnsmasq, CapturedExchange, ::testing::ValuesIn(captures),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (auto& ch : name) if (ch == '-') ch = '_';
                           return name;
                         });

TEST(CapturedExchangeDetails, CompressedNamesResolveToTheirTargets) {
  DNSMessageBuffer reply(loadHexFixture("cname.response.hex"));
  DNSHeader header(reply);
  DNSResponse response(header, reply, std::nullopt);
  ASSERT_EQ(response.answerRecords.size(), 2u);
  EXPECT_EQ(response.answerRecords[1]->dnsRawRecord()->name(), "host1.fixture.test");
  EXPECT_EQ(response.answerRecords[1]->description(), "DNS Record (Type: A, IP Address: 10.1.2.3)");

  DNSMessageBuffer privateReply(loadHexFixture("private-any.response.hex"));
  DNSHeader privateHeader(privateReply);
  DNSResponse privateResponse(privateHeader, privateReply, std::nullopt);
  EXPECT_EQ(privateResponse.answerRecords[0]->dnsRawRecord()->rdata(), (Data{0x01, 0x02, 0xAB, 0xCD}));
}

TEST(CapturedExchangeDetails, TCPStreamsDeframeAndFrameAgainByteForByte) {
  for (const char* side : {"a-tcp.query.tcp.hex", "a-tcp.response.tcp.hex"}) {
    const Data stream = loadHexFixture(side);
    // Every split of the stream into two reads yields the one message.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
      TCPDNSLengthDecoder decoder;
      DNSMessageBuffer accumulated;
      accumulated.writeBytes(std::span(stream).first(cut));
      auto first = decoder.decode(accumulated);
      accumulated.discardReadBytes();
      accumulated.writeBytes(std::span(stream).subspan(cut));
      auto second = decoder.decode(accumulated);
      ASSERT_EQ(first.size() + second.size(), 1u) << side << " cut at " << cut;
      ASSERT_EQ(first.size(), cut == stream.size() ? 1u : 0u) << side << " cut at " << cut;
    }
    TCPDNSLengthDecoder decoder;
    DNSMessageBuffer whole(stream);
    auto messages = decoder.decode(whole);
    ASSERT_EQ(messages.size(), 1u);
    DNSMessageBuffer framed;
    TCPDNSLengthEncoder().encode(messages[0], framed);
    EXPECT_EQ(framed.allBytes(), stream) << side;
  }

  TCPDNSLengthDecoder decoder;
  DNSMessageBuffer queryStream(loadHexFixture("a-tcp.query.tcp.hex"));
  DNSMessageBuffer replyStream(loadHexFixture("a-tcp.response.tcp.hex"));
  auto query = std::move(decoder.decode(queryStream).at(0));
  auto reply = std::move(decoder.decode(replyStream).at(0));
  DNSHeader queryHeader(query);
  DNSRequest request(queryHeader, query);
  DNSHeader replyHeader(reply);
  DNSResponse response(replyHeader, reply, queryHeader.id);
  EXPECT_EQ(request.questions.at(0).domainName, "host1.fixture.test");
  EXPECT_EQ(response.answerRecords.at(0)->description(), "DNS Record (Type: A, IP Address: 10.1.2.3)");
}

}  // namespace
}  // namespace tamberlyn::helper::dns

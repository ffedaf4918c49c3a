#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "com_corvantis_TamberlynHelper/DNS/DNSDomainName.hpp"
#include "com_corvantis_TamberlynHelper/DNS/tests/DNSTestSupport.hpp"

namespace tamberlyn::helper::dns {
namespace {

using testing::Wire;

// A name of `length` characters (dots included): a first label, then labels of 62 'x', each
// after a dot.
std::string nameOfLength(std::size_t length) {
  std::size_t tail = (length - 1) / 63;
  std::string name(length - 63 * tail, 'x');
  for (std::size_t i = 0; i < tail; ++i) name += "." + std::string(62, 'x');
  return name;
}

// Pointers chained backwards: "a" at offset 0, then `count` pointers, each to the one before.
// Returns the wire and the offset of the last pointer.
std::pair<Wire, std::size_t> pointerChain(int count) {
  Wire wire;
  wire.name("a");
  std::size_t previous = 0;
  for (int i = 0; i < count; ++i) {
    std::size_t here = wire.size();
    wire.pointer(static_cast<std::uint16_t>(previous));
    previous = here;
  }
  return {wire, previous};
}

struct NameCase {
  const char* title;
  Wire wire;
  std::size_t start;
  std::optional<std::string> expected;
  std::size_t expectedEnd;  // read index after a valid name
};

class NameReading : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameReading, ReadsOrRefuses) {
  const auto& c = GetParam();
  auto buffer = c.wire.buffer();
  buffer.moveReaderIndex(c.start);
  auto name = readDomainName(buffer, 0);
  EXPECT_EQ(name, c.expected) << c.title;
  if (c.expected) {
    EXPECT_EQ(buffer.readerIndex(), c.expectedEnd) << c.title;
  }
}

std::vector<NameCase> nameCases() {
  std::vector<NameCase> cases;
  cases.push_back({"root", Wire().u8(0), 0, "", 1});
  cases.push_back({"two labels", Wire().name("www.example"), 0, "www.example", 13});
  cases.push_back({"empty buffer", Wire(), 0, std::nullopt, 0});
  cases.push_back({"label longer than the buffer", Wire().raw({3, 'a', 'b'}), 0, std::nullopt, 0});
  cases.push_back({"no terminating root", Wire().raw({1, 'a'}), 0, std::nullopt, 0});
  cases.push_back({"label length 64 is a plain label", Wire().label(std::string(64, 'y')).u8(0), 0,
                   std::string(64, 'y'), 66});
  cases.push_back({"label length 191 is a plain label", Wire().label(std::string(191, 'z')).u8(0), 0,
                   std::string(191, 'z'), 193});
  cases.push_back({"255 characters", Wire().name(nameOfLength(255)), 0, nameOfLength(255), 257});
  cases.push_back({"256 characters", Wire().name(nameOfLength(256)), 0, std::nullopt, 0});
  {
    // 300 bytes but 152 characters: the limit counts characters.
    std::string e75;
    for (int i = 0; i < 75; ++i) e75 += "\xC3\xA9";
    cases.push_back({"two-byte characters count once", Wire().label(e75).label(e75).u8(0), 0, e75 + "." + e75, 303});
  }
  cases.push_back({"ill-formed UTF-8 becomes U+FFFD", Wire().raw({3, 'a', 0xFF, 'b', 2, 0xC3, 'c', 0}), 0,
                   "a\xEF\xBF\xBD" "b.\xEF\xBF\xBD" "c", 8});
  // One U+FFFD per maximal ill-formed subpart: a cut-short sequence is one, an overlong form or
  // a surrogate one per byte.
  cases.push_back({"cut-short sequences become one U+FFFD each", Wire().raw({3, 0xE2, 0x82, 'b', 4, 'a', 0xF0, 0x9F, 0x98, 0}), 0,
                   "\xEF\xBF\xBD" "b.a\xEF\xBF\xBD", 10});
  cases.push_back({"overlong forms and surrogates become U+FFFD per byte", Wire().raw({2, 0xC0, 0xAF, 3, 0xED, 0xA0, 0x80, 0}), 0,
                   "\xEF\xBF\xBD\xEF\xBF\xBD.\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 8});
  {
    Wire wire;
    wire.name("example.com");  // 13 bytes at offset 0
    wire.label("www").pointer(0).u16(0xABCD);
    cases.push_back({"pointer to an earlier name", wire, 13, "www.example.com", 19});
  }
  cases.push_back({"pointer alone", Wire().name("example").pointer(0), 9, "example", 11});
  cases.push_back({"pointer to itself", Wire().pointer(0), 0, std::nullopt, 0});
  cases.push_back({"pointer forward", Wire().pointer(2).u8(0), 0, std::nullopt, 0});
  cases.push_back({"pointer without its second byte", Wire().u8(0xC0), 0, std::nullopt, 0});
  cases.push_back({"pointer to an invalid name", Wire().raw({5, 'a'}).pointer(0), 2, std::nullopt, 0});
  {
    auto [wire, last] = pointerChain(10);
    cases.push_back({"chain of ten pointers", wire, last, "a", last + 2});
  }
  {
    auto [wire, last] = pointerChain(11);
    cases.push_back({"chain of eleven pointers", wire, last, std::nullopt, 0});
  }
  {
    // The length limit is not applied to the text a pointer completes.
    Wire wire;
    wire.name(nameOfLength(250));
    std::size_t second = wire.size();
    wire.label(std::string(20, 'q')).pointer(0);
    cases.push_back({"pointer completing a long name", wire, second, std::string(20, 'q') + "." + nameOfLength(250),
                     second + 23});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Names, NameReading, ::testing::ValuesIn(nameCases()),
                         [](const auto& info) {
                           std::string title = info.param.title;
                           for (auto& ch : title) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return title;
                         });

}  // namespace
}  // namespace tamberlyn::helper::dns

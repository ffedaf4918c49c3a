#include "CorvantisCore/IP/Punycode.hpp"

#include <gtest/gtest.h>

using corvantis::Punycode;

namespace {
// RFC 3492 section 7.1 samples, and a few of our own.
const std::pair<const char*, const char*> kLabels[] = {
    {"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
     "egbpdaj6bu4bxfgehfvwxn"},
    {"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
    {"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky-uyb24dma41a"},
    {"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433\u043E\u0432\u043E\u0440"
     "\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
     "b1abfaaepdrnnbgefbadotcwatmq2g4l"},
    {"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
    {"\u00fc", "tda"},
    {"b\u00fccher", "bcher-kva"},
    {"\U0001F600", "e28h"},
    {"abc", "abc-"},
};
}  // namespace

TEST(Punycode, LabelVectors) {
  for (const auto& [unicode, encoded] : kLabels) {
    EXPECT_EQ(Punycode().encode(unicode), encoded) << encoded;
    EXPECT_EQ(Punycode().decode(encoded), unicode) << encoded;
  }
}

TEST(Punycode, Domains) {
  const std::pair<const char*, const char*> encodeCases[] = {
      {"b\u00fccher.example", "xn--bcher-kva.example"},
      {"B\u00fccher.Example", "xn--bcher-kva.Example"},  // only the encoded label is lower-cased
      {"B\u00dcCHER.example", "xn--bcher-kva.example"},
      {"a b", "xn--a b-"},
      {".a..b.", "a.b"},
      {"", ""},
      {".", ""},
      {"_service.example", "_service.example"},
  };
  for (const auto& [name, expected] : encodeCases) EXPECT_EQ(Punycode().encodeDomain(name), expected) << name;

  EXPECT_EQ(Punycode().decodeDomain("xn--bcher-kva.example"), "b\u00fccher.example");
  EXPECT_EQ(Punycode().decodeDomain("XN--bcher-kva"), "XN--bcher-kva");
  EXPECT_EQ(Punycode().decodeDomain("xn--BCHER-KVA"), std::nullopt);
  EXPECT_EQ(Punycode().decodeDomain("a.xn--tda.b"), "a.\u00fc.b");
  EXPECT_EQ(Punycode().encodeDomain("\xff.example"), std::nullopt) << "malformed UTF-8";
}

TEST(Punycode, DecodingFailures) {
  const char* bad[] = {
      "-tda",                        // a leading delimiter is read as a digit
      "kv",                          // ends inside a number
      "9999999999999999999999999a",  // its numbers overflow
      "ib9b",                        // U+D800, a surrogate
      "a-qo7g",                      // "a" and U+DFFF
      "8888888a",                    // above U+10FFFF
      "A",                           // upper-case letters are no digits
      "tda!",
  };
  for (const char* label : bad) EXPECT_EQ(Punycode().decode(label), std::nullopt) << label;
}

// DNS labels hold 63 octets; longer ones are refused before the work, which grows with the
// square of the length.
TEST(Punycode, LabelsLongerThanDNSAllowsAreRefused) {
  std::string fits, tooLong;
  for (int i = 0; i < 59; ++i) fits += "a";
  fits += "\u00fc";  // 59 letters and one more scalar: "xn--" + 59 + "-" + 3 digits is too long
  EXPECT_EQ(Punycode().encode(fits), std::nullopt);
  fits = std::string(52, 'a') + "\u00fc";
  ASSERT_TRUE(Punycode().encode(fits));
  EXPECT_LE(Punycode::ace.size() + Punycode().encode(fits)->size(), Punycode::maximumLabelLength);
  EXPECT_EQ(Punycode().decode(*Punycode().encode(fits)), fits);
  for (int i = 0; i < 100000; ++i) tooLong += "\u00fc";
  EXPECT_EQ(Punycode().encode(tooLong), std::nullopt);
  EXPECT_EQ(Punycode().encodeDomain("ok." + tooLong + ".example"), std::nullopt);
  EXPECT_EQ(Punycode().decode(std::string(60, 'a')), std::nullopt);
  EXPECT_EQ(Punycode().decodeDomain("xn--" + std::string(100000, 'a')), std::nullopt);
}

// An all-basic label gains only the delimiter, and is held to the same length as any other:
// what encode gives, decode takes back.
TEST(Punycode, AllBasicLabelsThatCannotFitAreRefused) {
  const std::string fits = std::string(57, 'a') + "{", tooLong = std::string(58, 'a') + "{";
  EXPECT_EQ(Punycode().encode(fits), fits + "-");
  EXPECT_EQ(Punycode().decode(fits + "-"), fits);
  EXPECT_EQ(Punycode().encodeDomain(fits + ".example.com"), "xn--" + fits + "-.example.com");
  EXPECT_EQ(Punycode().encode(tooLong), std::nullopt);
  EXPECT_EQ(Punycode().encodeDomain(tooLong + ".example.com"), std::nullopt);
}

TEST(Punycode, DigitsAndBias) {
  Punycode p;
  EXPECT_EQ(p.characterForDigit(0), 'a');
  EXPECT_EQ(p.characterForDigit(25), 'z');
  EXPECT_EQ(p.characterForDigit(26), '0');
  EXPECT_EQ(p.characterForDigit(35), '9');
  EXPECT_EQ(p.characterForDigit(36), std::nullopt);
}

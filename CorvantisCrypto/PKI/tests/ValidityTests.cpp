#include "CorvantisCrypto/PKI/Validity.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "CorvantisCrypto/PKI/PKIError.hpp"
#include "PKITestSupport.hpp"

namespace corvantis::crypto {
namespace {

using std::chrono::system_clock;

double secondsBetween(PKIDate from, PKIDate to) { return std::chrono::duration<double>(to - from).count(); }

// Both dates measured from a now that lies between `before` and `after`.
void expectFromNow(PKIDate before, PKIDate after, PKIDate start, double startOffset, PKIDate end, double endOffset) {
  EXPECT_GE(secondsBetween(before, start), startOffset - 1e-3);
  EXPECT_LE(secondsBetween(after, start), startOffset + 1e-3);
  EXPECT_GE(secondsBetween(before, end), endOffset - 1e-3);
  EXPECT_LE(secondsBetween(after, end), endOffset + 1e-3);
  // One reading of now for both: the gap is exact.
  EXPECT_NEAR(secondsBetween(start, end), endOffset - startOffset, 1e-3);
}

TEST(ValidityTest, EndsCountFromNowNotFromTheBackdatedStart) {
  const auto before = system_clock::now();
  const auto days = CertificateValidity::days(365, PKIDuration(300));
  const auto years = CertificateValidity::years(1);
  const auto crl = CRLValidity::days(7, PKIDuration(60));
  const auto same = CertificateValidity::days(0, PKIDuration(0));
  const auto after = system_clock::now();
  expectFromNow(before, after, days.notBefore, -300, days.notAfter, 365 * 86400.0);
  expectFromNow(before, after, years.notBefore, 0, years.notAfter, 365 * 86400.0);
  expectFromNow(before, after, crl.thisUpdate, -60, crl.nextUpdate, 7 * 86400.0);
  EXPECT_EQ(same.notBefore, same.notAfter);
  // Leap days are not added.
  const auto ten = CertificateValidity::years(10);
  EXPECT_NEAR(secondsBetween(ten.notBefore, ten.notAfter), 3650 * 86400.0, 1e-3);
  EXPECT_THROW(CertificateValidity::years(std::numeric_limits<std::int64_t>::max() / 100), PKIError);

  const PKIDate epoch{};
  EXPECT_EQ(CertificateValidity(epoch, epoch + std::chrono::seconds(1)).notAfter, epoch + std::chrono::seconds(1));
  const std::unordered_set<CertificateValidity> set{CertificateValidity(epoch, epoch), days, days};
  EXPECT_EQ(set.size(), 2u);
  const std::unordered_set<CRLValidity> crls{CRLValidity(epoch, epoch), crl};
  EXPECT_EQ(crls.size(), 2u);
}

TEST(SerialNumberTest, BytesFromEachSource) {
  const struct {
    CertificateSerialNumber serial;
    Data bytes;
  } cases[] = {
      {CertificateSerialNumber::integer(1), {0x01}},
      {CertificateSerialNumber::integer(256), {0x01, 0x00}},
      {CertificateSerialNumber::integer(UINT64_MAX), Data(8, 0xFF)},
      {CertificateSerialNumber::hex("00 01\nff"), {0x00, 0x01, 0xFF}},
      {CertificateSerialNumber::hex("\tAb\r\n"), {0xAB}},
      {CertificateSerialNumber::hex("\xE3\x80\x80" "0a\xC2\xA0" "0b"), {0x0A, 0x0B}},  // Unicode blanks
      {CertificateSerialNumber::hex("+a"), {0x0A}},
      {CertificateSerialNumber::hex("-001"), {0x00, 0x01}},
      {CertificateSerialNumber::hex(std::string(40, 'f').replace(0, 1, "7")), [] {
         Data d(20, 0xFF);
         d[0] = 0x7F;
         return d;
       }()},
      {CertificateSerialNumber::data({0x00, 0x05}), {0x00, 0x05}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.serial.serialBytes(), c.bytes);
}

TEST(SerialNumberTest, RefusedSerials) {
  const struct {
    CertificateSerialNumber serial;
    const char* message;
  } cases[] = {
      {CertificateSerialNumber::random(0), "Serial byte length must be > 0"},
      {CertificateSerialNumber::random(-5), "Serial byte length must be > 0"},
      {CertificateSerialNumber::random(21), "Serial number must not exceed 20 octets"},
      {CertificateSerialNumber::random(std::int64_t{1} << 40), "Serial number must not exceed 20 octets"},
      {CertificateSerialNumber::hex(""), "Invalid serial hex string"},
      {CertificateSerialNumber::hex("   \n"), "Invalid serial hex string"},
      {CertificateSerialNumber::hex("abc"), "Invalid serial hex string"},
      {CertificateSerialNumber::hex("0g"), "Invalid serial hex string"},
      {CertificateSerialNumber::hex("01:02"), "Invalid serial hex string"},
      {CertificateSerialNumber::hex("-1"), "Invalid serial hex string"},
      {CertificateSerialNumber::hex("0x1f"), "Invalid serial hex string"},
      {CertificateSerialNumber::data({}), "Serial data must not be empty"},
      // Zero and anything over 20 DER octets cannot be a certificate's serial.
      {CertificateSerialNumber::integer(0), "Serial number must not be zero"},
      {CertificateSerialNumber::hex("00 00"), "Serial number must not be zero"},
      {CertificateSerialNumber::data({0x00}), "Serial number must not be zero"},
      {CertificateSerialNumber::data(Data(21, 0x01)), "Serial number must not exceed 20 octets"},
      {CertificateSerialNumber::hex("80" + std::string(38, '0')), "Serial number must not exceed 20 octets"},
  };
  for (const auto& c : cases) {
    try {
      c.serial.serialBytes();
      ADD_FAILURE() << c.message;
    } catch (const PKIError& error) {
      EXPECT_EQ(error.kind(), PKIError::Kind::invalidInput);
      EXPECT_EQ(error.message(), c.message);
    }
  }
  // Leading zeros do not count toward the limit.
  Data padded(25, 0x00);
  padded.back() = 0x01;
  EXPECT_EQ(CertificateSerialNumber::data(padded).serialBytes(), padded);
}

TEST(SerialNumberTest, RandomSerialsArePositiveAndFitTwentyOctets) {
  bool sawHighFirstByte = false;
  for (int round = 0; round < 64; ++round) {
    const auto eight = CertificateSerialNumber::random(8).serialBytes();
    ASSERT_EQ(eight.size(), 8u);
    sawHighFirstByte = sawHighFirstByte || eight[0] > 0x7F;
    const auto twenty = CertificateSerialNumber::random(20).serialBytes();
    ASSERT_EQ(twenty.size(), 20u);
    EXPECT_LE(twenty[0], 0x7F);
    EXPECT_NE(CertificateSerialNumber::random(1).serialBytes(), Data{0x00});
  }
  EXPECT_TRUE(sawHighFirstByte) << "below 20 bytes no bit is forced";
  EXPECT_NE(CertificateSerialNumber::random(16).serialBytes(), CertificateSerialNumber::random(16).serialBytes());

  const std::unordered_set<CertificateSerialNumber> set{
      CertificateSerialNumber::random(8), CertificateSerialNumber::integer(8), CertificateSerialNumber::hex("08"),
      CertificateSerialNumber::data({8}), CertificateSerialNumber::integer(8)};
  EXPECT_EQ(set.size(), 4u);
}

TEST(RevocationEntryTest, SerialFromBytesOrCertificate) {
  const PKIDate when = system_clock::now();
  EXPECT_EQ(RevocationEntry({0x00, 0x07}, when).serialNumber, (Data{0x00, 0x07}));
  try {
    RevocationEntry(Data{}, when);
    ADD_FAILURE();
  } catch (const PKIError& error) {
    EXPECT_EQ(error.description(), "Invalid input: Revoked certificate serial number must not be empty");
  }
  const auto run = testing::runOpenSSLOn(
      {}, "openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem -subj /CN=r"
          " -days 1 -set_serial 0x01ff -out cert.pem >/dev/null && cat cert.pem");
  ASSERT_EQ(run.status, 0) << run.output;
  const auto certificate = Certificate::fromPemString(run.output);
  ASSERT_NE(certificate, nullptr);
  const RevocationEntry entry(*certificate, when);
  EXPECT_EQ(entry.serialNumber, (Data{0x01, 0xFF}));
  EXPECT_EQ(entry.revocationDate, when);
  const std::unordered_set<RevocationEntry> set{entry, RevocationEntry({0x01, 0xFF}, when), RevocationEntry({0x01}, when)};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace corvantis::crypto

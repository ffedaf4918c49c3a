#include "CorvantisCrypto/PKI/DiffieHellmanParameters.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "CorvantisCrypto/PKI/PKIError.hpp"
#include "PKITestSupport.hpp"

namespace corvantis::crypto {
namespace {

using testing::errorOf;

using Parameters = OpenVPNDiffieHellmanParameters;

// 2048-bit parameters made once with `openssl dhparam 2048`.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TAMBERLYN_TEST_DIR) + "/fixtures/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Data bytes(const std::string& text) { return Data(text.begin(), text.end()); }

TEST(DiffieHellmanParametersTest, ReadsOpenSSLParametersInBothEncodings) {
  const Data der = bytes(fixture("dh2048.der"));
  const std::string pem = fixture("dh2048.pem");
  ASSERT_FALSE(der.empty());
  const auto fromDER = Parameters::fromDerData(der);
  const auto fromPEM = Parameters::fromPemString("leading text\n" + pem + "trailing text");
  EXPECT_EQ(fromDER, fromPEM);
  EXPECT_EQ(std::hash<Parameters>()(fromDER), std::hash<Parameters>()(fromPEM));
  EXPECT_EQ(fromDER.bitLength(), 2048);
  EXPECT_EQ(fromDER.derData(), der);
  EXPECT_EQ(fromDER.pemString(), pem);
  EXPECT_TRUE(fromDER.pemString().starts_with("-----BEGIN DH PARAMETERS-----\n"));
  EXPECT_EQ(fromDER.pemString().find('\r'), std::string::npos);
}

TEST(DiffieHellmanParametersTest, RefusedParameters) {
  const Data der = bytes(fixture("dh2048.der"));
  Data trailing = der;
  trailing.push_back(0);
  // The same layout with a prime of 2048 one bits, which three divides.
  Data composite = der;
  std::fill(composite.begin() + 9, composite.begin() + 9 + 256, 0xFF);
  testing::OpenSSLFolder folder;
  const auto run = folder.run(
      "openssl ecparam -name prime256v1 -out ec.pem && "
      "openssl genpkey -genparam -algorithm DHX -pkeyopt dh_rfc5114:2 -out dhx.pem");
  ASSERT_EQ(run.status, 0) << run.output;
  const auto invalidDER = PKIError::invalidInput("Invalid DH parameters DER");
  const auto invalidPEM = PKIError::invalidInput("Invalid DH parameters PEM");
  EXPECT_EQ(errorOf([&] { Parameters::fromDerData(trailing); }), invalidDER);
  EXPECT_EQ(errorOf([&] { Parameters::fromDerData({}); }), invalidDER);
  EXPECT_EQ(errorOf([&] { Parameters::fromPemString(folder.read("ec.pem")); }), invalidPEM);
  EXPECT_EQ(errorOf([&] { Parameters::fromPemString(folder.read("dhx.pem")); }), invalidPEM);
  EXPECT_EQ(errorOf([&] { Parameters::fromPemString("\xff\xfe"); }), invalidPEM);
  EXPECT_EQ(errorOf([&] { Parameters::fromDerData(composite); }),
            PKIError::invalidInput("DH parameters failed validation"));
}

TEST(DiffieHellmanParametersTest, GenerationLimitsAndCancellation) {
  EXPECT_EQ(errorOf([] { Parameters::generate(1024); }),
            PKIError::invalidInput("DH parameter generation requires at least 2048 bits"));
  EXPECT_EQ(errorOf([] { Parameters::generate(2048, 0); }), PKIError::invalidInput("DH generator must be positive"));
  EXPECT_EQ(errorOf([] { Parameters::generate(2048, 2147483648LL); }),
            PKIError::invalidInput("DH generator is too large"));
  EXPECT_EQ(errorOf([] { Parameters::generate(2147483648LL); }),
            PKIError::invalidInput("DH parameter bit length is too large"));
  int calls = 0;
  EXPECT_EQ(errorOf([&] {
              Parameters::generate(2048, 2, [&](std::int32_t, std::int32_t) {
                ++calls;
                return 0;
              });
            }),
            PKIError::opensslFailure("DH parameter generation cancelled by callback"));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace corvantis::crypto

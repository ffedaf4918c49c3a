#include "CorvantisCrypto/Certificates/Digest.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/CertificateTestSupport.hpp"

namespace corvantis::crypto {
namespace {

using test::ScratchFolder;

struct Algorithm {
  std::string tool;
  std::size_t length;
  std::function<Data(std::span<const std::uint8_t>)> digest;
  std::function<std::string(std::span<const std::uint8_t>)> hexDigest;
};

const std::vector<Algorithm> kAlgorithms = {
    {"sha1sum", 20, sha1Digest, sha1HexDigest},       {"sha256sum", 32, sha256Digest, sha256HexDigest},
    {"sha384sum", 48, sha384Digest, sha384HexDigest}, {"sha512sum", 64, sha512Digest, sha512HexDigest},
    {"md5sum", 16, md5Digest, md5HexDigest},
};

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Each digest against coreutils over the same bytes, in both forms.
TEST(DigestTest, MatchesCoreutils) {
  const Data big = test::randomBytes(100000, 3);
  const std::vector<std::pair<std::string, Data>> inputs = {
      {"empty", {}},
      {"abc", test::bytes("abc")},
      {"block", Data(64, 'a')},
      {"binary", test::randomBytes(1000, 1)},
      {"big", big},
  };
  ScratchFolder scratch;
  for (const auto& [name, input] : inputs) {
    auto file = scratch.write(name, input);
    for (const auto& algorithm : kAlgorithms) {
      SCOPED_TRACE(algorithm.tool + " " + name);
      auto result = test::runCommand(algorithm.tool + " " + file.string());
      ASSERT_EQ(result.exitCode, 0);
      const std::string expected = upper(result.output.substr(0, algorithm.length * 2));
      const Data raw = algorithm.digest(input);
      EXPECT_EQ(raw.size(), algorithm.length);
      EXPECT_EQ(upper(test::hex(raw)), expected);
      const std::string text = algorithm.hexDigest(input);
      EXPECT_EQ(text, expected);
      EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    }
  }
}

TEST(DigestTest, SliceDigestsOnlyItsBytes) {
  const Data whole = test::bytes("xxabcyy");
  const std::span<const std::uint8_t> slice = std::span<const std::uint8_t>(whole).subspan(2, 3);
  for (const auto& algorithm : kAlgorithms) {
    EXPECT_EQ(algorithm.hexDigest(slice), algorithm.hexDigest(test::bytes("abc"))) << algorithm.tool;
  }
  EXPECT_EQ(sha256HexDigest(slice), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

}  // namespace
}  // namespace corvantis::crypto

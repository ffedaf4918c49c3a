#include "CorvantisCrypto/Certificates/DERHelpers.hpp"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace corvantis::crypto {
namespace {

// A self-signed certificate in DER, made by the openssl command.
Data certificateDER() {
  const auto folder = std::filesystem::temp_directory_path() / ("der-helpers-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string command = "cd " + folder.string() +
                              " && openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                              " -keyout key.pem -subj /CN=der -days 1 -outform DER -out cert.der >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(folder / "cert.der", std::ios::binary);
  Data der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(folder);
  return der;
}

TEST(DERHelpersTest, DecodesOnlyWholeEncodings) {
  const Data der = certificateDER();
  ASSERT_GT(der.size(), 100u);
  Data trailing = der;
  trailing.push_back(0);
  Data twice = der;
  twice.insert(twice.end(), der.begin(), der.end());
  struct Case {
    const char* name;
    Data input;
    bool decodes;
  };
  const Case cases[] = {
      {"whole", der, true},
      {"one trailing byte", trailing, false},
      {"two certificates", twice, false},
      {"cut short", Data(der.begin(), der.end() - 1), false},
      {"empty", Data{}, false},
      {"garbage", Data{0x30, 0x03, 0x02, 0x01, 0x00}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    X509* certificate = decodeDERStrict<X509>(c.input, d2i_X509, X509_free);
    EXPECT_EQ(certificate != nullptr, c.decodes);
    X509_free(certificate);
  }
}

TEST(DERHelpersTest, ReadsAndCollectsMemoryBuffers) {
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_NE(bio, nullptr);
  EXPECT_EQ(collectMemoryBIO(bio), Data{});
  ASSERT_EQ(BIO_write(bio, "abcdef", 6), 6);
  EXPECT_EQ(collectMemoryBIO(bio), (Data{'a', 'b', 'c', 'd', 'e', 'f'}));
  BIO_free(bio);

  bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(BIO_write(bio, "abc", 3), 3);
  Data bytes(8, 0xEE);
  // More asked than held: one read, a short count, no retry.
  EXPECT_EQ(readAllFromBIO(bytes, bio, 5), 3);
  EXPECT_EQ(bytes, (Data{'a', 'b', 'c', 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
  // Never past the end of the byte string, never a negative count.
  ASSERT_EQ(BIO_write(bio, "0123456789", 10), 10);
  Data small(4);
  EXPECT_EQ(readAllFromBIO(small, bio, 5), -1);
  EXPECT_EQ(readAllFromBIO(small, bio, -1), -1);
  EXPECT_EQ(readAllFromBIO(small, nullptr, 1), -1);
  EXPECT_EQ(readAllFromBIO(small, bio, 4), 4);
  EXPECT_EQ(small, (Data{'0', '1', '2', '3'}));
  BIO_free(bio);
  EXPECT_EQ(collectMemoryBIO(nullptr), std::nullopt);
}

}  // namespace
}  // namespace corvantis::crypto

/*
 * Checks wrapping and unwrapping of OpenVPN tls-crypt-v2 client keys, against the openvpn command
 * and against bytes assembled by hand. A client key file holds 256 bytes of plain key, then the
 * wrapped key: a 32-byte tag, the encrypted key with its metadata, and a 2-byte big-endian length.
 * Unwrapping checks the length field first, then the tag, then the size of the decrypted payload,
 * and the expected errors depend on that order. The tests that run openvpn need it on the path,
 * and they exchange files with it through a temporary folder.
 */
#include "CorvantisCrypto/PKI/TLSCryptV2.hpp"

#include <gtest/gtest.h>

#include "CorvantisCrypto/Certificates/Base64.hpp"
#include "CorvantisCrypto/PKI/PKIError.hpp"
#include "PKITestSupport.hpp"

namespace corvantis::crypto {
namespace {

using testing::errorOf;

using ServerKey = OpenVPNTLSCryptV2ServerKey;
using ClientKey = OpenVPNTLSCryptV2ClientKey;
using Metadata = OpenVPNTLSCryptV2Metadata;
using testing::OpenSSLFolder;
using namespace std::chrono_literals;

// Copies the characters without a terminating zero, so sizes and tags cover just the visible text.
Data bytes(const std::string& text) { return Data(text.begin(), text.end()); }

// A wrong server key, a changed tag and changed ciphertext must all end in this one error, so a
// caller can't tell them apart.
const PKIError kAuthenticationFailed = PKIError::invalidInput("OpenVPN tls-crypt-v2 client key authentication failed");

TEST(TLSCryptV2Test, KeysFromOpenVPN) {
  OpenSSLFolder folder;
  const auto metadata = bytes("tamberlyn user data");
  // The commands are joined with &&, so one failing step makes the status non-zero and the test
  // stops before it reads files that may not exist. C is made without metadata, U with the given
  // user data in base64.
  const auto run = folder.run(
      "openvpn --genkey tls-crypt-v2-server S && openvpn --genkey tls-crypt-v2-server other && "
      "openvpn --tls-crypt-v2 S --genkey tls-crypt-v2-client C && "
      "openvpn --tls-crypt-v2 S --genkey tls-crypt-v2-client U " + base64Encoded(metadata));
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string serverText = folder.read("S");
  // openvpn ends lines with a bare newline and closes the file with one. Our own PEM text uses CR
  // LF inside the body and has no final newline, so the reader has to take both forms.
  EXPECT_EQ(serverText.find('\r'), std::string::npos);
  EXPECT_TRUE(serverText.ends_with("-----\n"));
  const auto server = ServerKey::fromPemString(serverText);
  EXPECT_EQ(server.rawData().size(), 128u);

  const auto timestamped = ClientKey::fromPemString(folder.read("C"));
  const auto unwrapped = server.unwrapClientKey(timestamped);
  // The key recovered from the encrypted part must equal the plain copy in the first 256 bytes of
  // the file.
  EXPECT_EQ(unwrapped.keyData, Data(timestamped.rawData().begin(), timestamped.rawData().begin() + 256));
  // Type 1 marks a timestamp, which openvpn adds when it is given no metadata; type 0 marks user
  // data.
  EXPECT_EQ(unwrapped.metadataType(), 1);
  // Asserted rather than expected, because the next line dereferences the optional.
  ASSERT_TRUE(unwrapped.metadataTimestamp());
  EXPECT_LT(std::chrono::abs(*unwrapped.metadataTimestamp() - std::chrono::system_clock::now()), 60s);

  const auto user = server.unwrapClientKey(ClientKey::fromPemString(folder.read("U")));
  EXPECT_EQ(user.metadataType(), 0);
  EXPECT_EQ(user.metadataPayload(), metadata);
  EXPECT_FALSE(user.metadataTimestamp());

  Data flipped = timestamped.rawData();
  // The ciphertext starts at 256 + 32 = 288, so byte 300 lies inside it and the tag no longer
  // matches what is decrypted.
  flipped[300] ^= 0x10;
  EXPECT_EQ(errorOf([&] { server.unwrapClientKey(ClientKey::fromRawData(flipped)); }), kAuthenticationFailed);
  EXPECT_EQ(errorOf([&] { ServerKey::fromPemString(folder.read("other")).unwrapClientKey(timestamped); }),
            kAuthenticationFailed);
}

TEST(TLSCryptV2Test, OpenVPNTakesOurServerKey) {
  const auto server = ServerKey::generate();
  const std::string pem = server.pemString();
  EXPECT_TRUE(pem.starts_with("-----BEGIN OpenVPN tls-crypt-v2 server key-----\n"));
  EXPECT_TRUE(pem.ends_with("\n-----END OpenVPN tls-crypt-v2 server key-----"));
  // The begin line with its newline takes 48 characters, and the newline with the end marker takes
  // 46, which leaves only the base64 body.
  const std::string body = pem.substr(48, pem.size() - 48 - 46);
  // 128 bytes make 43 base64 groups, or 172 characters: two full lines of 64 and one of 44, with a
  // two-character CR LF after each full line.
  EXPECT_EQ(body.size(), 64u + 2 + 64 + 2 + 44);
  EXPECT_EQ(body.substr(64, 2), "\r\n");
  EXPECT_EQ(body.substr(130, 2), "\r\n");
  EXPECT_EQ(ServerKey::fromPemString(pem), server);

  OpenSSLFolder folder;
  folder.write("ours", pem);
  const auto run = folder.run("openvpn --tls-crypt-v2 ours --genkey tls-crypt-v2-client X");
  ASSERT_EQ(run.status, 0) << run.output;
  const auto client = ClientKey::fromPemString(folder.read("X"));
  // The key was made by openvpn without metadata, so a matching tag and type 1 show that it read
  // our server key the way we do.
  EXPECT_EQ(server.unwrapClientKey(client).metadataType(), 1);
  // Our client key files read back from their PEM text.
  const auto ours = server.generateClientKey(Metadata::user(bytes("x")));
  EXPECT_EQ(ClientKey::fromPemString(ours.pemString()), ours);
}

TEST(TLSCryptV2Test, WrappingLayout) {
  const auto server = ServerKey::generate();
  const struct {
    const char* name;
    Metadata metadata;
    // The size is 256 + 32 + 256 + 2 = 546 plus the encoded metadata, whose first byte is the
    // type. Empty user data encodes to 1 byte and gives 547; a timestamp encodes to 9 and gives
    // 555.
    std::size_t size;
    // The length field counts the wrapped key including the field itself but not the plain key in
    // front: 547 - 256 = 291, which is 0x0123.
    std::uint8_t lengthHigh, lengthLow;
  } cases[] = {
      {"empty user data", Metadata::user({}), 547, 0x01, 0x23},
      {"timestamp", Metadata::timestamp(std::chrono::system_clock::now()), 555, 0x01, 0x2B},
      {"largest", Metadata::user(Data(733, 0xAB)), 1280, 0x04, 0x00},
  };
  for (const auto& c : cases) {
    const auto client = server.generateClientKey(c.metadata);
    const Data& raw = client.rawData();
    ASSERT_EQ(raw.size(), c.size) << c.name;
    EXPECT_EQ(raw[raw.size() - 2], c.lengthHigh) << c.name;
    EXPECT_EQ(raw[raw.size() - 1], c.lengthLow) << c.name;
    const auto unwrapped = server.unwrapClientKey(client);
    EXPECT_EQ(unwrapped.keyData, Data(raw.begin(), raw.begin() + 256)) << c.name;
    EXPECT_EQ(unwrapped.metadata, c.metadata.encodedData()) << c.name;
  }
  // 733 bytes and the type byte fill the wrapped key to exactly 1024 bytes; one more would make it
  // 1025.
  EXPECT_EQ(errorOf([&] { server.generateClientKey(Metadata::user(Data(734, 0))); }),
            PKIError::invalidInput("OpenVPN tls-crypt-v2 metadata exceeds maximum size"));
  const auto a = server.generateClientKey(Metadata::user(bytes("same")));
  const auto b = server.generateClientKey(Metadata::user(bytes("same")));
  EXPECT_NE(a, b);
  // These 32 bytes are the tag. Its first 16 bytes serve as the IV for the encryption, so a
  // repeated tag would repeat the key stream under the same server key.
  EXPECT_NE(Data(a.rawData().begin() + 256, a.rawData().begin() + 288),
            Data(b.rawData().begin() + 256, b.rawData().begin() + 288));
}

TEST(TLSCryptV2Test, TamperedFiles) {
  const auto server = ServerKey::generate();
  const auto client = server.generateClientKey(Metadata::user(bytes("who")));
  const auto expected = server.unwrapClientKey(client);
  // Flips one bit in a copy, so each check starts from the intact client key.
  const auto changed = [&](std::size_t at) {
    Data raw = client.rawData();
    raw[at] ^= 0x01;
    return ClientKey::fromRawData(raw);
  };
  EXPECT_EQ(errorOf([&] { server.unwrapClientKey(changed(256)); }), kAuthenticationFailed);  // tag
  EXPECT_EQ(errorOf([&] { server.unwrapClientKey(changed(300)); }), kAuthenticationFailed);  // ciphertext
  // The last byte is the low half of the length field. The tag covers that field too, but the
  // length is compared first, so this gives its own error.
  EXPECT_EQ(errorOf([&] { server.unwrapClientKey(changed(client.rawData().size() - 1)); }),
            PKIError::invalidInput("Invalid OpenVPN tls-crypt-v2 wrapped client key length field"));
  // The plain client key in front is never read.
  EXPECT_EQ(server.unwrapClientKey(changed(0)), expected);

  // The smallest file: a 34-byte wrapped key of tag and length field only.
  Data smallest(256, 0);
  // 0x0022 is 34: 32 bytes of tag and 2 of length.
  const Data length{0x00, 0x22};
  // With no plaintext, the tag covers the length field alone. It has to be correct here, or
  // unwrapping would stop at authentication and never reach the payload size check.
  Data tag = PKIBuilder::hmacSHA256(PKIBuilder::splitTLSCryptV2ServerKey(server.rawData()).hmacKey, length);
  smallest.insert(smallest.end(), tag.begin(), tag.end());
  smallest.insert(smallest.end(), length.begin(), length.end());
  EXPECT_EQ(errorOf([&] { server.unwrapClientKey(ClientKey::fromRawData(smallest)); }),
            PKIError::invalidInput("OpenVPN tls-crypt-v2 payload is too short"));
  // Byte 260 is in the tag. The payload is still too short, but the tag is checked before it, so
  // the authentication error wins.
  smallest[260] ^= 1;
  EXPECT_EQ(errorOf([&] { server.unwrapClientKey(ClientKey::fromRawData(smallest)); }), kAuthenticationFailed);

  // A wrapped key made elsewhere may carry no metadata at all.
  const auto keys = PKIBuilder::splitTLSCryptV2ServerKey(server.rawData());
  const Data clientKey(256, 0x42);
  // 0x0122 is 290: tag 32, encrypted client key 256, length 2.
  const Data field{0x01, 0x22};
  // The tag is computed over the length field followed by the plaintext, although the field is
  // stored last in the file.
  Data authenticated = field;
  authenticated.insert(authenticated.end(), clientKey.begin(), clientKey.end());
  const Data bareTag = PKIBuilder::hmacSHA256(keys.hmacKey, authenticated);
  // The tag must exist before this step, because its first 16 bytes are the IV. Unwrapping reads
  // the IV from the stored tag in the same way.
  const Data ciphertext = PKIBuilder::aes256CTR(keys.aesKey, std::span(bareTag).first(16), clientKey);
  Data bare = clientKey;
  bare.insert(bare.end(), bareTag.begin(), bareTag.end());
  bare.insert(bare.end(), ciphertext.begin(), ciphertext.end());
  bare.insert(bare.end(), field.begin(), field.end());
  const auto unwrapped = server.unwrapClientKey(ClientKey::fromRawData(bare));
  EXPECT_EQ(unwrapped.keyData, clientKey);
  EXPECT_TRUE(unwrapped.metadata.empty());
  // With no metadata there is no type byte, so the type is absent rather than 0, which would mean
  // user data.
  EXPECT_FALSE(unwrapped.metadataType());
}

TEST(TLSCryptV2Test, KeySizes) {
  const auto serverSize = PKIError::invalidInput("OpenVPN tls-crypt-v2 server key must be 128 bytes");
  EXPECT_EQ(errorOf([] { ServerKey::fromRawData(Data(127)); }), serverSize);
  EXPECT_EQ(errorOf([] { ServerKey::fromRawData(Data(129)); }), serverSize);
  EXPECT_NO_THROW(ServerKey::fromRawData(Data(128, 0xEE)));
  const auto tooShort = PKIError::invalidInput("OpenVPN tls-crypt-v2 client key is too short");
  // The least size is 256 + 32 + 2 = 290, a plain key with an empty wrapped key; the greatest is
  // 256 + 1024 = 1280.
  EXPECT_EQ(errorOf([] { ClientKey::fromRawData(Data(289)); }), tooShort);
  EXPECT_NO_THROW(ClientKey::fromRawData(Data(290)));
  EXPECT_NO_THROW(ClientKey::fromRawData(Data(1280)));
  EXPECT_EQ(errorOf([] { ClientKey::fromRawData(Data(1281)); }),
            PKIError::invalidInput("OpenVPN tls-crypt-v2 wrapped key exceeds maximum size"));
  // Building a client key from raw bytes checks only the size. The length field is not looked at
  // until unwrapping, so the same 290 bytes pass above and fail here.
  EXPECT_EQ(errorOf([] { ServerKey::generate().unwrapClientKey(ClientKey::fromRawData(Data(290))); }),
            PKIError::invalidInput("Invalid OpenVPN tls-crypt-v2 wrapped client key length field"));
}

TEST(TLSCryptV2Test, PEMBlocks) {
  const auto server = ServerKey::fromRawData(Data(128, 0x11));
  const auto client = ServerKey::generate().generateClientKey(Metadata::user({}));
  const std::string serverLabel(ServerKey::pemLabel);
  const std::string clientLabel(ClientKey::pemLabel);
  const std::string pem = server.pemString();
  std::string loose = "comment\n" + pem + "\nmore";
  for (const auto& line : {std::string("\r\n"), std::string("\n")}) {
    // Searching from 60 skips the comment and the begin line, which end at 55. The first pass puts
    // blanks before the CR LF of the first body line, the second puts them between its CR and LF,
    // so the reader must ignore white space in both places.
    const auto at = loose.find(line, 60);
    loose.insert(at, " \t");
  }
  EXPECT_EQ(ServerKey::fromPemString(loose), server);
  EXPECT_EQ(ClientKey::fromPemString(client.pemString()), client);
  EXPECT_EQ(errorOf([&] { ServerKey::fromPemString(client.pemString()); }),
            PKIError::invalidInput("Invalid PEM block for " + serverLabel));
  EXPECT_EQ(errorOf([&] { ClientKey::fromPemString(pem); }), PKIError::invalidInput("Invalid PEM block for " + clientLabel));
  const std::string begin = "-----BEGIN " + serverLabel + "-----";
  const std::string end = "-----END " + serverLabel + "-----";
  EXPECT_EQ(errorOf([&] { ServerKey::fromPemString(begin + "\nAA*A\n" + end); }),
            PKIError::invalidInput("Invalid base64 payload for " + serverLabel));
  // An empty body is valid base64 for no bytes, so the error comes from the size check and not
  // from the PEM reader.
  EXPECT_EQ(errorOf([&] { ServerKey::fromPemString(begin + end); }),
            PKIError::invalidInput("OpenVPN tls-crypt-v2 server key must be 128 bytes"));
  EXPECT_EQ(errorOf([&] { ClientKey::fromPemString("-----BEGIN " + clientLabel + "----------END " + clientLabel + "-----"); }),
            PKIError::invalidInput("OpenVPN tls-crypt-v2 client key is too short"));
  // An end marker before the begin marker closes nothing.
  EXPECT_EQ(errorOf([&] { ServerKey::fromPemString(end + "\n" + begin + "\nAAAA"); }),
            PKIError::invalidInput("Invalid PEM block for " + serverLabel));
  // The stray end marker is passed over, and the block is closed by the first end marker after its
  // begin marker.
  EXPECT_EQ(ServerKey::fromPemString(end + "\n" + pem), server);
}

TEST(TLSCryptV2Test, MetadataEncodingAndViews) {
  const auto at = [](double seconds) {
    // The cast cuts towards zero, so times before the epoch move up to the next tick.
    return PKIDate(std::chrono::duration_cast<PKIDate::duration>(std::chrono::duration<double>(seconds)));
  };
  EXPECT_EQ(Metadata::timestamp(at(1.9)).encodedData(), (Data{0x01, 0, 0, 0, 0, 0, 0, 0, 0x01}));
  // -1.5 becomes -1, not -2, and is written as a big-endian two's complement number, hence eight
  // 0xFF bytes.
  EXPECT_EQ(Metadata::timestamp(at(-1.5)).encodedData(), (Data{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Metadata::user({}).encodedData(), (Data{0x00}));
  EXPECT_EQ(Metadata::custom(0x07, {0xAA, 0xBB}).encodedData(), (Data{0x07, 0xAA, 0xBB}));
  EXPECT_EQ(Metadata::custom(0x00, {0x01}).encodedData(), Metadata::user({0x01}).encodedData());
  // The encoded bytes are the same, yet the values differ, since equality also regards which kind
  // of metadata was made.
  EXPECT_NE(Metadata::custom(0x00, {0x01}), Metadata::user({0x01}));
  EXPECT_NE(std::hash<Metadata>()(Metadata::user({1})), std::hash<Metadata>()(Metadata::user({2})));

  using Unwrapped = OpenVPNTLSCryptV2UnwrappedClientKey;
  // The eight bytes after the type give 0x65000000 seconds; the surplus 0xEE behind them is
  // ignored.
  const Unwrapped stamped{Data(256), {0x01, 0, 0, 0, 0, 0x65, 0x00, 0x00, 0x00, 0xEE}};
  EXPECT_EQ(stamped.metadataTimestamp(), PKIDate(std::chrono::seconds(0x65000000)));
  // Only seven bytes follow the type here, one too few for a timestamp. The next case has eight,
  // but its type is 0.
  EXPECT_FALSE((Unwrapped{Data(256), {0x01, 0, 0, 0, 0, 0, 0, 0}}.metadataTimestamp()));
  EXPECT_FALSE((Unwrapped{Data(256), {0x00, 0, 0, 0, 0, 0, 0, 0, 1}}.metadataTimestamp()));
  const Unwrapped empty{Data(256), {}};
  EXPECT_FALSE(empty.metadataType());
  EXPECT_TRUE(empty.metadataPayload().empty());
  EXPECT_TRUE((Unwrapped{Data(256), {0x05}}.metadataPayload().empty()));
}

TEST(TLSCryptV2Test, Primitives) {
  // Key and IV both have the wrong size here, so this also pins that the key is checked first.
  EXPECT_EQ(errorOf([] { PKIBuilder::aes256CTR(Data(31), Data(15), Data(4)); }),
            PKIError::invalidInput("AES-256-CTR key must be 32 bytes"));
  EXPECT_EQ(errorOf([] { PKIBuilder::aes256CTR(Data(32), Data(15), Data(4)); }),
            PKIError::invalidInput("AES-256-CTR IV must be 16 bytes"));
  const Data key(32, 7), iv(16, 9), input = bytes("counter mode runs both ways");
  const Data once = PKIBuilder::aes256CTR(key, iv, input);
  EXPECT_EQ(once.size(), input.size());
  EXPECT_NE(once, input);
  // Counter mode XORs the input with a key stream, so running it again with the same key and IV
  // restores the input, and no padding is added.
  EXPECT_EQ(PKIBuilder::aes256CTR(key, iv, once), input);
  EXPECT_TRUE(PKIBuilder::aes256CTR(key, iv, {}).empty());

  EXPECT_TRUE(PKIBuilder::constantTimeEquals({}, {}));
  EXPECT_FALSE(PKIBuilder::constantTimeEquals(Data{1, 2}, Data{1, 2, 3}));
  EXPECT_FALSE(PKIBuilder::constantTimeEquals(Data{1, 2, 3}, Data{1, 2, 4}));
  EXPECT_TRUE(PKIBuilder::constantTimeEquals(Data{1, 2, 3}, Data{1, 2, 3}));

  EXPECT_EQ(errorOf([] { PKIBuilder::splitTLSCryptV2ServerKey(Data(127)); }),
            PKIError::invalidInput("Invalid OpenVPN tls-crypt-v2 server key length"));
  Data serverKey(128);
  // Each byte holds its own index, so a slice taken from the wrong offset shows up: the AES key
  // must be 0 to 31 and the HMAC key 64 to 95.
  for (std::size_t i = 0; i < serverKey.size(); ++i) serverKey[i] = static_cast<std::uint8_t>(i);
  const auto keys = PKIBuilder::splitTLSCryptV2ServerKey(serverKey);
  EXPECT_EQ(keys.aesKey, Data(serverKey.begin(), serverKey.begin() + 32));
  EXPECT_EQ(keys.hmacKey, Data(serverKey.begin() + 64, serverKey.begin() + 96));

  // RFC 4231, test cases 1 and 2.
  const auto hex = [](const std::string& text) {
    Data out;
    // Takes two digits for each byte, so "b0" becomes 176.
    for (std::size_t i = 0; i < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
  };
  EXPECT_EQ(PKIBuilder::hmacSHA256(Data(20, 0x0b), bytes("Hi There")),
            hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
  EXPECT_EQ(PKIBuilder::hmacSHA256(bytes("Jefe"), bytes("what do ya want for nothing?")),
            hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

}  // namespace
}  // namespace corvantis::crypto

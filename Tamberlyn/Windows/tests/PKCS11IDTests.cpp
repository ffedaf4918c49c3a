/*
 * Checks how a PKCS#11 identifier is read and how it is tied to a certificate. PKCS11URI splits
 * the text into fields and decodes the escapes, with the id decoded to bytes by decodeIDBytes.
 * PKCS11ID::create joins such a URI with a base64 certificate, derives the name to show and keeps
 * the identifier's text unchanged for the answer. A text that is no pkcs11: URI gives a URI
 * without fields and is no error, while a certificate that can't be read gives no object.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Tamberlyn/OpenVPN/PKCS11ID.hpp"
#include "TokenTestSupport.hpp"

using namespace tamberlyn;
using namespace tamberlyn::testing;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters as they are, for the cases in which an escape is expected to stay
// undecoded.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A case with {} as its expected value says that no field at all may be set.
struct URICase {
  const char* name;
  std::string text;
  PKCS11URI expected;
};

// Fields that fill leaves alone keep their default, so each case also states which attributes must
// be absent.
PKCS11URI uri(std::function<void(PKCS11URI&)> fill) {
  PKCS11URI u;
  fill(u);
  return u;
}

TEST(PKCS11URITest, ParsesPathAttributesAsTheirFields) {
  // A piece is split at its first equals sign, so "Model=A=B" gives the model "A=B". A piece
  // without one sets nothing, while "token=" sets an empty text, which differs from an absent
  // token. Text values are decoded only if the result is complete: "%E2%82" is two of the three
  // bytes of a euro sign and stays as written, and "%E2%82%AC" becomes the sign.
  const URICase cases[] = {
      {"spaces around, scheme in upper case, query ignored",
       "  PKCS11:token=My%20Card;object=Auth;id=%01%02?pin-source=file:pin.txt ",
       uri([](auto& u) { u.token = "My Card", u.object = "Auth", u.id = Bytes{0x01, 0x02}; })},
      {"scheme only", "pkcs11:", {}},
      {"query only", "pkcs11:?x=y", {}},
      {"only separators", "pkcs11:;;", {}},
      {"no scheme", "slot=1", {}},
      {"empty", "", {}},
      {"scheme as a word of its own", "pkcs11", {}},
      {"another scheme", "file:token=a", {}},
      {"value holds an equals sign, name in any case", "pkcs11:Model=A=B", uri([](auto& u) { u.model = "A=B"; })},
      {"piece without an equals sign", "pkcs11:serial", {}},
      {"empty name", "pkcs11:=x", uri([](auto& u) { u.extraAttributes[""] = "x"; })},
      {"later piece wins", "pkcs11:token=a;token=b", uri([](auto& u) { u.token = "b"; })},
      {"names are one attribute in any case", "pkcs11:TOKEN=a;Token=b", uri([](auto& u) { u.token = "b"; })},
      {"other attribute", "pkcs11:slot-id=3", uri([](auto& u) { u.extraAttributes["slot-id"] = "3"; })},
      {"other attribute keyed lower case, decoded", "pkcs11:Library-Description=Soft%20HSM",
       uri([](auto& u) { u.extraAttributes["library-description"] = "Soft HSM"; })},
      {"incomplete UTF-8 stays raw", "pkcs11:token=%E2%82", uri([](auto& u) { u.token = "%E2%82"; })},
      {"complete UTF-8 decodes", "pkcs11:token=%E2%82%AC", uri([](auto& u) { u.token = "\u20ac"; })},
      {"malformed escape stays raw", "pkcs11:object=50%", uri([](auto& u) { u.object = "50%"; })},
      {"escape with one digit stays raw", "pkcs11:object=%4g", uri([](auto& u) { u.object = "%4g"; })},
      {"empty id", "pkcs11:id=", uri([](auto& u) { u.id = Bytes{}; })},
      {"empty text value", "pkcs11:token=", uri([](auto& u) { u.token = ""; })},
      {"every standard field",
       "pkcs11:model=M;token=T;manufacturer=F;serial=S;id=%ff;object=O;type=cert",
       uri([](auto& u) {
         // The id %ff becomes the single byte 0xff. That byte is no valid UTF-8, which is allowed
         // here because the id is held as bytes and not as text.
         u.model = "M", u.token = "T", u.manufacturer = "F", u.serial = "S", u.id = Bytes{0xff}, u.object = "O",
         u.type = "cert";
       })},
      {"line ends trimmed", "\r\npkcs11:token=a\n", uri([](auto& u) { u.token = "a"; })},
      // Captured from p11tool --list-all-certs against a SoftHSM token.
      {"p11tool certificate",
       "pkcs11:model=SoftHSM%20v2;manufacturer=SoftHSM%20project;serial=4d872add358bc1d4;token=Tamberlyn%20Card;"
       "id=%0A%1B;object=Alice%20Auth;type=cert",
       uri([](auto& u) {
         u.model = "SoftHSM v2", u.manufacturer = "SoftHSM project", u.serial = "4d872add358bc1d4",
         u.token = "Tamberlyn Card", u.id = Bytes{0x0a, 0x1b}, u.object = "Alice Auth", u.type = "cert";
       })},
      {"p11tool token", "pkcs11:model=p11-kit-trust;manufacturer=PKCS%2311%20Kit;serial=1;token=System%20Trust",
       uri([](auto& u) {
         // The escape %23 stands for "#", so the manufacturer reads "PKCS#11 Kit".
         u.model = "p11-kit-trust", u.manufacturer = "PKCS#11 Kit", u.serial = "1", u.token = "System Trust";
       })},
      // openvpn --show-pkcs11-ids names objects in its own serialized form, not as a URI.
      {"openvpn serialized id", "SoftHSM\\x20project/SoftHSM\\x20v2/4d872add358bc1d4/Tamberlyn\\x20Card/0A1B", {}},
  };
  // The fields are compared one by one first, so that a failure names the field. The last line
  // then checks that the type's own equality agrees with them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PKCS11URI parsed(c.text);
    EXPECT_EQ(parsed.model, c.expected.model);
    EXPECT_EQ(parsed.token, c.expected.token);
    EXPECT_EQ(parsed.manufacturer, c.expected.manufacturer);
    EXPECT_EQ(parsed.serial, c.expected.serial);
    EXPECT_EQ(parsed.id, c.expected.id);
    EXPECT_EQ(parsed.object, c.expected.object);
    EXPECT_EQ(parsed.type, c.expected.type);
    EXPECT_EQ(parsed.extraAttributes, c.expected.extraAttributes);
    EXPECT_TRUE(parsed == c.expected);
  }
}

TEST(PKCS11URITest, DecodesIdBytesEscapeByEscape) {
  // The two characters after a percent sign are read as a number, so a sign is accepted: "%+5"
  // gives 5 and "%-0" gives 0, but "%-1" is no byte and stays as text. A bad escape does not end
  // the decoding: in "%%41" the first percent sign is kept, and the "%41" after it becomes 0x41.
  const std::pair<const char*, Bytes> cases[] = {
      {"%01%0a", {0x01, 0x0a}},
      {"%0A%Ff", {0x0a, 0xff}},
      {"%zz", bytes("%zz")},
      {"%4", bytes("%4")},
      {"ab%4", bytes("ab%4")},
      {"%+5", {0x05}},
      {"%-0", {0x00}},
      {"%-1", bytes("%-1")},
      {"%+g", bytes("%+g")},
      {"%%41", {'%', 0x41}},
      {"A", {0x41}},
      {"\xc3\xa9", {0xc3, 0xa9}},
      {"%", bytes("%")},
      {"", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(PKCS11URI::decodeIDBytes(text), expected) << text;
}

TEST(PKCS11IDTest, KeepsTheIdentifierAsReceivedAndNamesTheCertificate) {
  struct Case {
    const char* name;
    // A list of pairs keeps the order and lets an attribute occur twice, which the case with two
    // organizations needs.
    std::vector<std::pair<std::string, std::string>> subject;
    std::string displayName;
  };
  // An e-mail address is preferred to an organization for the brackets, and of several
  // organizations the first is taken. Without a common name the e-mail address or organization
  // stands alone, and with none of the three the name is "Unknown".
  const Case cases[] = {
      {"common name and organization", {{"CN", "Alice"}, {"O", "Example"}}, "Alice (Example)"},
      {"e-mail before organization", {{"CN", "Alice"}, {"O", "Example"}, {"emailAddress", "alice@example.org"}},
       "Alice (alice@example.org)"},
      {"first organization", {{"CN", "Bob"}, {"O", "First"}, {"O", "Second"}}, "Bob (First)"},
      {"common name only", {{"CN", "Carol"}}, "Carol"},
      {"organization only", {{"O", "Example"}}, "Example"},
      {"e-mail only", {{"emailAddress", "dave@example.org"}}, "dave@example.org"},
      {"other attributes only", {{"C", "DE"}}, "Unknown"},
      {"no subject", {}, "Unknown"},
  };
  // The spaces around the identifier must survive in originalURIString, while the parsed token and
  // id show that reading it is not disturbed by them.
  const std::string identifier = "  pkcs11:token=My%20Card;id=%01 ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = PKCS11ID::create(base64Certificate(c.subject), identifier);
    // The checks below dereference the entry, so the test has to stop here if there is none.
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->displayName(), c.displayName);
    EXPECT_EQ(entry->originalURIString, identifier);
    EXPECT_EQ(entry->uri.token, "My Card");
    EXPECT_EQ(entry->uri.id, Bytes{0x01});
    ASSERT_TRUE(entry->certificate);
  }
}

TEST(PKCS11IDTest, MakesNoObjectWithoutACertificate) {
  const std::string certificate = aliceCertificate();
  const char* uriText = "pkcs11:token=a";
  // The identifier is a good one throughout, so a missing object comes from the certificate data
  // alone. One line break inside an otherwise valid certificate is enough to have it refused.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not base64", "not base64 at all!"},
      {"base64 of something else", "aGVsbG8gd29ybGQ="},
      {"white space inside", certificate.substr(0, 40) + "\n" + certificate.substr(40)},
      {"truncated", certificate.substr(0, certificate.size() / 2)},
  };
  for (const auto& [name, data] : cases) EXPECT_FALSE(PKCS11ID::create(data, uriText)) << name;
  // An identifier that is no URI still makes an object that can be chosen and sent back.
  auto plain = PKCS11ID::create(certificate, "SoftHSM\\x20project/SoftHSM\\x20v2/4d87/Card/0A1B");
  ASSERT_TRUE(plain);
  // The parsed URI equals one made from nothing, yet the entry exists and keeps its text.
  EXPECT_TRUE(plain->uri == PKCS11URI());
  EXPECT_EQ(plain->originalURIString, "SoftHSM\\x20project/SoftHSM\\x20v2/4d87/Card/0A1B");
}

}  // namespace

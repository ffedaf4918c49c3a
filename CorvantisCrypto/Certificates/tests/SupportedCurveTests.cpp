/*
 * Compares the library's curve lists with what the installed openssl command can do, so the
 * expected values are worked out on the machine that runs the tests. The first two tests rebuild
 * the lists by generating keys with the command; the next two pin the texts, key types and lookups
 * by name. The last one calls the name list from several threads at once. OpenSSL short names such
 * as prime256v1 and the library's own texts such as secp256r1 are separate name spaces, and the
 * tests keep them apart.
 */
#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include <algorithm>
#include <future>
#include <set>
#include <sstream>

#include "CorvantisCrypto/Certificates/Key.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLECCurveDescriptor.hpp"
#include "tests/support/CertificateTestSupport.hpp"

namespace corvantis::crypto {
namespace {

using Curve = Key::SupportedCurve;

// Only the exit status counts, so both output streams are discarded. The arguments go into a shell
// command line as they are, so callers must pass text that needs no quoting.
bool opensslSucceeds(const std::string& arguments) {
  return test::runCommand("openssl " + arguments + " >/dev/null 2>&1").exitCode == 0;
}

// Every curve `openssl ecparam -list_curves` names, each checked by generating a key with the
// command, is exactly our usable list.
TEST(SupportedCurveTest, UsableCurvesAreWhatTheOpenSSLCommandCanGenerate) {
  auto listing = test::runCommand("openssl ecparam -list_curves");
  ASSERT_EQ(listing.exitCode, 0);
  std::set<std::string> expected;
  std::istringstream lines(listing.output);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    // A line without a colon names no curve, for instance one that only continues a description.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are indented and padded before the colon: "  secp384r1 " becomes "secp384r1". Inner
    // characters and case stay, since the name goes back to the command below.
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    // Being listed is not enough. A curve the command names but cannot generate a key for must be
    // absent from our list too.
    if (!opensslSucceeds("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + name)) continue;
    expected.insert(name);
  }
  // Without this, a listing that could not be parsed would agree with an empty list of ours.
  ASSERT_FALSE(expected.empty());

  const auto& names = Key::supportedOpenSSLCurveNames();
  // The set hides order and duplicates, which is why both are checked separately below.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  // Code-point order, so a name with an upper-case initial stands before every lower-case one.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Looking at neighbours finds every duplicate only because the names are sorted.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  // A missing name gives end(), so the comparison below also fails when prime256v1 is absent.
  const auto position = [&](const std::string& name) { return std::find(names.begin(), names.end(), name); };
  EXPECT_LT(position("prime256v1"), position("secp384r1"));

  const auto& curves = usableOpenSSLCurves();
  // Stops the test on a mismatch, because the loop uses one index for both lists.
  ASSERT_EQ(curves.size(), names.size());
  for (std::size_t i = 0; i < curves.size(); ++i) {
    EXPECT_EQ(curves[i].shortName, names[i]);
    EXPECT_TRUE(isSupportedCurveNID(curves[i].nid));
  }
  // Zero is OpenSSL's undefined NID. The two after it are real NIDs, but of key algorithms and not
  // of named EC groups.
  EXPECT_FALSE(isSupportedCurveNID(0));
  EXPECT_FALSE(isSupportedCurveNID(NID_X25519));
  EXPECT_FALSE(isSupportedCurveNID(NID_ED25519));
}

TEST(SupportedCurveTest, SupportedListFollowsTheProbes) {
  // Filled in the order of kAllSupportedCurves, because comparing vectors compares positions as
  // well.
  std::vector<Curve> expected;
  const auto usable = [](const char* name) {
    const auto& names = Key::supportedOpenSSLCurveNames();
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // OpenSSL's name for secp256r1 is prime256v1; the other two have the same name on both sides.
  if (usable("prime256v1")) expected.push_back(Curve::secp256r1);
  if (usable("secp384r1")) expected.push_back(Curve::secp384r1);
  if (usable("secp521r1")) expected.push_back(Curve::secp521r1);
  // The EdDSA curves are not in the EC name list, so the command is asked directly.
  if (opensslSucceeds("genpkey -algorithm ED25519")) expected.push_back(Curve::ed25519);
  if (opensslSucceeds("genpkey -algorithm ED448")) expected.push_back(Curve::ed448);
  EXPECT_EQ(Key::supportedCurves(), expected);

  std::vector<Curve> ecOnly;
  std::copy_if(expected.begin(), expected.end(), std::back_inserter(ecOnly),
               [](Curve c) { return keyType(c) == Key::KeyType::ec; });
  EXPECT_EQ(Key::supportedECCurves(), ecOnly);
  // Runs over all known curves and not just the expected ones, so that a false answer is checked
  // where a curve is unusable.
  for (Curve curve : kAllSupportedCurves) {
    EXPECT_EQ(Key::isCurveSupported(curve), std::find(expected.begin(), expected.end(), curve) != expected.end());
  }
}

TEST(SupportedCurveTest, CurveTextsAndKeyTypes) {
  const std::vector<std::tuple<Curve, std::string, Key::KeyType>> table = {
      {Curve::secp256r1, "secp256r1", Key::KeyType::ec}, {Curve::secp384r1, "secp384r1", Key::KeyType::ec},
      {Curve::secp521r1, "secp521r1", Key::KeyType::ec}, {Curve::ed25519, "ed25519", Key::KeyType::ed25519},
      {Curve::ed448, "ed448", Key::KeyType::ed448},
  };
  // A curve added to the library must be added to this table as well, at the same position.
  ASSERT_EQ(table.size(), kAllSupportedCurves.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& [curve, text, type] = table[i];
    EXPECT_EQ(kAllSupportedCurves[i], curve);
    EXPECT_EQ(rawValue(curve), text);
    EXPECT_EQ(supportedCurveFromRawValue(text), curve);
    EXPECT_EQ(keyType(curve), type);
  }
  // The text must match exactly, in case too, and an OpenSSL name is not accepted as a raw value.
  EXPECT_FALSE(supportedCurveFromRawValue("Ed25519"));
  EXPECT_FALSE(supportedCurveFromRawValue("prime256v1"));
}

TEST(SupportedCurveTest, LookupsByName) {
  // This OpenSSL has all of these; the table assumes it.
  ASSERT_TRUE(Key::isCurveSupported(Curve::secp256r1));
  ASSERT_TRUE(Key::isCurveSupported(Curve::ed25519));
  struct Case {
    std::string name;
    bool named;    // isCurveSupported(named:)
    bool openssl;  // isOpenSSLCurveSupported(named:)
  };
  // Outer whitespace is trimmed, then the text is tried as given and lower-cased. "SECP384R1\n"
  // becomes "secp384r1" and matches in both lookups, while "BRAINPOOLP384R1" becomes
  // "brainpoolp384r1", which is no curve's spelling. The dotted number is the object identifier of
  // P-256.
  const std::vector<Case> cases = {
      {" Prime256V1 ", true, true},
      {"secp256r1", true, false},  // not an OpenSSL name for P-256
      {"SECP384R1\n", true, true},
      {"secp521r1", true, true},
      {"ED25519", true, false},  // EdDSA is no EC curve
      {"ed448", Key::isCurveSupported(Curve::ed448), false},
      {"1.2.840.10045.3.1.7", true, true},
      {"brainpoolP384r1", true, true},
      {"  brainpoolP384r1\t", true, true},
      {"BRAINPOOLP384R1", false, false},  // only the text as given and its lower-cased form count
      {"secp256k1", true, true},
      {"prime256v1 x", false, false},
      {"X25519", false, false},
      {"P-256", false, false},
      {"", false, false},
      {" \n\t", false, false},
  };
  for (const auto& c : cases) {
    // The quotes make blanks and empty names visible in a failure message.
    SCOPED_TRACE("\"" + c.name + "\"");
    EXPECT_EQ(Key::isCurveSupported(c.name), c.named);
    EXPECT_EQ(Key::isOpenSSLCurveSupported(c.name), c.openssl);
  }
}

TEST(SupportedCurveTest, ConcurrentFirstCallersSeeOneResult) {
  std::vector<std::future<std::vector<std::string>>> callers;
  for (int i = 0; i < 8; ++i) {
    // The async policy gives each caller a thread of its own, where the default policy could delay
    // the call until get(). The lambda returns a copy of the list.
    callers.push_back(std::async(std::launch::async, [] { return Key::supportedOpenSSLCurveNames(); }));
  }
  // A future gives up its value only once, so the first result is kept and the loop starts at 1.
  const auto first = callers.front().get();
  for (std::size_t i = 1; i < callers.size(); ++i) EXPECT_EQ(callers[i].get(), first);
}

}  // namespace
}  // namespace corvantis::crypto

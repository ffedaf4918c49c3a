// The keychain's identities, imported with tamberlyn-keychain into a gnome-keyring on a private
// session bus, as the identity picker and the connections see them.

#include "Tamberlyn/Connections/Keychain.hpp"

#include "tests/support/IdentityFiles.hpp"
#include "tests/support/SecretServiceSession.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>

namespace tamberlyn {
namespace {

using corvantis::Data;
using corvantis::crypto::Key;
using platform::test::IdentityFiles;

// Used both to make the p12 files and to import them, so the two have to agree.
const std::string password = "p12-Password-77aa";

// Gives each test a keyring holding one RSA and one EC identity, or skips it where the programs
// are missing.
class KeychainIdentityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto missing = platform::test::SecretServiceSession::missingProgram(true))
            GTEST_SKIP() << *missing;
        if (!platform::test::findProgram("openssl"))
            GTEST_SKIP() << "openssl is not installed";
        // Started only after the skip checks, hence the pointer. The session must be up before the
        // imports, which need a keyring to store into.
        session = std::make_unique<platform::test::SecretServiceSession>(true);
        ASSERT_TRUE(session->ready()) << session->daemonLog();
        rsa = files.make("rsa-user", "rsa", password);
        ec = files.make("ec-user", "ec", password);
        ASSERT_FALSE(rsa.p12.empty() || ec.p12.empty());
        // The order matters: the tests expect RSA at index 0 and EC at index 1.
        ASSERT_EQ(IdentityFiles::import(rsa, password), 0);
        ASSERT_EQ(IdentityFiles::import(ec, password), 0);
    }


    std::unique_ptr<platform::test::SecretServiceSession> session;
    IdentityFiles files;
    IdentityFiles::Made rsa;
    IdentityFiles::Made ec;
};

TEST_F(KeychainIdentityTest, EveryDomainButTokensListsTheUsersIdentitiesInImportOrder)
{
    // An unknown name lists the same two identities as a known one; only "dynamic" lists none.
    const std::pair<const char*, std::size_t> domains[] = {
        {"user", 2}, {"system", 2}, {"all", 2}, {"none", 2}, {"no-such-domain", 2}, {"dynamic", 0},
    };
    for (const auto& [name, count] : domains) {
        SCOPED_TRACE(name);
        auto list = Keychain::identities(keychainDomainIndex(name));
        ASSERT_EQ(list.size(), count);
        // Nothing to index in an empty list; the assertion above has ended the test if the count
        // was wrong.
        if (count == 0)
            continue;
        EXPECT_TRUE(list[0]->matchesFingerprint(rsa.sha256));
        EXPECT_TRUE(list[1]->matchesFingerprint(ec.sha256));
        for (const auto& identity : list) {
            EXPECT_FALSE(identity->onToken());
            EXPECT_EQ(identity->key()->keyClass(), Key::KeyClass::privateKey);
        }
    }
}

TEST_F(KeychainIdentityTest, IdentitiesAreFoundAgainByEitherFingerprint)
{
    auto list = Keychain::identities(KeychainDomain::all);
    for (const auto* made : {&rsa, &ec}) {
        // Both digests of one certificate must lead to a single identity, so the hit is checked
        // against SHA-256 even when the search used SHA-1.
        for (const auto& fingerprint : {made->sha1, made->sha256}) {
            SCOPED_TRACE(fingerprint);
            auto found = corvantis::crypto::identitiesMatchingFingerprint(fingerprint, list);
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found.front()->certificate()->sha256Fingerprint(), made->sha256);
        }
    }
}

TEST_F(KeychainIdentityTest, KeysSignWhatOpensslVerifies)
{
    const std::string data = "data the server asks the client to sign";
    // Sized beforehand because SHA256 writes straight into the buffer.
    Data digest(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
    // PKCS#1 signing takes the DigestInfo the caller built.
    Data digestInfo = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    // The 19 bytes of prefix and the 32 of the digest make the 51 bytes handed to the raw RSA
    // algorithm, while PSS and ECDSA get the bare digest.
    digestInfo.insert(digestInfo.end(), digest.begin(), digest.end());

    auto list = Keychain::identities(KeychainDomain::user);
    ASSERT_EQ(list.size(), 2u);
    struct Case {
        const char* name;
        std::size_t identity;
        Key::SignatureAlgorithm algorithm;
        // A reference, so digest and digestInfo must outlive the table.
        const Data& input;
        std::string opensslOptions;
    };
    // The identity column is an index in import order. For PSS, a salt length of -2 lets openssl
    // work out the length from the signature when verifying.
    const Case cases[] = {
        {"RSA PKCS#1", 0, Key::SignatureAlgorithm::rsaRawPKCS1, digestInfo, ""},
        {"RSA PSS", 0, Key::SignatureAlgorithm::rsaPSSSHA256, digest,
         "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:-2"},
        {"ECDSA", 1, Key::SignatureAlgorithm::ecdsaSHA256, digest, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto signed_ = list[c.identity]->key()->sign(c.input, c.algorithm);
        // Ends the test with the key's own error before the empty optional would be dereferenced.
        ASSERT_TRUE(signed_.signature) << signed_.error.value_or("");
        const auto& made = c.identity == 0 ? rsa : ec;
        // The verifier is given the data, not the digest, so a signature over a wrongly built
        // input fails here.
        EXPECT_TRUE(files.opensslVerifies(made, data, *signed_.signature, c.opensslOptions));
        // One added character must break the signature; otherwise a verifier that accepts
        // everything would pass.
        EXPECT_FALSE(files.opensslVerifies(made, data + ".", *signed_.signature, c.opensslOptions));
    }
}

// Uses no fixture, since it needs a bus without a keyring: the identities then come back as an
// empty list.
TEST(KeychainIdentities, NoSecretServiceListsNone)
{
    if (auto missing = platform::test::SecretServiceSession::missingProgram(false))
        GTEST_SKIP() << *missing;
    platform::test::SecretServiceSession session(false);
    ASSERT_TRUE(session.ready());
    EXPECT_TRUE(Keychain::identities(KeychainDomain::all).empty());
}

} // namespace
} // namespace tamberlyn

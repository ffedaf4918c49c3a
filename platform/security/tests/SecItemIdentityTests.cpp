// Identity items against a real gnome-keyring on a private session bus, imported the way a user
// does it: openssl-made PKCS#12 files through tamberlyn-keychain.

#include "platform/foundation/Base64.hpp"
#include "platform/security/SecItem.hpp"
#include "platform/security/SecItemIdentity.hpp"
#include "tests/support/IdentityFiles.hpp"
#include "tests/support/SecretServiceSession.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace platform {
namespace {

using test::IdentityFiles;
using test::SecretServiceSession;

// TearDown looks for this very text in the daemons' log, so it has to be a string that would not
// turn up there by chance.
const std::string p12Password = "p12-Password-5e1c";

// Names no hash and no reference, so it matches all identities; tests narrow it by setting one of
// the two.
SecItem::Query identityQuery()
{
    SecItem::Query q;
    q.itemClass = SecItem::Class::identity;
    return q;
}

// Returns whatever identities the call filled in, which is an empty list when it found none. Pass
// status to tell an empty keyring (errSecItemNotFound) from a keychain that cannot be reached
// (errSecNotAvailable).
std::vector<SecItem::Identity> listIdentities(SecItem::Query q = identityQuery(), OSStatus* status = nullptr)
{
    SecItem::Result result;
    OSStatus s = SecItem::copyMatching(q, &result);
    if (status)
        *status = s;
    return result.identities;
}

bool contains(const std::string& haystack, const std::vector<std::uint8_t>& needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Gives each test its own bus, keyring and folder of openssl-made files. Keys made through make()
// are remembered, so that TearDown can look for them in everything the session wrote.
class SecItemIdentityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both programs are looked for before a session starts; a machine without them skips the
        // test instead of failing it.
        if (auto missing = SecretServiceSession::missingProgram(true))
            GTEST_SKIP() << *missing;
        if (!test::findProgram("openssl"))
            GTEST_SKIP() << "openssl is not installed";
        session_ = std::make_unique<SecretServiceSession>(true);
        ASSERT_TRUE(session_->ready()) << session_->daemonLog();
    }

    void TearDown() override
    {
        // TearDown runs after a skipped SetUp too, and then there is no session to look at.
        if (!session_)
            return;
        // Neither the keyring's files nor the daemons' log hold a key in the clear.
        std::string logs = session_->daemonLog();
        EXPECT_EQ(logs.find(p12Password), std::string::npos);
        for (const auto& file : session_->filesUnderHome()) {
            std::string text = test::fileText(file);
            EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << file;
            for (const auto& key : madeKeys_) {
                EXPECT_FALSE(contains(text, key)) << "key material in " << file;
                // Forty Base64 characters carry the first 30 bytes of the key (40 / 4 * 3). A
                // prefix that short also fits on one line of Base64 that was wrapped.
                std::string base64 = base64Encode(key).substr(0, 40);
                EXPECT_EQ(text.find(base64), std::string::npos) << "key material in " << file;
            }
        }
        // Last, because the log and the files examined above are reached through the session.
        session_.reset();
    }

    // Makes a key and certificate under p12Password and records the key for TearDown. It uses
    // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value, so
    // after a failure the test goes on with what was made.
    IdentityFiles::Made make(const std::string& name, const std::string& kind)
    {
        auto made = files_.make(name, kind, p12Password);
        EXPECT_FALSE(made.p12.empty()) << "openssl could not make " << name;
        madeKeys_.push_back(made.privateKeyDer);
        return made;
    }

    std::unique_ptr<SecretServiceSession> session_;
    IdentityFiles files_;
    std::vector<std::vector<std::uint8_t>> madeKeys_;
};

TEST_F(SecItemIdentityTest, ImportedIdentitiesListInImportOrderAndAreFoundByHashOrReference)
{
    // A braced list is evaluated from left to right, so the files are made in the order written.
    // RSA and EC are mixed to show that the order of the listing does not depend on the kind of
    // key.
    std::vector<IdentityFiles::Made> made = {make("first-rsa", "rsa"), make("second-ec", "ec"), make("third-rsa", "rsa")};
    for (const auto& m : made)
        ASSERT_EQ(IdentityFiles::import(m, p12Password), 0);

    auto listed = listIdentities();
    // The loop indexes listed by the positions of made, so a different size has to end the test
    // here.
    ASSERT_EQ(listed.size(), made.size());
    for (std::size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(listed[i].certificateChain.size(), 1u);
        EXPECT_EQ(listed[i].certificateChain.front(), made[i].certificateDer);
        EXPECT_EQ(listed[i].privateKey, made[i].privateKeyDer);
        EXPECT_FALSE(listed[i].onToken);
    }

    // The middle item is asked for by hash and the last by reference, so a query that ignored its
    // filter and returned the first item would be noticed.
    auto byHash = identityQuery();
    byHash.certificateHash = made[1].sha256;
    auto found = listIdentities(byHash);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().certificateChain.front(), made[1].certificateDer);

    auto byReference = identityQuery();
    // The reference comes from the listing above; it is opaque to the test and is only handed
    // back.
    byReference.persistentRef = listed[2].persistentRef;
    found = listIdentities(byReference);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().certificateChain.front(), made[2].certificateDer);

    // With no result to fill, the call only answers whether there is a match.
    EXPECT_EQ(SecItem::copyMatching(identityQuery(), nullptr), errSecSuccess);
}

TEST_F(SecItemIdentityTest, ImportsThatFailStoreNothing)
{
    // One good file serves all the refusals, so each failure comes from the one thing changed: a
    // wrong password, an empty one, or PEM text in place of the PKCS#12 bytes.
    auto made = make("refused", "rsa");
    EXPECT_NE(IdentityFiles::import(made, "not-the-password"), 0);
    EXPECT_NE(IdentityFiles::import(made, ""), 0);

    IdentityFiles::Made notP12 = made;
    notP12.p12 = made.certificatePem;
    EXPECT_NE(IdentityFiles::import(notP12, p12Password), 0);

    // Set by listIdentities before it is read. errSecItemNotFound shows that the keyring was
    // reached and is empty, which an empty list alone would not.
    OSStatus status;
    EXPECT_TRUE(listIdentities(identityQuery(), &status).empty());
    EXPECT_EQ(status, errSecItemNotFound);

    // The same identity twice is one item.
    EXPECT_EQ(IdentityFiles::import(made, p12Password), 0);
    // The second import reports failure through its exit code and leaves the first item as the
    // only one.
    EXPECT_NE(IdentityFiles::import(made, p12Password), 0);
    EXPECT_EQ(listIdentities().size(), 1u);
}

TEST_F(SecItemIdentityTest, DeleteRemovesOnlyTheNamedIdentity)
{
    auto kept = make("kept", "ec");
    auto gone = make("gone", "rsa");
    ASSERT_EQ(IdentityFiles::import(kept, p12Password), 0);
    ASSERT_EQ(IdentityFiles::import(gone, p12Password), 0);

    // The tool's own messages are sent to /dev/null below; the tests go by its exit code.
    std::string tool = test::keychainTool().string() + " delete-identity ";
    // Lower case and colons, as other tools print fingerprints, name it as well.
    std::string lower = gone.sha256;
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Puts one colon after the first byte, so a hash that starts AB12 is given as ab:12.
    EXPECT_EQ(test::runWithInput(tool + lower.substr(0, 2) + ":" + lower.substr(2) + " 2>/dev/null", ""), 0);
    auto listed = listIdentities();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().certificateChain.front(), kept.certificateDer);

    // The identity is already gone, so naming it again must fail rather than pass as done.
    EXPECT_NE(test::runWithInput(tool + gone.sha256 + " 2>/dev/null", ""), 0);
    // Four hex digits are no whole SHA-256, which has 64; a short prefix must not select an item.
    EXPECT_NE(test::runWithInput(tool + "ABCD 2>/dev/null", ""), 0);
    // A removal that names no identity would remove them all; it is refused.
    EXPECT_EQ(SecItem::remove(identityQuery()), errSecParam);
    EXPECT_EQ(listIdentities().size(), 1u);
}

TEST_F(SecItemIdentityTest, ForeignItemsAreNotListed)
{
    auto made = make("real", "ec");
    ASSERT_EQ(IdentityFiles::import(made, p12Password), 0);

    // A password item, and an item of the identity schema whose chain is not its hash's.
    SecItem::Query password;
    password.itemClass = SecItem::Class::genericPassword;
    password.service = "Tamberlyn/1/ovpn";
    password.account = "password";
    password.valueData = Data{'x'};
    ASSERT_EQ(SecItem::add(password), errSecSuccess);
    // The same schema name and attribute names as a real identity item, so that only the contents
    // can give the forgery away.
    const SecretSchema schema = {"com.corvantis.Tamberlyn.Identity", SECRET_SCHEMA_NONE,
                                 {{"sha256", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"chain", SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    // The chain is a genuine certificate, but it is stored under the hash "00" and with a secret
    // that is no key.
    std::string chain = base64Encode(made.certificateDer);
    ASSERT_TRUE(secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "forged", "junk", nullptr, nullptr,
                                           "sha256", "00", "chain", chain.c_str(), nullptr));

    // Three items are in the keyring by now, the identity, the password and the forgery, and just
    // the first may be listed.
    auto listed = listIdentities();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().certificateChain.front(), made.certificateDer);
    // Identities cannot be changed in place.
    EXPECT_EQ(SecItem::update(identityQuery(), {.valueData = Data{'y'}}), errSecParam);
}

TEST(SecItemIdentityWithoutSecretService, ListingIsNotAvailable)
{
    if (auto missing = SecretServiceSession::missingProgram(false))
        GTEST_SKIP() << *missing;
    // A session started without the keyring. The status must differ from the errSecItemNotFound of
    // an empty keyring, so that callers can tell the two apart.
    SecretServiceSession session(false);
    ASSERT_TRUE(session.ready());
    OSStatus status;
    EXPECT_TRUE(listIdentities(identityQuery(), &status).empty());
    EXPECT_EQ(status, errSecNotAvailable);
}

// Stored items as other programs might have written them.
TEST(StoredIdentity, OnlyAWholeConsistentItemReads)
{
    // No session is needed here: the stored fields are passed straight to the reader, which makes
    // damage possible that an import would not produce.
    IdentityFiles files;
    auto made = files.make("stored", "ec", "pw");
    ASSERT_FALSE(made.p12.empty());
    std::string cert = base64Encode(made.certificateDer);
    auto truncated = made.certificateDer;
    // The DER header now promises one byte more than there is.
    truncated.pop_back();
    auto padded = made.certificateDer;
    // A DER parser stops at the end of the structure and may ignore what follows, so the reader
    // has to check that every byte was used. The key gets the same treatment below.
    padded.push_back(0);
    // One certificate and sixteen more make a chain of 17 links, each of them valid, so only the
    // length can be the reason for refusal.
    std::string seventeen = cert;
    for (int i = 0; i < 16; ++i)
        seventeen += "," + cert;
    auto keyWithTail = made.privateKeyDer;
    keyWithTail.push_back(0);

    struct Case {
        const char* name;
        std::string sha256;
        std::string chain;
        Data key;
        bool reads;
    };
    // The hash is that of the first link, so the same certificate twice still reads. Each bad row
    // spoils one field and keeps the others valid: 64 times 'A' is well formed but belongs to
    // another certificate, and a trailing comma leaves an empty second link.
    const Case cases[] = {
        {"whole", made.sha256, cert, made.privateKeyDer, true},
        {"chain of two", made.sha256, cert + "," + cert, made.privateKeyDer, true},
        {"hash of another", std::string(64, 'A'), cert, made.privateKeyDer, false},
        {"lower-case hash", test::outputOf("printf %s " + made.sha256 + " | tr A-F a-f"), cert, made.privateKeyDer, false},
        {"empty chain", made.sha256, "", made.privateKeyDer, false},
        {"empty link", made.sha256, cert + ",", made.privateKeyDer, false},
        {"not base64", made.sha256, "@@@@", made.privateKeyDer, false},
        {"truncated certificate", made.sha256, base64Encode(truncated), made.privateKeyDer, false},
        {"bytes after the certificate", made.sha256, base64Encode(padded), made.privateKeyDer, false},
        {"too long a chain", made.sha256, seventeen, made.privateKeyDer, false},
        {"no key", made.sha256, cert, {}, false},
        {"bytes after the key", made.sha256, cert, keyWithTail, false},
        {"certificate as the key", made.sha256, cert, made.certificateDer, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto identity = detail::identityFromStored(c.sha256, c.chain, c.key);
        // Checks both directions at once: a good row that is refused fails here just as a bad row
        // that reads does.
        ASSERT_EQ(identity.has_value(), c.reads);
        if (identity) {
            EXPECT_EQ(identity->certificateChain.front(), made.certificateDer);
            EXPECT_EQ(identity->privateKey, made.privateKeyDer);
            EXPECT_FALSE(identity->onToken);
        }
    }
}

} // namespace
} // namespace platform

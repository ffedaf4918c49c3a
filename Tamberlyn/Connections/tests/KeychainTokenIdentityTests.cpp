// Identities on a SoftHSM token, made with softhsm2-util and pkcs11-tool in a configuration of
// the test's own, as the keychain lists them and as their keys sign on the token.

#include "Tamberlyn/Connections/Keychain.hpp"

#include "CorvantisCrypto/Certificates/TokenKeyBacking.hpp"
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

// The same PIN initialises the token, logs pkcs11-tool in and answers the prompts of the tests, so
// all three have to use this constant.
const std::string tokenPin = "4711";
const std::string softhsmModule = "/usr/lib/softhsm/libsofthsm2.so";

// Each test gets a token of its own. SetUp points SOFTHSM2_CONF at a token folder inside files,
// writes one RSA and one EC identity to it and deletes the private key files, so a later signature
// can only come from the token.
class KeychainTokenTest : public ::testing::Test {
protected:
    // A skip or a failed ASSERT returns from here at once, and TearDown still runs afterwards,
    // possibly with session still null.
    void SetUp() override
    {
        if (auto missing = platform::test::SecretServiceSession::missingProgram(true))
            GTEST_SKIP() << *missing;
        for (const char* program : {"openssl", "softhsm2-util", "pkcs11-tool"}) {
            if (!platform::test::findProgram(program))
                GTEST_SKIP() << program << " is not installed";
        }
        if (!std::filesystem::exists(softhsmModule))
            GTEST_SKIP() << "no SoftHSM module";
        session = std::make_unique<platform::test::SecretServiceSession>(true);
        ASSERT_TRUE(session->ready()) << session->daemonLog();

        // SoftHSM expects the directory named by directories.tokendir to exist already.
        auto tokens = files.folder() / "tokens";
        std::filesystem::create_directory(tokens);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before softhsm2-util reads it.
        std::ofstream(files.folder() / "softhsm2.conf")
            << "directories.tokendir = " << tokens.string() << "\nobjectstore.backend = file\nlog.level = ERROR\n";
        // The value is copied because setenv may invalidate the pointer from getenv. The optional
        // keeps "not set" apart from "set but empty", and TearDown restores whichever it was.
        const char* saved = std::getenv("SOFTHSM2_CONF");
        savedConf = saved ? std::optional<std::string>(saved) : std::nullopt;
        ::setenv("SOFTHSM2_CONF", (files.folder() / "softhsm2.conf").c_str(), 1);
        // The child process inherits SOFTHSM2_CONF, so the variable has to be set before this
        // call. The label given here is the one the signing test expects in the PIN request.
        ASSERT_EQ(std::system(("softhsm2-util --init-token --free --label 'Tamberlyn Test' --so-pin 12345678 --pin " +
                               tokenPin + " >/dev/null 2>&1")
                                  .c_str()),
                  0);
        rsa = files.make("rsa-token", "rsa", "unused");
        ec = files.make("ec-token", "ec", "unused");
        // Both paths must be present because writeToToken derives the names of its input files
        // from p12.
        ASSERT_FALSE(rsa.p12.empty() || ec.p12.empty());
        // The ids must differ: a PKCS#11 certificate is matched to its private key by a shared id.
        ASSERT_TRUE(writeToToken(rsa, "01"));
        ASSERT_TRUE(writeToToken(ec, "02"));
        // The key files were only needed to fill the token.
        for (const auto& file : std::filesystem::directory_iterator(files.folder())) {
            // Only private key material goes; files with other extensions, such as .pub.der, stay.
            if (file.path().extension() == ".key" || file.path().extension() == ".pk8")
                std::filesystem::remove(file.path());
        }
    }

    void TearDown() override
    {
        // The prompt is set for the whole process, and the one from the signing test captures a
        // local by reference, so it must not stay installed after the test.
        corvantis::crypto::setTokenPinPrompt({});
        if (savedConf)
            ::setenv("SOFTHSM2_CONF", savedConf->c_str(), 1);
        else
            ::unsetenv("SOFTHSM2_CONF");
        session.reset();
    }

    // Puts the private key, certificate and public key on the token under one id. With p12 at
    // rsa-token.p12 the files used are rsa-token.pk8, rsa-token.crt.der and rsa-token.pub.der. The
    // result is true only if all four commands exit with 0; the first failure stops the rest.
    bool writeToToken(const IdentityFiles::Made& made, const std::string& id)
    {
        auto base = made.p12;
        base.replace_extension();
        std::string der = base.string() + ".crt.der";
        std::string pub = base.string() + ".pub.der";
        std::ofstream(der, std::ios::binary)
            .write(reinterpret_cast<const char*>(made.certificateDer.data()),
                   static_cast<std::streamsize>(made.certificateDer.size()));
        std::string tool = "pkcs11-tool --module " + softhsmModule + " --login --pin " + tokenPin + " --id " + id;
        std::string quiet = " >/dev/null 2>&1";
        // The conversion to DER comes first because the last command reads the file it writes.
        return std::system(("openssl pkey -pubin -in " + made.publicKeyPem.string() + " -outform DER -out " + pub + quiet)
                               .c_str()) == 0 &&
               std::system((tool + " --write-object " + base.string() + ".pk8 --type privkey" + quiet).c_str()) == 0 &&
               std::system((tool + " --write-object " + der + " --type cert" + quiet).c_str()) == 0 &&
               std::system((tool + " --write-object " + pub + " --type pubkey" + quiet).c_str()) == 0;
    }


    std::unique_ptr<platform::test::SecretServiceSession> session;
    IdentityFiles files;
    IdentityFiles::Made rsa;
    IdentityFiles::Made ec;
    std::optional<std::string> savedConf;
};

TEST_F(KeychainTokenTest, TokenIdentitiesListUnderDynamicAndAllButNotUser)
{
    // The user domain is the one exception: an identity on a token is not listed as the user's
    // own.
    const std::pair<KeychainDomain, std::size_t> domains[] = {
        {KeychainDomain::dynamic, 2}, {KeychainDomain::all, 2}, {KeychainDomain::system, 2},
        {KeychainDomain::none, 2},    {KeychainDomain::user, 0},
    };
    for (const auto& [domain, count] : domains) {
        SCOPED_TRACE(static_cast<int>(domain));
        auto list = Keychain::identities(domain);
        ASSERT_EQ(list.size(), count);
        for (const auto& identity : list) {
            EXPECT_TRUE(identity->onToken());
            EXPECT_EQ(identity->key()->keyClass(), Key::KeyClass::privateKey);
            // The key does not leave the token.
            EXPECT_FALSE(identity->key()->keyBacking()->pkcs8Data());
        }
        // One lookup uses a SHA-256 fingerprint and the other a SHA-1 one, so both kinds must pick
        // a single identity out of the two.
        if (count == 2) {
            EXPECT_EQ(corvantis::crypto::identitiesMatchingFingerprint(rsa.sha256, list).size(), 1u);
            EXPECT_EQ(corvantis::crypto::identitiesMatchingFingerprint(ec.sha1, list).size(), 1u);
        }
    }
}

TEST_F(KeychainTokenTest, TokenKeysSignWhatOpensslVerifies)
{
    int asked = 0;
    corvantis::crypto::setTokenPinPrompt([&](const corvantis::crypto::TokenPinRequest& request) {
        ++asked;
        EXPECT_EQ(request.tokenLabel, "Tamberlyn Test");
        return std::optional<std::string>(tokenPin);
    });
    const std::string data = "handshake data signed on the token";
    Data digest(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
    // The raw PKCS#1 algorithm is given a finished DigestInfo, this 19-byte prefix and the 32-byte
    // digest, 51 bytes in all. With the bare digest, openssl would not accept the signature as a
    // SHA-256 one.
    Data digestInfo = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    digestInfo.insert(digestInfo.end(), digest.begin(), digest.end());

    auto list = Keychain::identities(KeychainDomain::dynamic);
    auto rsaIdentity = corvantis::crypto::identitiesMatchingFingerprint(rsa.sha256, list);
    auto ecIdentity = corvantis::crypto::identitiesMatchingFingerprint(ec.sha256, list);
    ASSERT_EQ(rsaIdentity.size(), 1u);
    ASSERT_EQ(ecIdentity.size(), 1u);
    // made and input are references, so they may only be bound to objects that outlive the loop,
    // here fixture members and the locals above.
    struct Case {
        const char* name;
        const IdentityFiles::Made& made;
        std::shared_ptr<Key> key;
        Key::SignatureAlgorithm algorithm;
        const Data& input;
        std::string options;
    };
    // The salt length -2 lets openssl read the length from the signature when it verifies, so the
    // PSS case does not fix one.
    const Case cases[] = {
        {"RSA PKCS#1", rsa, rsaIdentity.front()->key(), Key::SignatureAlgorithm::rsaRawPKCS1, digestInfo, ""},
        {"RSA PSS", rsa, rsaIdentity.front()->key(), Key::SignatureAlgorithm::rsaPSSSHA256, digest,
         "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:-2"},
        {"ECDSA", ec, ecIdentity.front()->key(), Key::SignatureAlgorithm::ecdsaSHA256, digest, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = c.key->sign(c.input, c.algorithm);
        ASSERT_TRUE(result.signature) << result.error.value_or("");
        // openssl gets the original text while the key's own verify below gets the input that was
        // signed, so the hashing is checked too.
        EXPECT_TRUE(files.opensslVerifies(c.made, data, *result.signature, c.options));
        EXPECT_TRUE(c.key->verify(*result.signature, c.input, c.algorithm).valid);
    }
    // Three signatures lead to three requests: the PIN is asked for each time, and neither listing
    // nor verifying asks for it.
    EXPECT_EQ(asked, 3);

    // What a token does not do is reported, not attempted.
    auto raw = rsaIdentity.front()->key()->sign(digestInfo, Key::SignatureAlgorithm::rsaRaw);
    EXPECT_FALSE(raw.signature);
    EXPECT_TRUE(raw.error);
    EXPECT_FALSE(ecIdentity.front()->key()->sign(digest, Key::SignatureAlgorithm::rsaPSSSHA256).signature);
}

TEST_F(KeychainTokenTest, WithoutAnAcceptedPinTheKeyCannotSign)
{
    // Any 32 bytes will do, since nothing is verified against them.
    Data digest(SHA256_DIGEST_LENGTH, 0x5a);
    auto list = Keychain::identities(KeychainDomain::dynamic);
    auto ecIdentity = corvantis::crypto::identitiesMatchingFingerprint(ec.sha256, list);
    ASSERT_EQ(ecIdentity.size(), 1u);
    auto key = ecIdentity.front()->key();

    // No prompt installed, a refused prompt, a wrong PIN.
    EXPECT_FALSE(key->sign(digest, Key::SignatureAlgorithm::ecdsaSHA256).signature);
    corvantis::crypto::setTokenPinPrompt([](const auto&) { return std::optional<std::string>(); });
    auto refused = key->sign(digest, Key::SignatureAlgorithm::ecdsaSHA256);
    EXPECT_FALSE(refused.signature);
    EXPECT_TRUE(refused.error);
    corvantis::crypto::setTokenPinPrompt([](const auto&) { return std::optional<std::string>("0000"); });
    EXPECT_FALSE(key->sign(digest, Key::SignatureAlgorithm::ecdsaSHA256).signature);
    // The same key object signs once the PIN is right, which shows that the failures above came
    // from the PIN and not from the key or digest.
    corvantis::crypto::setTokenPinPrompt([](const auto&) { return std::optional<std::string>(tokenPin); });
    EXPECT_TRUE(key->sign(digest, Key::SignatureAlgorithm::ecdsaSHA256).signature);
}

TEST_F(KeychainTokenTest, NoTokenListsNone)
{
    auto empty = files.folder() / "empty";
    std::filesystem::create_directory(empty);
    std::ofstream(files.folder() / "empty.conf") << "directories.tokendir = " << empty.string() << "\n";
    ::setenv("SOFTHSM2_CONF", (files.folder() / "empty.conf").c_str(), 1);
    // SetUp has already filled another token folder, so an empty list requires that the
    // configuration in force at this moment is used.
    EXPECT_TRUE(Keychain::identities(KeychainDomain::dynamic).empty());
}

} // namespace
} // namespace tamberlyn

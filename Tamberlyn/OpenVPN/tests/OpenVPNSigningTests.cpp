/*
 * Checks how a connection answers the requests OpenVPN makes for a certificate, for signatures and
 * for the choice of a PKCS#11 token. The suite makes its certificates once. A test then opens an
 * attempt, puts identities on it and feeds management lines through handle. What comes back is
 * read from the lines sent, the error log and the recorded events. Signatures are verified with
 * the identity's own key instead of being compared with stored bytes, because ECDSA and PSS give a
 * different result each time.
 */
#include "OpenVPNCredentialFixture.hpp"

#include "CorvantisCore/Core/DataEncodings.hpp"
#include "CorvantisCrypto/Certificates/Base64.hpp"
#include "tests/support/TestCertificates.hpp"

#include <openssl/evp.h>

using namespace openvpntest;
namespace crypto = corvantis::crypto;
using Algorithm = crypto::Key::SignatureAlgorithm;

namespace {

// Goes through PEM text for both certificate and key, so an identity here is built by the same
// parsers that read PEM from elsewhere.
std::shared_ptr<crypto::Identity> identityOf(const crypto::test::MadeCertificate& made)
{
    return crypto::Identity::create(crypto::Certificate::fromPemString(made.certificatePEM()),
                                    crypto::Key::fromPemString(made.keyPEM()));
}

// A null key leaves the choice to makeCertificate; the ec identity relies on that being an
// elliptic curve key. notAfter is an offset in seconds, so 86400 gives a day of validity and a
// negative value gives a certificate that has already expired.
std::shared_ptr<crypto::Identity> makeIdentity(const std::string& commonName, std::shared_ptr<EVP_PKEY> key = nullptr,
                                               long notAfter = 86400, const crypto::test::MadeCertificate* issuer = nullptr)
{
    crypto::test::CertificateOptions options;
    options.commonName = commonName;
    options.key = std::move(key);
    options.clientAuth = true;
    options.notAfterOffsetSeconds = notAfter;
    return identityOf(crypto::test::makeCertificate(options, issuer));
}

// Hashes the whole DER certificate, which is what a certificate thumbprint covers. SHA-1 fills 20
// bytes of the larger buffer, so length cuts the result to 20 bytes, or 40 hex digits.
std::string sha1Fingerprint(const crypto::Identity& identity)
{
    const auto der = identity.certificate()->derData();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr);
    return corvantis::hexString(corvantis::Data(digest, digest + length));
}

std::string base64(const corvantis::Data& data)
{
    return crypto::base64Encoded(data);
}

// The value of the bytes does not matter to most cases; their number does, because it can decide
// which digest a signature is taken to cover.
corvantis::Data bytes(std::size_t length, std::uint8_t fill = 0x5a)
{
    return corvantis::Data(length, fill);
}

// The identities are static and shared by the tests of the suite, so a test may put them on a
// connection but must not change them. They differ in issuer, name, key type and validity, which
// lets one search tell them apart.
class SigningTest : public CredentialTest {
protected:
    static void SetUpTestSuite()
    {
        // This function hides the base class's one of the same name, so the base set-up runs
        // because it is called here.
        CredentialTest::SetUpTestSuite();
        // The authority has to exist before rsa and ec are made, since they are issued by it
        // through the pointer passed below.
        ca = std::make_unique<crypto::test::MadeCertificate>(crypto::test::makeCA("Lab CA"));
        rsa = makeIdentity("rsa-client", crypto::test::makeRSAKey(2048), 86400, ca.get());
        ec = makeIdentity("ec-client", nullptr, 86400, ca.get());
        // Has the same common name as rsa but ended a minute ago, so a search that forgot the
        // expiry date would return it as well.
        expired = makeIdentity("rsa-client", nullptr, -60);
        other = makeIdentity("someone-else");
    }
    static void TearDownTestSuite() { rsa = ec = expired = other = nullptr; ca.reset(); }

    // The signature in a "<answer>\n<base64>\nEND\n" reply.
    static std::optional<corvantis::Data> signatureIn(const std::string& line, const std::string& answer)
    {
        const std::string head = answer + "\n";
        // A reply of another form gives nullopt, and the caller's assertion then shows the line as
        // it was sent.
        if (!line.starts_with(head) || !line.ends_with("\nEND\n")) return std::nullopt;
        // The 5 is the length of "\nEND\n". For "pk-sig\nQUJD\nEND\n", 16 characters with a head
        // of 7, the middle is 16 - 7 - 5 = 4 characters, "QUJD".
        return crypto::base64Decoded(line.substr(head.size(), line.size() - head.size() - 5));
    }

    static inline std::unique_ptr<crypto::test::MadeCertificate> ca;
    static inline std::shared_ptr<crypto::Identity> rsa, ec, expired, other;
};

// The identities are compared as pointers, so a search has to return the very objects it was
// given, in the order in which they were listed.
TEST_F(SigningTest, RequirementsPickUnexpiredIdentitiesByTerm)
{
    struct Case {
        std::string requirement;
        // nullopt means the requirement could not be understood, while an empty list means it was
        // understood and matched nothing. The two lead to different messages when a certificate is
        // requested.
        std::optional<std::vector<std::shared_ptr<crypto::Identity>>> expected;
    };
    const std::string fingerprint = sha1Fingerprint(*rsa);
    std::string grouped, colons;
    // Cuts the 40 digits into ten groups of four. Blanks and tabs between the groups are accepted
    // in a thumbprint, colons are not.
    for (std::size_t i = 0; i < fingerprint.size(); i += 4) {
        grouped += (i ? " \t" : "") + fingerprint.substr(i, 4);
        colons += (i ? ":" : "") + fingerprint.substr(i, 4);
    }
    // The fingerprint is matched in upper case, so the same digits in lower case find nothing,
    // although the word before the colon may be written in either case.
    std::string lower = fingerprint;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::vector<Case> cases{
        {"subject:CN=rsa-client", std::vector{rsa}},
        {"SUBJECT:CN=rsa-client", std::vector{rsa}},
        {"subj:CN=*-client", std::vector{rsa, ec}},
        {"subj:CN=nobody", std::vector<std::shared_ptr<crypto::Identity>>{}},
        {"issuer:CN=Lab CA", std::vector{rsa, ec}},
        {"thumbprint:" + grouped, std::vector{rsa}},
        {"fingerprint:" + fingerprint, std::vector{rsa}},
        {"thumb:" + lower, std::vector<std::shared_ptr<crypto::Identity>>{}},
        {"thumb:" + colons, std::vector<std::shared_ptr<crypto::Identity>>{}},
        {"subject", std::nullopt},
        {"serial:12", std::nullopt},
        {"subject:CN", std::nullopt},
    };
    auto connection = attempt();
    // The expired identity stands first and the unrelated one in the middle, so "*-client" has to
    // skip both and still return rsa before ec.
    connection->identities = {expired, rsa, other, ec};
    for (const auto& c : cases) EXPECT_EQ(connection->findSystemIdentity(c.requirement), c.expected) << c.requirement;
}

TEST_F(SigningTest, TheDomainSearchedIsTheConfigurations)
{
    // The domain's name is read without regard to case. A configuration without the setting, or
    // with a name that is not known, searches all domains.
    const std::vector<std::pair<std::string, KeychainDomain>> cases{
        {"", KeychainDomain::all},
        {"#tamberlyn system-identity-domain User\n", KeychainDomain::user},
        {"#tamberlyn system-identity-domain dynamic\n", KeychainDomain::dynamic},
        {"#tamberlyn system-identity-domain SYSTEM\n", KeychainDomain::system},
        {"#tamberlyn system-identity-domain elsewhere\n", KeychainDomain::all},
    };
    for (const auto& [configuration, domain] : cases) {
        auto connection = attempt(configuration);
        // The result is of no interest here; the search is run for the domain it leaves in
        // searchedDomain.
        connection->findSystemIdentity("subject:CN=x");
        EXPECT_EQ(connection->searchedDomain, domain) << configuration;
    }
}

// The table holds the ways in which no certificate is found; the part after the loop holds the one
// that succeeds.
TEST_F(SigningTest, ACertificateRequestSendsTheFirstMatchOrEndsTheAttempt)
{
    struct Case {
        std::string configuration;
        std::vector<std::string> actions;
        std::vector<std::string> errors;
        std::vector<std::string> disconnects;
    };
    // A missing, an invalid and an unmatched requirement each end the attempt with a reason of
    // their own. With "token" after the requirement, finding no match opens the token window
    // instead, and neither an error nor a disconnect follows.
    const std::vector<Case> cases{
        {"", {}, {}, {"disconnect:manual:No System Identity"}},
        {"#tamberlyn system-identity \"serial:1\"\n", {}, {"The system identity requirement is invalid: serial:1"},
         {"disconnect:manual:Invalid System Identity Requirement"}},
        {"#tamberlyn system-identity \"subject:CN=nobody\"\n", {}, {"No system identites were found matching: subject:CN=nobody"},
         {"disconnect:manual:No Matching System Identity"}},
        {"#tamberlyn system-identity \"subject:CN=nobody\" token\n", {"tokenWindow:subject:CN=nobody"}, {}, {}},
    };
    for (const auto& c : cases) {
        auto connection = attempt(c.configuration);
        // Both identities are valid, so what goes wrong in a case comes from its requirement and
        // not from an empty list.
        connection->identities = {rsa, ec};
        handle(connection, {">NEED-CERTIFICATE:macosx-keychain"});
        EXPECT_EQ(actions(*connection), c.actions) << c.configuration;
        EXPECT_EQ(logLines(*connection, LogLevel::error), c.errors) << c.configuration;
        EXPECT_EQ(connection->events("disconnect:"), c.disconnects) << c.configuration;
    }

    auto connection = attempt("#tamberlyn system-identity \"subject:CN=*-client\"\n");
    // The pattern fits all three. The expired one is passed over and ec comes before rsa, so ec is
    // the first match and the one to be sent.
    connection->identities = {expired, ec, rsa};
    handle(connection, {">NEED-CERTIFICATE:macosx-keychain"});
    ASSERT_EQ(sentLines().size(), 1u);
    const std::string pem = ec->certificate()->pemString();
    EXPECT_EQ(sentLines()[0], "certificate\n" + pem + "\nEND\n");
    // The BEGIN line ends in a plain line feed while line breaks further on are CR LF, and there
    // is no line break after the END marker. The reply adds that last one itself before its own
    // END.
    EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_NE(pem.find("\r\n"), std::string::npos);
    EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE-----"));
    // The identity is kept on the connection because the signature requests that follow are
    // answered with its key.
    EXPECT_EQ(connection->systemIdentity, ec);
}

// The expected algorithm is proved by verifying with it: a signature made with another hash or
// padding would not be valid for the same data.
TEST_F(SigningTest, SignatureRequestsAreSignedWithTheChosenAlgorithm)
{
    struct Case {
        std::string name;
        // Points to the suite's static member, so the table names an identity by its variable and
        // the loop follows the pointer twice to reach the key.
        std::shared_ptr<crypto::Identity>* identity;
        std::string request;
        corvantis::Data data;
        std::string answer;
        std::optional<Algorithm> verifyWith;
        // Warnings belong in this list too, because the connection logs them at the error level.
        // An empty list therefore says that the request passed without a remark.
        std::vector<std::string> errors;
    };
    // The lengths stand for digests: 20 bytes is SHA-1, 32 is SHA-256 and 48 is SHA-384. No digest
    // used here has 40 bytes, so that length shows what happens when the hash cannot be told from
    // the data.
    const auto digest32 = bytes(32), digest48 = bytes(48), digest40 = bytes(40), digest20 = bytes(20);
    // A named hashalg decides the hash; without one the length does, so 48 bytes with PSS give
    // SHA-384. On an EC key, an algorithm that is unknown or not supported is reported and the
    // data is then signed with plain ECDSA, so the attempt goes on.
    const std::vector<Case> cases{
        {"RSA_SIGN: PKCS#1 over the data", &rsa, ">RSA_SIGN:" + base64(digest32), digest32, "rsa-sig",
         Algorithm::rsaRawPKCS1, {}},
        {"PK_SIGN PKCS#1", &rsa, ">PK_SIGN:" + base64(digest32) + ",RSA_PKCS1_PADDING", digest32, "pk-sig",
         Algorithm::rsaRawPKCS1, {}},
        {"PSS with its hash and a digest-long salt", &rsa,
         ">PK_SIGN:" + base64(digest32) + ",RSA_PKCS1_PSS_PADDING,hashalg=SHA256,saltlen=digest", digest32, "pk-sig",
         Algorithm::rsaPSSSHA256, {}},
        {"PSS with the longest salt still signs, and warns", &rsa,
         ">PK_SIGN:" + base64(digest32) + ",RSA_PKCS1_PSS_PADDING,hashalg=SHA256,saltlen=max", digest32, "pk-sig",
         Algorithm::rsaPSSSHA256, {"Warning: A PSS salt length other than digest length is not supported"}},
        {"PSS without hashalg takes the digest's length", &rsa,
         ">PK_SIGN:" + base64(digest48) + ",RSA_PKCS1_PSS_PADDING,saltlen=digest", digest48, "pk-sig",
         Algorithm::rsaPSSSHA384, {}},
        {"ECDSA by the data's length", &ec, ">PK_SIGN:" + base64(digest48) + ",ECDSA", digest48, "pk-sig",
         Algorithm::ecdsaSHA384, {}},
        {"ECDSA over a length of no digest", &ec, ">PK_SIGN:" + base64(digest40) + ",ECDSA", digest40, "pk-sig",
         Algorithm::ecdsa, {}},
        {"ECDSA with hashalg", &ec, ">PK_SIGN:" + base64(digest20) + ",ECDSA,hashalg=SHA1", digest20, "pk-sig",
         Algorithm::ecdsaSHA1, {}},
        {"ED25519 on an EC key: told, then the key's default", &ec, ">PK_SIGN:" + base64(digest32) + ",ED25519", digest32,
         "pk-sig", Algorithm::ecdsa, {"Error: Signing using ED25519 not supported"}},
        {"an unknown algorithm on an EC key", &ec, ">PK_SIGN:" + base64(digest32) + ",DSA", digest32, "pk-sig",
         Algorithm::ecdsa, {"Warning: Signing request using unknown algorithm: DSA"}},
    };
    for (const auto& c : cases) {
        auto connection = attempt();
        connection->systemIdentity = *c.identity;
        handle(connection, {c.request});
        EXPECT_EQ(logLines(*connection, LogLevel::error), c.errors) << c.name;
        // Stops the test here if there is no reply, since the next line reads the first one.
        ASSERT_EQ(sentLines().size(), 1u) << c.name;
        auto signature = signatureIn(sentLines()[0], c.answer);
        ASSERT_TRUE(signature) << c.name << ": " << sentLines()[0];
        EXPECT_TRUE((*c.identity)->key()->verify(*signature, c.data, c.verifyWith).valid) << c.name;
        EXPECT_TRUE(connection->events("disconnect:").empty()) << c.name;
    }
}

// The key's raw operation is a decryption: it runs only over a block already padded for the
// key, never over what a peer chose.
TEST_F(SigningTest, TheRawRSAOperationTakesOnlyAPaddedBlock)
{
    // Built by hand for the 2048-bit key, whose blocks are 256 bytes: 00 01, then 198 bytes of FF,
    // the 00 at index 200 that ends the padding, and 55 bytes of content.
    corvantis::Data pkcs1(256, 0xff);
    pkcs1[0] = 0x00;
    pkcs1[1] = 0x01;
    pkcs1[200] = 0x00;
    // A PSS encoding ends in BC and, for a 2048-bit key, has its top bit clear. 0x12 is 0001 0010,
    // so this one passes.
    corvantis::Data pss(256, 0x33);
    pss[0] = 0x12;
    pss[255] = 0xbc;
    corvantis::Data highBit = pss;
    // 0x92 is 1001 0010: the same block with the top bit set, which a PSS encoding for this key
    // cannot have.
    highBit[0] = 0x92;
    const std::string unsignable = "Error: The data could not be signed. Reason: ";
    struct Case {
        std::string name;
        std::string request;
        bool signs;
        std::vector<std::string> errors;
    };
    // The refused blocks fail in different ways: the bare bytes have the right length but neither
    // the 00 01 start nor the BC end, and the short block has 32 bytes instead of 256. Where no
    // algorithm can be chosen for the RSA key, two errors are expected in order, first what was
    // wrong with the request and then that signing failed. Unlike an EC key, an RSA key has no
    // default to fall back on.
    const std::vector<Case> cases{
        {"a PKCS#1 block", ">PK_SIGN:" + base64(pkcs1) + ",RSA_NO_PADDING", true, {}},
        {"a PSS encoding", ">PK_SIGN:" + base64(pss) + ",RSA_NO_PADDING", true, {}},
        {"a block with the top bit set", ">PK_SIGN:" + base64(highBit) + ",RSA_NO_PADDING", false,
         {unsignable + "Invalid digest length for algorithm"}},
        {"bare bytes", ">PK_SIGN:" + base64(bytes(256, 0x01)) + ",RSA_NO_PADDING", false,
         {unsignable + "Invalid digest length for algorithm"}},
        {"a short block", ">PK_SIGN:" + base64(bytes(32)) + ",RSA_NO_PADDING", false,
         {unsignable + "Invalid digest length for algorithm"}},
        {"ED25519 on an RSA key is refused", ">PK_SIGN:" + base64(pkcs1) + ",ED25519", false,
         {"Error: Signing using ED25519 not supported", unsignable + "Unsupported algorithm for key type"}},
        {"PSS without a hash on an RSA key is refused", ">PK_SIGN:" + base64(bytes(40)) + ",RSA_PKCS1_PSS_PADDING,saltlen=digest", false,
         {"Error: No Signing Hash Algorithm", unsignable + "Unsupported algorithm for key type"}},
        {"PSS with an unknown hash", ">PK_SIGN:" + base64(bytes(32)) + ",RSA_PKCS1_PSS_PADDING,hashalg=MD5,saltlen=digest", false,
         {"Error: Unsupported Signing Hash Algorithm: md5", unsignable + "Unsupported algorithm for key type"}},
    };
    for (const auto& c : cases) {
        auto connection = attempt();
        connection->systemIdentity = rsa;
        handle(connection, {c.request});
        EXPECT_EQ(logLines(*connection, LogLevel::error), c.errors) << c.name;
        if (c.signs) {
            ASSERT_EQ(sentLines().size(), 1u) << c.name;
            // It is enough that the reply has the right form and decodes; the blocks are made up,
            // so there is no message to verify the result against.
            EXPECT_TRUE(signatureIn(sentLines()[0], "pk-sig")) << c.name;
        } else {
            // The whole list is compared, so a refusal must send the signal and no signature along
            // with it.
            EXPECT_EQ(sentLines(), (std::vector<std::string>{"signal SIGTERM\n"})) << c.name;
            EXPECT_EQ(connection->events("disconnect:"), (std::vector<std::string>{"disconnect:manual:Private Key Sign"}))
                << c.name;
        }
    }
}

TEST_F(SigningTest, InvalidSignatureRequestsEndTheAttempt)
{
    // The flag says whether the connection has an identity. The first three requests are
    // malformed: no base64, no algorithm after the data, and padding that does not fit. The last
    // is well formed but there is no key to sign with, and it is treated in the same way.
    const std::vector<std::pair<std::string, bool>> cases{
        {">RSA_SIGN:not base64!", true},
        {">PK_SIGN:" + base64(bytes(32)), true},
        {">PK_SIGN:AAAA=,ECDSA", true},
        {">RSA_SIGN:" + base64(bytes(32)), false},
    };
    for (const auto& [request, withIdentity] : cases) {
        auto connection = attempt();
        if (withIdentity) connection->systemIdentity = ec;
        handle(connection, {request});
        EXPECT_EQ(logLines(*connection, LogLevel::error),
                  (std::vector<std::string>{"Error: The sign data request was invalid"}))
            << request;
        EXPECT_EQ(connection->events("disconnect:"), (std::vector<std::string>{"disconnect:manual:Private Key Sign"}))
            << request;
    }
}

// Follows one connection from the count through its entries to the answer, so the order of the
// steps matters.
TEST_F(SigningTest, ThePKCS11ListOpensTheChooserWhenItIsComplete)
{
    const std::string certificate = rsa->certificate()->base64DER();
    auto connection = attempt();
    // A count of 2 asks for the entries 0 and 1 at once, without waiting for the first to arrive.
    handle(connection, {">PKCS11ID-COUNT:2"});
    EXPECT_EQ(sentLines(), (std::vector<std::string>{"pkcs11-id-get 0\n", "pkcs11-id-get 1\n"}));
    // Entry 0 is usable. The two lines for entry 1 are not, one having a BLOB that is no
    // certificate and the other having neither ID nor BLOB, so the list still lacks one entry
    // afterwards.
    handle(connection, {">PKCS11ID-ENTRY:'0', ID:'pkcs11:id=%01', BLOB:'" + certificate + "'",
                        ">PKCS11ID-ENTRY:'1', ID:'pkcs11:id=%02', BLOB:'bm90IGEgY2VydGlmaWNhdGU='",
                        ">PKCS11ID-ENTRY:'1'"});
    EXPECT_TRUE(actions(*connection).empty());
    // A usable entry 1 completes the list. The chooser gets the IDs ending in 01 and 03; the
    // rejected 02 has left no trace.
    handle(connection, {">PKCS11ID-ENTRY:'1', ID:'pkcs11:id=%03', BLOB:'" + certificate + "'"});
    EXPECT_EQ(actions(*connection), (std::vector<std::string>{"chooser:pkcs11:id=%01,pkcs11:id=%03"}));

    auto empty = attempt();
    handle(empty, {">PKCS11ID-COUNT:0"});
    EXPECT_TRUE(sentLines().empty());
    EXPECT_EQ(actions(*empty), (std::vector<std::string>{"emptyChooser"}));
    // A count that is not a number is handled like zero: the chooser opens empty instead of the
    // attempt waiting for entries.
    auto nonsense = attempt();
    handle(nonsense, {">PKCS11ID-COUNT:two"});
    EXPECT_EQ(actions(*nonsense), (std::vector<std::string>{"emptyChooser"}));

    // The choice answers OpenVPN's string request.
    connection->sendNeedString("pkcs11:id=%03", "pkcs11-id-request");
    settle(connection);
    EXPECT_EQ(sentLines(), (std::vector<std::string>{"needstr \"pkcs11-id-request\" \"pkcs11:id=%03\"\n"}));
}

} // namespace

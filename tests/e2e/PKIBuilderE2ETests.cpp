// The PKI builder against Debian's openvpn: a lab server runs on the CA, certificate and key made
// here, and a client connects with a PKCS#12 bundle made here.

#include "tests/e2e/E2ELab.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include "CorvantisCrypto/PKI/CertificateAuthority.hpp"
#include "CorvantisCrypto/PKI/DiffieHellmanParameters.hpp"
#include "CorvantisCrypto/PKI/TLSCryptV2.hpp"

using namespace std::chrono_literals;
using namespace corvantis::crypto;

namespace {

// A folder of the test's own under /tmp, removed with everything in it.
class Scratch {
public:
    Scratch()
    {
        char pattern[] = "/tmp/tmb-pki-XXXXXX";
        if (mkdtemp(pattern) != nullptr) path_ = pattern;
    }
    ~Scratch()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    void write(const std::string& name, const std::string& text) const
    {
        std::ofstream(path_ / name, std::ios::binary) << text;
    }
    void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const
    {
        write(name, std::string(bytes.begin(), bytes.end()));
    }

private:
    std::filesystem::path path_;
};

std::shared_ptr<DistinguishedName> named(const std::string& commonName)
{
    return DistinguishedName::fromComponents({.commonName = commonName, .organizationName = "Tamberlyn Lab"});
}

std::vector<std::uint8_t> readBytes(const std::filesystem::path& path)
{
    const std::string text = netns::readFile(path);
    return {text.begin(), text.end()};
}

// A client of the lab run by Debian's openvpn in the client namespace, with extra options.
class LabClient {
public:
    LabClient(const e2e::Lab& lab, const std::filesystem::path& log, std::vector<std::string> options) : log_(log)
    {
        std::vector<std::string> argv{"ip", "netns", "exec", lab.clientNetns(), "openvpn", "--cd",
                                      lab.folder().string(), "--config", "client.conf", "--dev", "tun-pki"};
        argv.insert(argv.end(), options.begin(), options.end());
        process_ = netns::Process(argv, log.string());
    }
    bool connected(std::chrono::milliseconds limit) const
    {
        return netns::waitFor(
            [&] { return netns::readFile(log_).find("Initialization Sequence Completed") != std::string::npos; },
            limit);
    }
    std::string log() const { return netns::readFile(log_); }

private:
    std::filesystem::path log_;
    netns::Process process_;
};

// Whether the server's log gains `text` after `from` bytes within the limit.
bool serverLogs(const e2e::Lab& lab, std::size_t from, const std::string& text, std::chrono::milliseconds limit)
{
    return netns::waitFor(
        [&] {
            const std::string log = netns::readFile(lab.folder() / "server.log");
            return log.size() > from && log.find(text, from) != std::string::npos;
        },
        limit);
}

} // namespace

TEST(PKIBuilderE2ETest, ClientWithOurPKCS12ReachesAServerOnOurCertificates)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    const auto validity = CertificateValidity::days(2, PKIDuration(300));
    const CertificateAuthority root(*named("Tamberlyn PKI Root"), KeyAlgorithm::ec(ECCurve::secp384r1), validity,
                                    CertificateSerialNumber::random(16));
    const auto intermediate = root.issueIntermediateAuthority(*named("Tamberlyn PKI Intermediate"),
                                                              KeyAlgorithm::ec(ECCurve::secp256r1), validity,
                                                              CertificateSerialNumber::random(16), 0);
    const auto server = intermediate->issueIdentity(
        *named("lab-server"), KeyAlgorithm::ec(ECCurve::secp256r1),
        CertificateProfile::openVPNServer({"lab-server"}, {"10.66.0.1"}, true), validity,
        CertificateSerialNumber::random(16), SignatureDigest::automatic, ChainEmbedding::intermediatesOnly);
    const auto client = intermediate->issueIdentity(*named("lab-client"), KeyAlgorithm::rsa(2048),
                                                    CertificateProfile::openVPNClient(true), validity,
                                                    CertificateSerialNumber::random(16), SignatureDigest::automatic,
                                                    ChainEmbedding::intermediatesOnly);

    Scratch pki;
    ASSERT_FALSE(pki.path().empty());
    pki.write("ca.crt", root.certificate()->pemString());
    pki.write("server.crt", server->certificate()->pemChainString());
    pki.write("server.key", server->key()->privateKeyPEM(Key::PrivateKeyPEMEncoding::pkcs8));
    pki.write("client.p12", client->exportPKCS12("", "lab-client", true));
    pki.write("client.conf", "client\ndev tun\nproto udp\nremote 10.66.0.1 1194\nnobind\nca ca.crt\n"
                             "pkcs12 client.p12\nremote-cert-tls server\nverify-x509-name lab-server name\n"
                             "connect-retry 1\nverb 3\n");

    e2e::Lab lab("udp", "pki", {.pki = pki.path()});
    ASSERT_TRUE(lab.ready()) << lab.log();
    const std::string clientLog = (pki.path() / "client.log").string();
    netns::Process openvpn({"ip", "netns", "exec", lab.clientNetns(), "openvpn", "--cd", pki.path().string(),
                            "--config", "client.conf", "--dev", "tun-pki"},
                           clientLog);
    ASSERT_TRUE(netns::waitFor(
        [&] { return netns::readFile(clientLog).find("Initialization Sequence Completed") != std::string::npos; }, 20s))
        << netns::readFile(clientLog) << lab.log();
    EXPECT_EQ(lab.runInClient({"ping", "-c", "1", "-W", "2", lab.value("SERVER_TUNNEL_ADDRESS")}), 0);
    EXPECT_NE(netns::readFile(lab.folder() / "server.log").find("lab-client"), std::string::npos) << lab.log();
}

TEST(PKIBuilderE2ETest, TLSCryptV2ClientKeysMadeHereConnectWithTheirMetadata)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    Scratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    const auto server = OpenVPNTLSCryptV2ServerKey::generate();
    const auto stranger = OpenVPNTLSCryptV2ServerKey::generate();
    const std::vector<std::uint8_t> payload{'t', 'a', 'm', 'b', 0x00, 0xff};
    const auto now = std::chrono::system_clock::now();
    scratch.write("server.key", server.pemString());
    scratch.write("user.key", server.generateClientKey(OpenVPNTLSCryptV2Metadata::user(payload)).pemString());
    scratch.write("time.key", server.generateClientKey(OpenVPNTLSCryptV2Metadata::timestamp(now)).pemString());
    const auto largest = server.generateClientKey(OpenVPNTLSCryptV2Metadata::user(std::vector<std::uint8_t>(733, 0x61)));
    ASSERT_EQ(largest.rawData().size(), 1280u);
    scratch.write("largest.key", largest.pemString());
    scratch.write("foreign.key", stranger.generateClientKey(OpenVPNTLSCryptV2Metadata::user(payload)).pemString());
    const auto seen = scratch.path() / "seen";
    scratch.write("verify.sh", "#!/bin/sh\nprintf '%s %s\\n' \"$metadata_type\" \"$(od -An -v -tx1 \"$metadata_file\" | "
                               "tr -d ' \\n')\" >> " + seen.string() + "\nexit 0\n");
    std::filesystem::permissions(scratch.path() / "verify.sh", std::filesystem::perms::owner_all);
    scratch.write("server.extra", "tls-crypt-v2 " + (scratch.path() / "server.key").string() + "\ntls-crypt-v2-verify " +
                                      (scratch.path() / "verify.sh").string() + "\nscript-security 2\n");

    e2e::Lab lab("udp", "tcv2", {.serverExtra = scratch.path() / "server.extra"});
    ASSERT_TRUE(lab.ready()) << lab.log();
    std::string hexPayload;
    for (const auto byte : payload) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        hexPayload += two;
    }
    std::string hexTime;
    const auto seconds = static_cast<std::uint64_t>(secondsSince1970(now));
    for (int shift = 56; shift >= 0; shift -= 8) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>((seconds >> shift) & 0xff));
        hexTime += two;
    }
    std::string hexLargest;
    for (int i = 0; i < 733; ++i) hexLargest += "61";
    const struct {
        const char* key;
        std::string seenLine;
    } clients[] = {
        {"user.key", "0 " + hexPayload},
        {"time.key", "1 " + hexTime},
        {"largest.key", "0 " + hexLargest},
    };
    for (const auto& c : clients) {
        LabClient client(lab, scratch.path() / (std::string(c.key) + ".log"),
                         {"--tls-crypt-v2", (scratch.path() / c.key).string()});
        ASSERT_TRUE(client.connected(20s)) << c.key << "\n" << client.log() << lab.log();
        EXPECT_NE(netns::readFile(seen).find(c.seenLine + "\n"), std::string::npos)
            << c.key << "\n" << netns::readFile(seen);
    }
    const std::size_t before = netns::readFile(lab.folder() / "server.log").size();
    LabClient foreign(lab, scratch.path() / "foreign.log", {"--tls-crypt-v2", (scratch.path() / "foreign.key").string()});
    EXPECT_TRUE(serverLogs(lab, before, "tls_crypt_v2_unwrap_client_key: client key authentication error", 15s))
        << lab.log();
    EXPECT_FALSE(foreign.connected(1s)) << foreign.log();
}

TEST(PKIBuilderE2ETest, ServerWithOurCRLRefusesTheRevokedClientAndOurDHLoads)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    const auto validity = CertificateValidity::days(2, PKIDuration(300));
    const CertificateAuthority root(*named("Tamberlyn CRL Root"), KeyAlgorithm::ec(ECCurve::secp256r1), validity,
                                    CertificateSerialNumber::random(16));
    const auto server = root.issueIdentity(*named("lab-server"), KeyAlgorithm::ec(ECCurve::secp256r1),
                                           CertificateProfile::openVPNServer({"lab-server"}, {}), validity,
                                           CertificateSerialNumber::random(16));
    const auto revoked = root.issueIdentity(*named("revoked-client"), KeyAlgorithm::ec(ECCurve::secp256r1),
                                            CertificateProfile::openVPNClient(), validity,
                                            CertificateSerialNumber::random(16));
    const auto admitted = root.issueIdentity(*named("admitted-client"), KeyAlgorithm::ec(ECCurve::secp256r1),
                                             CertificateProfile::openVPNClient(), validity,
                                             CertificateSerialNumber::random(16));
    const auto list = root.revoke(*revoked->certificate(), std::nullopt, std::chrono::system_clock::now(),
                                  CRLValidity::days(1, PKIDuration(300)));
    const auto dh = OpenVPNDiffieHellmanParameters::fromDerData(
        readBytes(std::filesystem::path(TAMBERLYN_SOURCE_DIR) / "CorvantisCrypto/PKI/tests/fixtures/dh2048.der"));

    Scratch pki;
    ASSERT_FALSE(pki.path().empty());
    pki.write("ca.crt", root.certificate()->pemString());
    pki.write("server.crt", server->certificate()->pemString());
    pki.write("server.key", server->key()->privateKeyPEM(Key::PrivateKeyPEMEncoding::pkcs8));
    pki.write("crl.pem", list.pemString());
    pki.write("dh.pem", dh.pemString());
    for (const auto& [name, identity] : {std::pair{"revoked", revoked}, std::pair{"admitted", admitted}}) {
        pki.write(std::string(name) + ".crt", identity->certificate()->pemString());
        pki.write(std::string(name) + ".key", identity->key()->privateKeyPEM(Key::PrivateKeyPEMEncoding::pkcs8));
    }
    pki.write("server.extra", "crl-verify " + (pki.path() / "crl.pem").string() + "\ndh " +
                                  (pki.path() / "dh.pem").string() + "\n");

    e2e::Lab lab("udp", "crl", {.pki = pki.path(), .serverExtra = pki.path() / "server.extra"});
    ASSERT_TRUE(lab.ready()) << lab.log();
    const auto identityOptions = [&](const std::string& name) {
        return std::vector<std::string>{"--cert", (pki.path() / (name + ".crt")).string(), "--key",
                                        (pki.path() / (name + ".key")).string()};
    };
    {
        LabClient client(lab, pki.path() / "admitted.log", identityOptions("admitted"));
        EXPECT_TRUE(client.connected(20s)) << client.log() << lab.log();
    }
    const std::size_t before = netns::readFile(lab.folder() / "server.log").size();
    LabClient client(lab, pki.path() / "revoked.log", identityOptions("revoked"));
    EXPECT_TRUE(serverLogs(lab, before, "certificate revoked", 15s)) << lab.log();
    EXPECT_FALSE(client.connected(1s)) << client.log();
}

// The facet check against trusted-facets documents served over HTTPS on 127.0.0.N:443 (binding
// port 443 needs root), with a test CA the system trust takes from SSL_CERT_FILE.
#include "Tamberlyn/WebAuth/FIDO/FIDORequest.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "CorvantisCrypto/Certificates/URLSessionTrust.hpp"
#include "tests/support/ServerProcess.hpp"
#include "tests/support/TestCertificates.hpp"
#include "tests/support/CertificateTestSupport.hpp"
#include "platform/dispatch/DispatchSemaphore.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/http/URLSession.hpp"

namespace tamberlyn {
namespace {

namespace crypto = corvantis::crypto;
// The server runs on a 127.0.0.N address, so this default origin never has the host of an
// application id built by url().
const std::string origin = "https://vpn.example.com";

// The python server beside the tests on one loopback address, stopped by its PID.
class FacetServer {
public:
    FacetServer(const std::string& address, const std::filesystem::path& certificate, const std::filesystem::path& key)
        : process_({"python3", std::string(TAMBERLYN_TEST_DIR) + "/facet_server.py", address, "443", certificate.string(),
                    key.string()},
                   false)
    {
    }
    // The script has to print exactly "ready" as its first line; any other first line makes SetUp
    // fail.
    bool ready() const { return process_.firstLine() == "ready"; }

private:
    testsupport::ServerProcess process_;
};

class FacetCheckTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A write to a connection the peer has closed would otherwise kill the whole test process
        // with SIGPIPE instead of failing with EPIPE.
        signal(SIGPIPE, SIG_IGN);
        crypto::installURLSessionServerTrust();
    }

    // A server of its own on an address of its own, and the CA that signed it as the system's.
    void SetUp() override
    {
        static int next = 0;
        address_ = "127.0.0." + std::to_string(100 + (getpid() + next++) % 150);
        crypto::test::CertificateOptions options;
        options.commonName = address_;
        // The URLs name the host by its address, and a certificate matches an address only through
        // an IP entry, not a DNS one.
        options.subjectAltNames = {"IP:" + address_};
        const auto leaf = crypto::test::makeCertificate(options, &ca_);
        setenv("SSL_CERT_FILE", scratch_.write("ca.pem", ca_.certificatePEM()).c_str(), 1);
        server_ = std::make_unique<FacetServer>(address_, scratch_.write("leaf.pem", leaf.certificatePEM()),
                                                scratch_.write("leaf.key", leaf.keyPEM()));
        // A fatal failure here skips the test body, but TearDown still runs and stops the process.
        ASSERT_TRUE(server_->ready()) << address_;
    }
    void TearDown() override
    {
        server_.reset();
        unsetenv("SSL_CERT_FILE");
    }

    // Wraps a U2F sign request for the given application id as Base64 JSON, the form create()
    // takes, and returns what its facet check says. If no request can be made, the failed
    // expectation is recorded and jsonError comes back, a status no test here expects.
    FIDOStatus check(const std::string& appID, const std::string& requestOrigin = origin)
    {
        const nlohmann::json object = {{"version", "U2F_V2"}, {"challenge", "q83v"}, {"appId", appID}, {"keyHandle", "AQID"}};
        const auto text = object.dump();
        const auto request = FIDOAuthenticationRequest::create(FIDOMode::u2f, platform::base64Encode({
            reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}), requestOrigin, "user");
        EXPECT_TRUE(request);
        return request ? request->validateFacet() : FIDOStatus::jsonError;
    }

    // How many documents the server was asked for.
    int requests()
    {
        // The count comes from the same server over the same HTTPS. The tests expect 0 after
        // checks that fetch nothing, so the server must leave /count itself out of the number.
        platform::URLRequest request(*platform::URL::parse("https://" + address_ + "/count"), {}, 10);
        std::optional<std::vector<std::uint8_t>> body;
        platform::DispatchSemaphore done;
        platform::URLSession::shared()->dataTask(request, [&](auto data, auto, auto) {
            body = std::move(data);
            done.signal();
        })->resume();
        // The callback writes to locals of this function, so it must have run before the function
        // returns. With no body the result is -1, which matches no expected count.
        done.wait();
        return body ? std::stoi(std::string(body->begin(), body->end())) : -1;
    }

    // The port is given with its colon, as in ":8443", because it is pasted straight after the
    // address.
    std::string url(const std::string& path, const std::string& port = "") { return "https://" + address_ + port + path; }

    crypto::test::ScratchFolder scratch_;
    // GoogleTest builds a new fixture for each test, so each test has its own root and no
    // certificate carries over.
    crypto::test::MadeCertificate ca_ = crypto::test::makeCA("Facet Test Root");
    std::string address_;
    std::unique_ptr<FacetServer> server_;
};

TEST_F(FacetCheckTest, TheSameHttpsHostPassesWithoutAFetch)
{
    EXPECT_EQ(check(url("/facets"), "https://" + address_), FIDOStatus::ok);
    // A document that is expected to fail to download still passes here, which shows that the host
    // comparison alone decides; the path in the origin plays no part.
    EXPECT_EQ(check(url("/missing"), "https://" + address_ + "/login"), FIDOStatus::ok);
    EXPECT_EQ(requests(), 0);
}

TEST_F(FacetCheckTest, ADifferentHostIsCheckedAgainstItsDocument)
{
    struct Case {
        const char* path;
        FIDOStatus status;
    };
    const Case cases[] = {
        {"/facets", FIDOStatus::ok},
        {"/lower", FIDOStatus::ok},
        {"/limit", FIDOStatus::ok},
        {"/elsewhere", FIDOStatus::validationError},
        {"/later", FIDOStatus::validationError},
        {"/charset", FIDOStatus::trustedFacetDownloadError},
        {"/json", FIDOStatus::trustedFacetDownloadError},
        {"/notype", FIDOStatus::trustedFacetDownloadError},
        {"/missing", FIDOStatus::trustedFacetDownloadError},
        {"/oversize", FIDOStatus::trustedFacetDownloadError},
        {"/badjson", FIDOStatus::trustedFacetDownloadError},
        {"/empty", FIDOStatus::trustedFacetDownloadError},
        {"/emptyentry", FIDOStatus::trustedFacetDownloadError},
        {"/idsnottexts", FIDOStatus::trustedFacetDownloadError},
        {"/array", FIDOStatus::trustedFacetDownloadError},
    };
    int fetched = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(check(url(c.path)), c.status);
        // Exactly one more fetch is expected per check, including the failing ones, so a retry or
        // an answer from a cache would show up here.
        EXPECT_EQ(requests(), ++fetched);
    }
    // Port 443 named outright is fetched too.
    EXPECT_EQ(check(url("/facets", ":443")), FIDOStatus::ok);
    EXPECT_EQ(requests(), ++fetched);
}

TEST_F(FacetCheckTest, AnotherPortOrSchemeFailsWithoutARequest)
{
    EXPECT_EQ(check(url("/facets", ":8443")), FIDOStatus::validationError);
    // The same host under plain http is refused as well, so both the scheme and the port have to
    // fit before anything is sent.
    EXPECT_EQ(check("http://" + address_ + "/facets"), FIDOStatus::validationError);
    EXPECT_EQ(requests(), 0);
}

TEST_F(FacetCheckTest, AnUntrustedServerGivesADownloadError)
{
    // The server keeps running with its certificate; only the root that vouches for it is
    // withdrawn. TearDown unsets the variable again, which is harmless when it is already gone.
    unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(check(url("/facets")), FIDOStatus::trustedFacetDownloadError);
}

} // namespace
} // namespace tamberlyn

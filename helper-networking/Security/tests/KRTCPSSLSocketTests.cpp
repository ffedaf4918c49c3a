#include "helper-networking/Security/KRTCPSSLSocket.hpp"

#include "tests/support/OpenSSLServer.hpp"
#include "tests/support/TestCertificates.hpp"
#include "tests/support/CertificateTestSupport.hpp"
#include "helper-networking/Buffer/KRLog.hpp"
#include "helper-networking/Sockets/KRTCPSocket.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>

using kr::KRTCPSSLSocket;
using kr::KRTCPSocket;
using namespace corvantis::crypto::test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double threadCPUSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Accepts the chain only when the system (the test's CA bundle) trusts it for `host`.
class Delegate : public kr::KRTCPSSLSocketDelegate {
public:
    bool verifySSLServerCertificate(std::shared_ptr<kr::KRCertificate> certificate) override
    {
        seen = certificate;
        return accept && certificate->isTrustedBySystemForHostName(host) == kr::KRCertificateTrustTrusted;
    }
    std::shared_ptr<kr::KRIdentity> clientSSLIdentityNeeded() override
    {
        ++identityRequests;
        return identity;
    }
    void appendToLog(std::int64_t level, const std::string& line) override
    {
        EXPECT_EQ(level, 0);
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }
    bool logged(const std::string& line)
    {
        std::lock_guard lock(mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    std::string host = "server.test";
    bool accept = true;
    std::shared_ptr<kr::KRIdentity> identity;
    std::shared_ptr<kr::KRCertificate> seen;
    int identityRequests = 0;
    std::mutex mutex;
    std::vector<std::string> lines;
};

class KRTCPSSLSocketTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ::signal(SIGPIPE, SIG_IGN);
        folder = new ScratchFolder();
        ca = new MadeCertificate(makeCA("Test Root"));
        CertificateOptions server;
        server.commonName = "server.test";
        server.subjectAltNames = {"DNS:server.test"};
        serverCertificate = new MadeCertificate(makeCertificate(server, ca));
        CertificateOptions client;
        client.commonName = "client.test";
        client.serverAuth = false;
        client.clientAuth = true;
        client.serial = 2;
        clientCertificate = new MadeCertificate(makeCertificate(client, ca));
        folder->write("ca.pem", ca->certificatePEM());
        folder->write("server.pem", serverCertificate->certificatePEM());
        folder->write("server.key", serverCertificate->keyPEM());
        const char* previous = std::getenv("SSL_CERT_FILE");
        savedBundle = previous ? new std::string(previous) : nullptr;
        ::setenv("SSL_CERT_FILE", (folder->path() / "ca.pem").c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        if (savedBundle) ::setenv("SSL_CERT_FILE", savedBundle->c_str(), 1);
        else ::unsetenv("SSL_CERT_FILE");
        delete savedBundle;
        delete clientCertificate;
        delete serverCertificate;
        delete ca;
        delete folder;
    }
    static std::vector<std::string> serverArguments(std::vector<std::string> extra = {})
    {
        std::vector<std::string> arguments = {"-rev",       "-cert",
                                              (folder->path() / "server.pem").string(),
                                              "-key",       (folder->path() / "server.key").string(),
                                              "-cert_chain", (folder->path() / "ca.pem").string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }

    // A TLS socket over a fresh TCP connection to the port.
    std::shared_ptr<KRTCPSSLSocket> connect(int port)
    {
        transport = KRTCPSocket::socket();
        EXPECT_TRUE(transport->connectToHost(std::string("127.0.0.1"), port, 5));
        auto socket = KRTCPSSLSocket::socketWithTCPSocket(transport);
        EXPECT_TRUE(socket);
        socket->setDelegate(delegate);
        socket->setServerName("server.test");
        return socket;
    }

    static inline ScratchFolder* folder = nullptr;
    static inline MadeCertificate* ca = nullptr;
    static inline MadeCertificate* serverCertificate = nullptr;
    static inline MadeCertificate* clientCertificate = nullptr;
    static inline std::string* savedBundle = nullptr;
    std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
    std::shared_ptr<KRTCPSocket> transport;
};

TEST_F(KRTCPSSLSocketTest, TrustedServerRoundTripsData)
{
    OpenSSLServer server(serverArguments(), false);
    ASSERT_TRUE(server.started());
    auto socket = connect(server.port());
    socket->performHandshakeWithTimeout(10);
    ASSERT_TRUE(socket->isOpen());
    // The delegate saw the chain as sent, leaf first.
    ASSERT_TRUE(delegate->seen);
    EXPECT_EQ(delegate->seen->commonName(), "server.test");
    ASSERT_TRUE(delegate->seen->chainedCertificate());
    EXPECT_EQ(delegate->seen->chainedCertificate()->commonName(), "Test Root");
    auto peer = socket->getPeerCertificates();
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->isEqualToCertificate(delegate->seen.get()));
    EXPECT_EQ(socket->fileDescriptor(), transport->fileDescriptor());

    ASSERT_TRUE(socket->sendString("hello tls\n", 5));
    EXPECT_EQ(socket->readStringTerminatedBy("\n", 5), "slt olleh\n");
    auto outgoing = kr::KRBuffer::make(64);
    outgoing->writeString("xyz\n");
    EXPECT_EQ(socket->sendBuffer(*outgoing, true), 4);
    EXPECT_EQ(outgoing->length(), 0);
    ASSERT_GT(transport->socketReadSelectWithTimeout(5), 0);
    auto incoming = kr::KRBuffer::make(64);
    for (int i = 0; i < 50 && incoming->length() < 4; ++i) {
        ASSERT_GE(socket->readDataWhileAvailable(64, *incoming), 0);
        if (incoming->length() < 4) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(incoming->readString(), "zyx\n");
    // TLS 1.3 has numbers outside the tables.
    EXPECT_EQ(socket->sslProtcol(), "Unknown protocol: A");
    EXPECT_TRUE(socket->cipher()->starts_with("Unknown cipher: 130"));
    EXPECT_EQ(socket->cipherSummary(), *socket->sslProtcol() + ", " + *socket->cipher());
    EXPECT_FALSE(socket->readDataTerminatedByString("\n", 0));
    socket->close();
    EXPECT_FALSE(socket->isOpen());
    EXPECT_FALSE(transport->isOpen());
    EXPECT_FALSE(socket->cipher());
    EXPECT_EQ(socket->sendRawData("x", 1, true), -1);
}

TEST_F(KRTCPSSLSocketTest, NegotiatedVersionsAndSuitesByNumber)
{
    struct Case {
        std::vector<std::string> arguments;
        const char* protocol;
        const char* cipher;
    } cases[] = {
        {{"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"}, "Unknown protocol: A", "Unknown cipher: 1301"},
        {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, "TLSv1.2", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
        // The lowest version the socket accepts.
        {{"-tls1", "-cipher", "ECDHE-ECDSA-AES128-SHA@SECLEVEL=0"}, "TLSv1", "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        OpenSSLServer server(serverArguments(c.arguments), false);
        ASSERT_TRUE(server.started());
        auto socket = connect(server.port());
        socket->performHandshakeWithTimeout(10);
        ASSERT_TRUE(socket->isOpen());
        EXPECT_EQ(socket->sslProtcol(), c.protocol);
        EXPECT_EQ(socket->cipher(), c.cipher);
        ASSERT_TRUE(socket->sendString("abc\n", 5));
        EXPECT_EQ(socket->readStringTerminatedBy("\n", 5), "cba\n");
    }
}

TEST_F(KRTCPSSLSocketTest, RefusedChainsCloseWithNothingSent)
{
    struct Case {
        const char* name;
        bool accept;
        std::string host;
        bool noDelegate;
    } cases[] = {
        {"delegate refuses", false, "server.test", false},
        {"wrong host", true, "other.test", false},
        {"no delegate", true, "server.test", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenSSLServer server(serverArguments(), false);
        ASSERT_TRUE(server.started());
        delegate = std::make_shared<Delegate>();
        delegate->accept = c.accept;
        delegate->host = c.host;
        std::vector<std::string> systemLines;
        auto previous = kr::setKRLogSink([&](const std::string& line) { systemLines.push_back(line); });
        auto socket = connect(server.port());
        if (c.noDelegate) socket->setDelegate(nullptr);
        socket->performHandshakeWithTimeout(10);
        kr::setKRLogSink(previous);
        EXPECT_FALSE(socket->isOpen());
        EXPECT_FALSE(transport->isOpen());
        EXPECT_FALSE(socket->sendString("secret\n", 5));
        EXPECT_FALSE(socket->getPeerCertificates());
        if (!c.noDelegate) {
            EXPECT_EQ(systemLines, std::vector<std::string>{"Peer certificate was rejected by the delegate"});
        }
        EXPECT_FALSE(delegate->logged("SSL handshake timed out"));
    }
}

TEST_F(KRTCPSSLSocketTest, ClientIdentityOnRequest)
{
    auto identity = kr::KRIdentity::identityWithCertificate(
        kr::KRCertificate::certificateWithPEMString(clientCertificate->certificatePEM() + ca->certificatePEM()),
        kr::KRKey::keyWithPEMString(clientCertificate->keyPEM()));
    ASSERT_TRUE(identity);
    {
        // -Verify: the server refuses a handshake without a certificate, so success shows it was sent.
        OpenSSLServer server(serverArguments({"-Verify", "1", "-CAfile", (folder->path() / "ca.pem").string()}),
                             false);
        ASSERT_TRUE(server.started());
        delegate->identity = identity;
        auto socket = connect(server.port());
        socket->performHandshakeWithTimeout(10);
        ASSERT_TRUE(socket->isOpen());
        ASSERT_TRUE(socket->sendString("id\n", 5));
        EXPECT_EQ(socket->readStringTerminatedBy("\n", 5), "di\n");
        EXPECT_EQ(delegate->identityRequests, 1);
        EXPECT_EQ(socket->clientIdentity(), identity);
        EXPECT_TRUE(delegate->logged("Client certificate requested by server"));
        EXPECT_TRUE(delegate->logged("Client certificate and private key set"));
        EXPECT_TRUE(delegate->logged("Client Certificate Common Name: client.test"));
    }
    {
        OpenSSLServer server(serverArguments({"-verify", "1"}), false);
        ASSERT_TRUE(server.started());
        delegate = std::make_shared<Delegate>();
        auto socket = connect(server.port());
        socket->performHandshakeWithTimeout(10);
        EXPECT_FALSE(socket->isOpen());
        EXPECT_EQ(delegate->identityRequests, 1);
        EXPECT_TRUE(delegate->logged("Client Certificate and/or Private Key was invalid or in an unknown format"));
    }
}

TEST_F(KRTCPSSLSocketTest, HandshakeTimeOuts)
{
    // A peer that accepts the connection and never says a word.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);

    auto silent = connect(port);
    const double cpuBefore = threadCPUSeconds();
    const auto start = Clock::now();
    silent->performHandshakeWithTimeout(2);
    const double elapsed = secondsSince(start);
    EXPECT_FALSE(silent->isOpen());
    EXPECT_TRUE(delegate->logged("SSL handshake timed out"));
    EXPECT_GT(elapsed, 1.9);
    EXPECT_LT(elapsed, 4.0);
    // Calling the engine again at once would have spent the whole wait on this thread.
    EXPECT_LT(threadCPUSeconds() - cpuBefore, 0.5);

    delegate = std::make_shared<Delegate>();
    auto immediate = connect(port);
    const auto again = Clock::now();
    immediate->performHandshakeWithTimeout(0);
    EXPECT_LT(secondsSince(again), 0.5);
    EXPECT_FALSE(immediate->isOpen());
    EXPECT_EQ(delegate->lines, std::vector<std::string>{"SSL handshake timed out"});
    ::close(listener);
}

// An in-process server that, after the handshake, sends each piece after its pause and then closes.
class SendAndClose {
public:
    using Steps = std::vector<std::pair<std::chrono::milliseconds, std::string>>;
    SendAndClose(const MadeCertificate& certificate, Steps steps)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context_, certificate.certificate.get());
        SSL_CTX_use_PrivateKey(context_, certificate.key.get());
        thread_ = std::thread([this, steps = std::move(steps)] {
            const int peer = ::accept(listener_, nullptr, nullptr);
            if (peer < 0) return;
            SSL* ssl = SSL_new(context_);
            SSL_set_fd(ssl, peer);
            if (SSL_accept(ssl) == 1) {
                for (const auto& [pause, piece] : steps) {
                    std::this_thread::sleep_for(pause);
                    SSL_write(ssl, piece.data(), static_cast<int>(piece.size()));
                }
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(peer);
        });
    }
    ~SendAndClose()
    {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(context_);
    }
    int port = 0;

private:
    int listener_ = -1;
    SSL_CTX* context_ = nullptr;
    std::thread thread_;
};

TEST_F(KRTCPSSLSocketTest, ReadsEverythingUntilThePeerCloses)
{
    std::string payload;
    for (int i = 0; i < 100; ++i) payload += static_cast<char>('a' + i % 26);
    SendAndClose server(*serverCertificate, {{0ms, payload}});
    auto socket = connect(server.port);
    socket->performHandshakeWithTimeout(10);
    ASSERT_TRUE(socket->isOpen());
    auto buffer = socket->readDataUntilCloseWithTimeout(10, 0);
    ASSERT_TRUE(buffer);
    auto bytes = buffer->rawData();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), payload);
    EXPECT_FALSE(socket->isOpen());
}

TEST_F(KRTCPSSLSocketTest, TimedOutReadKeepsItsBytesForTheNextRead)
{
    SendAndClose server(*serverCertificate, {{0ms, "abc"}, {2000ms, "def\n"}});
    auto socket = connect(server.port);
    socket->performHandshakeWithTimeout(10);
    ASSERT_TRUE(socket->isOpen());
    EXPECT_FALSE(socket->readStringTerminatedBy("\n", 2));
    EXPECT_EQ(socket->readStringTerminatedBy("\n", 5), "abcdef\n");
}

TEST_F(KRTCPSSLSocketTest, SendWaitsForRoomWithoutSpinning)
{
    // The server reads nothing for longer than the send may take.
    SendAndClose server(*serverCertificate, {{3000ms, "x"}});
    auto socket = connect(server.port);
    socket->performHandshakeWithTimeout(10);
    ASSERT_TRUE(socket->isOpen());
    const std::vector<std::uint8_t> data(64 * 1024 * 1024, 'z');
    const double cpuBefore = threadCPUSeconds();
    const auto start = Clock::now();
    const auto sent = socket->sendRawData(data.data(), static_cast<std::int32_t>(data.size()), true, 2);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<std::int64_t>(data.size()));
    EXPECT_GT(secondsSince(start), 0.9);
    EXPECT_LT(threadCPUSeconds() - cpuBefore, 0.5);
    EXPECT_TRUE(socket->isOpen());
}

TEST(KRTCPSSLSocketNames, ProtocolAndCipherTables)
{
    struct Case {
        std::uint16_t number;
        const char* name;
    } ciphers[] = {
        {0x0000, "SSL_NULL_WITH_NULL_NULL"},
        {0x000A, "SSL_RSA_WITH_3DES_EDE_CBC_SHA"},
        {0x001D, "SSL_FORTEZZA_DMS_WITH_FORTEZZA_CBC_SHA"},
        {0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA"},
        {0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
        {0x00FF, "TLS_EMPTY_RENEGOTIATION_INFO_SCSV"},
        {0xC001, "TLS_ECDH_ECDSA_WITH_NULL_SHA"},
        {0xC013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
        {0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
        {0xFF80, "SSL_RSA_WITH_RC2_CBC_MD5"},
        {0xFF83, "SSL_RSA_WITH_3DES_EDE_CBC_MD5"},
        {0xFFFF, "SSL_NO_SUCH_CIPHERSUITE"},
        {0x1301, "Unknown cipher: 1301"},
        {0xCCA8, "Unknown cipher: CCA8"},
        {0x001E, "Unknown cipher: 1E"},
    };
    for (const auto& c : ciphers) EXPECT_EQ(KRTCPSSLSocket::cipherToString(c.number), c.name) << c.number;
    EXPECT_EQ(KRTCPSSLSocket::sslProtocolToString(0), "Unknown");
    EXPECT_EQ(KRTCPSSLSocket::sslProtocolToString(4), "TLSv1");
    EXPECT_EQ(KRTCPSSLSocket::sslProtocolToString(7), "TLSv1.1");
    EXPECT_EQ(KRTCPSSLSocket::sslProtocolToString(8), "TLSv1.2");
    EXPECT_EQ(KRTCPSSLSocket::sslProtocolToString(10), "Unknown protocol: A");
}

} // namespace

// The server refuses any server name but its own; an address is not a server name and goes
// unsent, so the handshake to a server reached by address passes.
TEST_F(KRTCPSSLSocketTest, AnAddressIsNotSentAsTheServerName)
{
    const auto pem = (folder->path() / "server.pem").string(), key = (folder->path() / "server.key").string();
    OpenSSLServer server(serverArguments({"-servername", "server.test", "-servername_fatal", "-cert2", pem, "-key2", key}),
                         false);
    ASSERT_TRUE(server.started());
    const std::vector<std::pair<std::string, bool>> cases{
        {"server.test", true}, {"other.test", false}, {"127.0.0.1", true}, {"::1", true}, {"[::1]", true}};
    for (const auto& [name, opens] : cases) {
        auto socket = connect(server.port());
        socket->setServerName(name);
        socket->performHandshakeWithTimeout(10);
        EXPECT_EQ(socket->isOpen(), opens) << name;
        socket->close();
    }
}

#pragma once

// A TLS client over any connected transport of KRTCPSocketClientProtocol (a kernel TCP socket or
// the user-space stack's). OpenSSL does the TLS through a BIO whose reads and writes call the
// transport's raw operations, never a system descriptor. The lowest protocol is TLS 1.0, which
// on this OpenSSL needs security level 0: both are set on this socket's own context only.
//
// The delegate alone judges the server's chain (OpenSSL does no verification of its own) and
// supplies the client identity when the server asks for one.

#include "helper-networking/Buffer/KRBuffer.hpp"
#include "helper-networking/Security/KRCertificate.hpp"
#include "helper-networking/Security/KRIdentity.hpp"
#include "helper-networking/Sockets/KRSocket.hpp"
#include "helper-networking/Sockets/KRTCPSocketClientProtocol.hpp"

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kr {

class KRTCPSSLSocketDelegate {
public:
    virtual ~KRTCPSSLSocketDelegate() = default;
    // The server's leaf with the rest of its chain attached; true accepts the chain.
    virtual bool verifySSLServerCertificate(std::shared_ptr<KRCertificate> certificate) = 0;
    virtual std::shared_ptr<KRIdentity> clientSSLIdentityNeeded() = 0;
    virtual void appendToLog(std::int64_t level, const std::string& line) = 0;
};

class KRTCPSSLSocket : public KRSocket, public KRHTTPSocketClientProtocol {
public:
    // Nothing when the TLS context cannot be set up.
    static std::shared_ptr<KRTCPSSLSocket> socketWithTCPSocket(std::shared_ptr<KRTCPSocketClientProtocol> transport);
    ~KRTCPSSLSocket() override;
    KRTCPSSLSocket(const KRTCPSSLSocket&) = delete;
    KRTCPSSLSocket& operator=(const KRTCPSSLSocket&) = delete;

    std::shared_ptr<KRTCPSSLSocketDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<KRTCPSSLSocketDelegate>& delegate) { delegate_ = delegate; }
    std::shared_ptr<KRTCPSocketClientProtocol> tcpSocket() const;
    void setTcpSocket(std::shared_ptr<KRTCPSocketClientProtocol> transport);
    const std::shared_ptr<KRIdentity>& clientIdentity() const { return clientIdentity_; }

    // The name sent for server name indication.
    void setServerName(const std::string& name);
    void performHandshake() { performHandshakeWithTimeout(300); }
    // Success shows as isOpen(); any failure closes the socket.
    void performHandshakeWithTimeout(std::int32_t timeout);
    std::shared_ptr<KRCertificate> getPeerCertificates() const;

    std::int64_t sendRawData(const void* data, std::int32_t length, bool waitForAll);
    std::int64_t sendRawData(const void* data, std::int32_t length, bool waitForAll, std::int32_t timeout);
    std::int64_t sendBuffer(KRBuffer& buffer);
    std::int64_t sendBuffer(KRBuffer& buffer, bool waitForAll);
    bool sendString(const std::string& text);
    bool sendString(const std::string& text, std::int32_t timeout) override;

    std::int64_t readData(std::uint32_t length, KRBuffer& buffer);
    std::int64_t readDataWhileAvailable(std::uint32_t length, KRBuffer& buffer);
    // Here a time-out below 1 means no time at all.
    std::shared_ptr<KRBuffer> readDataTerminatedBy(const void* terminator, std::int32_t terminatorLength,
                                                   std::int32_t timeout);
    std::shared_ptr<KRBuffer> readDataTerminatedByString(const std::string& terminator, std::int32_t timeout);
    std::optional<std::string> readStringTerminatedBy(const std::string& terminator, std::int32_t timeout) override;
    std::shared_ptr<KRBuffer> readDataUntilCloseWithTimeout(std::int32_t timeout, std::int64_t maxLength) override;

    bool isOpen() const override;
    void close() override;
    std::int32_t fileDescriptor() const;

    std::optional<std::string> cipher() const;
    std::optional<std::string> sslProtcol() const;
    std::optional<std::string> cipherSummary() const;
    // Protocol numbers: TLS 1.0 is 4, 1.1 is 7, 1.2 is 8 and TLS 1.3 is 10.
    static std::string sslProtocolToString(std::int32_t protocol);
    static std::string cipherToString(std::uint16_t cipher);

    // For the transport BIO.
    struct Access;

private:
    explicit KRTCPSSLSocket(std::shared_ptr<KRTCPSocketClientProtocol> transport);
    bool setUp();
    void log(const std::string& line) const;
    bool serverAuthentication(X509_STORE_CTX* store);
    bool supplyClientIdentity();
    int waitForEngine(int error, std::int32_t seconds) const;
    // Bytes read but not handed out (a timed-out read's) go first to the next read.
    void keep(const KRBuffer& buffer);

    SSL_CTX* context_ = nullptr;
    SSL* sslContext_ = nullptr;
    std::shared_ptr<KRIdentity> clientIdentity_;
    bool identityReady_ = false;
    bool stopped_ = false;  // a stop of the handshake has already decided to close
    bool fatal_ = false;    // no close_notify may follow
    std::weak_ptr<KRTCPSSLSocketDelegate> delegate_;
    mutable std::mutex transportMutex_;
    std::shared_ptr<KRTCPSocketClientProtocol> tcpSocket_;
    Data pending_;
};

} // namespace kr

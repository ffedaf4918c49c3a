/*
 * Runs a TLS client on top of a transport object, with OpenSSL as the engine and a custom BIO that
 * carries its bytes to and from that transport. socketWithTCPSocket builds the engine,
 * performHandshakeWithTimeout drives it to a finished session, and the send and read methods then
 * pass plain data through it. The transport is non-blocking, so an engine that cannot go on
 * reports which direction it wants and the methods here wait for that direction within their time
 * limits. Bytes left by a timed-out read sit in pending_ and are served before the engine is asked
 * again. An engine error ends in close(), after which isOpen() is false.
 */
#include "helper-networking/Security/KRTCPSSLSocket.hpp"

#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "CorvantisCrypto/Certificates/Key.hpp"
#include "CorvantisCrypto/Certificates/OpenSSL.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLError.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLKey.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLKeyBacking.hpp"
#include "helper-networking/Buffer/KRLog.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

namespace kr {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps time limits right when the system time is changed during a wait.
double elapsedSeconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The cast drops the fraction: a limit of 5 with 1.25 seconds gone leaves 3.75, which becomes 3.
// Callers treat a result below 1 as time used up.
std::int64_t remainingWholeSeconds(Clock::time_point start, std::int32_t timeout)
{
    return static_cast<std::int64_t>(static_cast<double>(timeout) - elapsedSeconds(start));
}

// The caller owns the result and frees it with X509_free; it is null when the DER does not parse.
// d2i_X509 moves the pointer it is given, so it gets a separate cursor.
X509* x509Of(const corvantis::crypto::Certificate& certificate)
{
    const Data der = certificate.derData();
    const unsigned char* cursor = der.data();
    return d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
}

// The returned key is borrowed from the identity's backing, so a caller that hands it on to an
// owner must add a reference first. Null means there is no key or that it is not backed by
// OpenSSL.
EVP_PKEY* privateKeyOf(const KRIdentity& identity)
{
    const auto key = identity.privateKey();
    if (!key || !key->secKeyRef()) return nullptr;
    auto backing = std::dynamic_pointer_cast<corvantis::crypto::OpenSSLKeyBacking>(key->secKeyRef()->keyBacking());
    return backing && backing->opensslKey() ? backing->opensslKey()->key() : nullptr;
}

} // namespace

// The engine's transport: reads and writes go to the socket beneath, mapped to OpenSSL's
// retry flags the way the engine's status table has them.
struct KRTCPSSLSocket::Access {
    // The return value and the retry flag together decide what SSL_get_error reports: -1 with the
    // flag becomes WANT_READ and the caller waits, while -1 without it is a failure that closes
    // the socket.
    static int read(BIO* bio, char* out, int length)
    {
        auto* socket = static_cast<KRTCPSSLSocket*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        auto transport = socket ? socket->tcpSocket() : nullptr;
        if (!transport || length <= 0) return 0;
        // Cleared first, so that a value left by an earlier call is not taken as the reason for
        // this result.
        errno = 0;
        const ssize_t count = transport->rawReadToData(out, static_cast<std::uint64_t>(length));
        if (count > 0) return static_cast<int>(count);
        if (count == 0 || errno == ENOENT) return 0;  // closed gracefully
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
        return -1;  // ECONNRESET and the rest: the connection is gone
    }

    // Unlike in read, a count of 0 for a non-empty write is a failure without retry, because only
    // a negative count with a temporary errno sets the flag.
    static int write(BIO* bio, const char* data, int length)
    {
        auto* socket = static_cast<KRTCPSSLSocket*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        auto transport = socket ? socket->tcpSocket() : nullptr;
        if (!transport) return -1;
        if (length <= 0) return 0;
        errno = 0;
        const ssize_t count = transport->rawWriteData(data, static_cast<std::uint64_t>(length));
        if (count > 0) return static_cast<int>(count);
        if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
        return -1;
    }

    // OpenSSL flushes the BIO after its handshake messages and goes on only if that succeeds, so
    // flush must answer 1 although nothing is buffered here.
    static long control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

    // OpenSSL refuses to read or write through a BIO whose init flag is not set.
    static int create(BIO* bio)
    {
        BIO_set_init(bio, 1);
        return 1;
    }

    // The table is built once, on first use, and shared by all sockets for the life of the
    // process, so no socket may free it. If building fails the null stays, and setUp refuses each
    // time.
    static BIO_METHOD* method()
    {
        static BIO_METHOD* const method = [] {
            BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "KR transport");
            if (made) {
                BIO_meth_set_read(made, read);
                BIO_meth_set_write(made, write);
                BIO_meth_set_ctrl(made, control);
                BIO_meth_set_create(made, create);
            }
            return made;
        }();
        return method;
    }

    // Takes the place of OpenSSL's own chain verification, so this answer alone decides. The
    // argument is the pointer registered in setUp.
    static int verifyServer(X509_STORE_CTX* store, void* argument)
    {
        auto* socket = static_cast<KRTCPSSLSocket*>(argument);
        if (socket->serverAuthentication(store)) return 1;
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }

    // Runs twice for one request. The first time it returns -1, which makes SSL_do_handshake stop
    // with SSL_ERROR_WANT_X509_LOOKUP; performHandshakeWithTimeout then calls supplyClientIdentity
    // and starts the engine again, and the second run hands over the certificate and key.
    static int clientCertificate(SSL* ssl, X509** certificate, EVP_PKEY** key)
    {
        auto* socket = static_cast<KRTCPSSLSocket*>(SSL_get_app_data(ssl));
        // The first call stops the handshake so that the delegate is asked outside OpenSSL.
        if (!socket || !socket->identityReady_) return -1;
        const auto identityCertificate = socket->clientIdentity_->certificate();
        *certificate = x509Of(*identityCertificate->secCertificateRef());
        *key = privateKeyOf(*socket->clientIdentity_);
        // Returning 0 lets the handshake go on without a client certificate, and both outputs must
        // not be left half filled.
        if (!*certificate || !*key) {
            X509_free(*certificate);
            *certificate = nullptr;
            *key = nullptr;
            return 0;
        }
        // OpenSSL releases both outputs after use. The certificate was newly made for it, but the
        // key is borrowed, so without this extra reference the identity's key would be freed too
        // early.
        EVP_PKEY_up_ref(*key);
        return 1;
    }
};

// If setUp fails, the new object is destroyed here and its destructor closes the transport as
// well, so the caller does not get a usable transport back.
std::shared_ptr<KRTCPSSLSocket> KRTCPSSLSocket::socketWithTCPSocket(std::shared_ptr<KRTCPSocketClientProtocol> transport)
{
    if (!transport) return nullptr;
    std::shared_ptr<KRTCPSSLSocket> socket(new KRTCPSSLSocket(std::move(transport)));
    if (!socket->setUp()) return nullptr;
    return socket;
}

KRTCPSSLSocket::KRTCPSSLSocket(std::shared_ptr<KRTCPSocketClientProtocol> transport)
    : tcpSocket_(std::move(transport))
{
}

KRTCPSSLSocket::~KRTCPSSLSocket() { close(); }

// An early return may leave the context or engine half built; the destructor's close() releases
// whatever exists.
bool KRTCPSSLSocket::setUp()
{
    corvantis::crypto::OpenSSL::initializeOnce();
    // Raw reads and writes must return at once with EAGAIN for the engine to report WANT_READ or
    // WANT_WRITE. On a blocking transport the time limits could not be kept.
    tcpSocket_->setBlocking(false);
    BIO_METHOD* method = Access::method();
    context_ = SSL_CTX_new(TLS_client_method());
    if (!method || !context_) return false;
    // TLS 1.0 as the lowest version needs security level 0 on this OpenSSL; only this context has it.
    SSL_CTX_set_security_level(context_, 0);
    SSL_CTX_set_min_proto_version(context_, TLS1_VERSION);
    // Without SSL_VERIFY_PEER a client handshake would continue even when verifyServer returns 0.
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    // The context, the engine and the BIO hold this object as a raw pointer. That is why it cannot
    // be copied and why close() frees them before the object is gone.
    SSL_CTX_set_cert_verify_callback(context_, Access::verifyServer, this);
    SSL_CTX_set_client_cert_cb(context_, Access::clientCertificate);
    // Partial writes let a large send report progress record by record. The moving buffer mode
    // lets a retry after WANT_WRITE come from another address, provided the bytes are the same.
    SSL_CTX_set_mode(context_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    sslContext_ = SSL_new(context_);
    if (!sslContext_) return false;
    SSL_set_app_data(sslContext_, this);
    BIO* bio = BIO_new(method);
    if (!bio) return false;
    BIO_set_data(bio, this);
    // The one BIO serves both directions and its single reference passes to the engine, so
    // SSL_free releases it and nothing else here may.
    SSL_set_bio(sslContext_, bio, bio);
    SSL_set_connect_state(sslContext_);
    return true;
}

// The copy keeps the transport alive for the caller even if setTcpSocket replaces it meanwhile;
// the lock covers the pointer, not the use of the transport.
std::shared_ptr<KRTCPSocketClientProtocol> KRTCPSSLSocket::tcpSocket() const
{
    std::lock_guard lock(transportMutex_);
    return tcpSocket_;
}

// The previous transport is not closed here. The BIO looks the transport up on each call, so its
// next read or write uses the new one.
void KRTCPSSLSocket::setTcpSocket(std::shared_ptr<KRTCPSocketClientProtocol> transport)
{
    std::lock_guard lock(transportMutex_);
    tcpSocket_ = std::move(transport);
}

// Has to be called before the handshake, since the name travels in the first message. After
// close() it does nothing.
void KRTCPSSLSocket::setServerName(const std::string& name)
{
    // A server name is a host name: an address literal is not sent (RFC 6066, section 3).
    in6_addr address{};
    // Brackets are removed for the test only: "[::1]" is checked as "::1", which inet_pton
    // recognises.
    const std::string bare = name.size() > 2 && name.front() == '[' && name.back() == ']' ? name.substr(1, name.size() - 2) : name;
    const bool literal = ::inet_pton(AF_INET, bare.c_str(), &address) == 1 || ::inet_pton(AF_INET6, bare.c_str(), &address) == 1;
    if (!sslContext_) return;
    if (literal)
        SSL_set_tlsext_host_name(sslContext_, nullptr);
    else
        SSL_set_tlsext_host_name(sslContext_, name.c_str());
}

void KRTCPSSLSocket::log(const std::string& line) const
{
    if (auto delegate = delegate_.lock()) delegate->appendToLog(0, line);
}

// Runs inside SSL_do_handshake, so it must not close the socket: that would free the engine while
// it is working. It leaves stopped_ set instead, and the handshake loop closes once the engine has
// returned.
bool KRTCPSSLSocket::serverAuthentication(X509_STORE_CTX* store)
{
    // Set before the checks so that each early return counts as a refusal; only acceptance by the
    // delegate clears it.
    stopped_ = true;
    auto delegate = delegate_.lock();
    if (!delegate) return false;
    // The chain as the server sent it, leaf first.
    std::shared_ptr<KRCertificate> head, last;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
        unsigned char* der = nullptr;
        // With a null output pointer i2d_X509 allocates the memory itself, hence the OPENSSL_free
        // once the bytes are copied.
        const int size = i2d_X509(sk_X509_value(chain, i), &der);
        if (size <= 0) continue;
        auto certificate = KRCertificate::certificateWithDERData(Data(der, der + size));
        OPENSSL_free(der);
        if (!certificate) continue;
        // Links the list in order: for a leaf, A and B, head stays on the leaf, the leaf points to
        // A and A points to B.
        if (last) last->setChainedCertificate(certificate);
        else head = certificate;
        last = certificate;
    }
    if (!head) return false;
    if (!delegate->verifySSLServerCertificate(head)) {
        krLog("Peer certificate was rejected by the delegate");
        return false;
    }
    stopped_ = false;
    return true;
}

// Called by the handshake loop while the engine is suspended by clientCertificate. A false result
// makes the loop close the socket.
bool KRTCPSSLSocket::supplyClientIdentity()
{
    log("Client certificate requested by server");
    auto delegate = delegate_.lock();
    if (!delegate) return false;
    clientIdentity_ = delegate->clientSSLIdentityNeeded();
    // Removal from the keychain is left to close().
    if (clientIdentity_) clientIdentity_->setAutoRemoveFromKeychain(false);
    const auto certificate = clientIdentity_ ? clientIdentity_->certificate() : nullptr;
    EVP_PKEY* key = clientIdentity_ ? privateKeyOf(*clientIdentity_) : nullptr;
    X509* leaf = certificate && certificate->secCertificateRef() ? x509Of(*certificate->secCertificateRef()) : nullptr;
    if (!leaf || !key) {
        X509_free(leaf);
        log("Client Certificate and/or Private Key was invalid or in an unknown format");
        return false;
    }
    // The leaf goes first on its own; the chain follows from its second element on.
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (auto link = certificate->chainedCertificate(); link && chain; link = link->chainedCertificate())
        if (X509* next = x509Of(*link->secCertificateRef()); next && !sk_X509_push(chain, next)) X509_free(next);
    // The final 1 replaces a certificate, key and chain set before. On success the engine takes
    // its own references, so leaf and chain are released below in either case, while the borrowed
    // key is left alone.
    const int result = chain ? SSL_use_cert_and_key(sslContext_, leaf, key, chain, 1) : 0;
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    if (result != 1) {
        // The mask clears the top bit so that the code prints as a non-negative int.
        log("SSLSetCertificate err " + std::to_string(static_cast<int>(ERR_get_error() & 0x7FFFFFFF)) + "\n");
        return false;
    }
    log("Client certificate and private key set");
    log("Client Certificate Common Name: " + certificate->commonName().value_or("(null)"));
    // Set last, because it tells clientCertificate that the identity can be used and keeps the
    // loop from asking the delegate a second time.
    identityReady_ = true;
    return true;
}

// The direction follows the engine's wish, not the caller's operation, since a TLS write can need
// incoming data first and a read can need to send. A negative result is a failed wait.
int KRTCPSSLSocket::waitForEngine(int error, std::int32_t seconds) const
{
    auto transport = tcpSocket();
    if (!transport) return -1;
    return error == SSL_ERROR_WANT_WRITE ? transport->socketWriteSelectWithTimeout(seconds)
                                         : transport->socketReadSelectWithTimeout(seconds);
}

// Each round runs the engine once and then finishes, waits for the transport, fetches the client
// identity, or closes. The limit covers all rounds together, including the time the delegate takes
// to answer.
void KRTCPSSLSocket::performHandshakeWithTimeout(std::int32_t timeout)
{
    if (!sslContext_) return;
    const auto start = Clock::now();
    for (;;) {
        const double remaining = timeout - elapsedSeconds(start);
        // fatal_ is not needed here, as close() sends no close_notify while the handshake is
        // unfinished.
        if (remaining <= 0) {
            log("SSL handshake timed out");
            close();
            return;
        }
        // SSL_get_error also looks at the thread's error queue, so an entry left by other OpenSSL
        // work would turn a plain WANT_READ into a fatal error. The send and read methods clear it
        // for the same reason.
        ERR_clear_error();
        stopped_ = false;
        const int result = SSL_do_handshake(sslContext_);
        if (result == 1) return;
        const int error = SSL_get_error(sslContext_, result);
        // Checked before the error code, because a refused chain also makes the engine fail and
        // would otherwise be logged as an ordinary handshake failure.
        if (stopped_) {
            fatal_ = true;
            close();
            return;
        }
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            // Waits for the transport instead of calling the engine again at once; whole seconds,
            // rounded up so that a fraction left is not taken as no limit.
            const auto seconds = static_cast<std::int32_t>(std::max(1.0, std::ceil(remaining)));
            // A wait that merely runs out returns 0 and goes on; the check at the top of the loop
            // then reports the time-out.
            if (waitForEngine(error, seconds) < 0 && errno != EINTR && errno != EAGAIN) {
                log("SSL handshake failed: " + std::string(std::strerror(errno)));
                fatal_ = true;
                close();
                return;
            }
            continue;
        }
        // If the engine asks again although the identity is ready, control falls through to the
        // general failure instead of looping.
        if (error == SSL_ERROR_WANT_X509_LOOKUP && !identityReady_) {
            if (!supplyClientIdentity()) {
                fatal_ = true;
                close();
                return;
            }
            continue;
        }
        log("SSL handshake failed: " + corvantis::crypto::opensslErrorDescription("SSL error " + std::to_string(error)));
        fatal_ = true;
        close();
        return;
    }
}

std::shared_ptr<KRCertificate> KRTCPSSLSocket::getPeerCertificates() const
{
    if (!isOpen()) return nullptr;
    // On the client side this chain includes the leaf. It belongs to the engine and must not be
    // freed here.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(sslContext_);
    std::shared_ptr<KRCertificate> head, last;
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
        unsigned char* der = nullptr;
        const int size = i2d_X509(sk_X509_value(chain, i), &der);
        if (size <= 0) continue;
        auto certificate = KRCertificate::certificateWithDERData(Data(der, der + size));
        OPENSSL_free(der);
        if (!certificate) continue;
        if (last) last->setChainedCertificate(certificate);
        else head = certificate;
        last = certificate;
    }
    return head;
}

std::int64_t KRTCPSSLSocket::sendRawData(const void* data, std::int32_t length, bool waitForAll)
{
    return sendRawData(data, length, waitForAll, 300);
}

// Returns the number of bytes the engine accepted, which is below length when time runs out or
// when waitForAll is false. A fatal error gives -1 even if earlier rounds sent something.
std::int64_t KRTCPSSLSocket::sendRawData(const void* data, std::int32_t length, bool waitForAll, std::int32_t timeout)
{
    if (data == nullptr) return 0;
    if (!isOpen()) return -1;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const auto start = Clock::now();
    std::int64_t sent = 0;
    for (;;) {
        std::size_t written = 0;
        int error = SSL_ERROR_NONE;
        // A length of zero or less never reaches the engine and returns 0.
        if (length > sent) {
            ERR_clear_error();
            const int result =
                SSL_write_ex(sslContext_, bytes + sent, static_cast<std::size_t>(length - sent), &written);
            if (result != 1) error = SSL_get_error(sslContext_, result);
        }
        if (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            fatal_ = true;
            close();
            return -1;
        }
        sent += static_cast<std::int64_t>(written);
        // Without waitForAll there is a single attempt and the time limit plays no part. With it,
        // 40000 bytes may go out as 16384, 16384 and 7232, the time being checked between the
        // parts.
        if (!waitForAll || sent >= length) return sent;
        const auto remaining = remainingWholeSeconds(start, timeout);
        if (remaining < 1) return sent;
        // Waits only when the engine is held up; after a partial write the next one follows at
        // once. A failed wait needs no handling, as the next write reports the problem.
        if (error != SSL_ERROR_NONE) waitForEngine(error, static_cast<std::int32_t>(remaining));
    }
}

std::int64_t KRTCPSSLSocket::sendBuffer(KRBuffer& buffer) { return sendBuffer(buffer, false); }

// Takes from the front of the buffer just what the engine accepted, so the unsent rest is still
// there on return. Unlike sendRawData, the loop keeps no deadline.
std::int64_t KRTCPSSLSocket::sendBuffer(KRBuffer& buffer, bool waitForAll)
{
    if (!isOpen()) return -1;
    const auto bytes = buffer.rawData();
    if (!bytes) return 0;
    std::size_t sent = 0;
    while (sent < bytes->size()) {
        std::size_t written = 0;
        ERR_clear_error();
        const int result = SSL_write_ex(sslContext_, bytes->data() + sent, bytes->size() - sent, &written);
        const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(sslContext_, result);
        if (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            fatal_ = true;
            close();
            return -1;
        }
        buffer.removeData(static_cast<std::int64_t>(written));
        sent += written;
        if (!waitForAll) break;
        if (error != SSL_ERROR_NONE) waitForEngine(error, 0);
    }
    return static_cast<std::int64_t>(sent);
}

bool KRTCPSSLSocket::sendString(const std::string& text) { return sendString(text, 300); }

// False can also mean that part of the text has gone out before the time ended, so sending the
// same text again could repeat its start.
bool KRTCPSSLSocket::sendString(const std::string& text, std::int32_t timeout)
{
    return sendRawData(text.data(), static_cast<std::int32_t>(text.size()), true, timeout) ==
           static_cast<std::int64_t>(text.size());
}

// Returns 0 when nothing has arrived yet and -1 once the connection has ended, which also closes
// the socket. Kept bytes and new ones are not mixed in one call: with 3 bytes pending, a request
// for 10 returns 3.
std::int64_t KRTCPSSLSocket::readData(std::uint32_t length, KRBuffer& buffer)
{
    if (!isOpen()) return -1;
    if (length == 0) return 0;
    std::vector<std::uint8_t> scratch(length);
    std::size_t processed = 0;
    int error = SSL_ERROR_NONE;
    if (!pending_.empty()) {
        processed = std::min<std::size_t>(length, pending_.size());
        std::memcpy(scratch.data(), pending_.data(), processed);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(processed));
    } else {
        ERR_clear_error();
        const int result = SSL_read_ex(sslContext_, scratch.data(), length, &processed);
        if (result != 1) error = SSL_get_error(sslContext_, result);
    }
    if (processed > 0 && !buffer.writeRawData(scratch.data(), static_cast<std::int64_t>(processed)))
        krLog("Error: Socket data could not be written to buffer");
    if (processed == 0 && error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        // ZERO_RETURN is the peer's close_notify, an orderly end, so close() may still answer with
        // its own.
        fatal_ = error != SSL_ERROR_ZERO_RETURN;
        close();
        return -1;
    }
    return static_cast<std::int64_t>(processed);
}

// The length limits each single read, not the total, which is bounded by the room in the buffer.
// With room for 10 and a length of 4, waiting data is taken as 4, 4 and 2.
std::int64_t KRTCPSSLSocket::readDataWhileAvailable(std::uint32_t length, KRBuffer& buffer)
{
    std::int64_t total = 0;
    for (;;) {
        const auto room = std::min<std::int64_t>(buffer.availableLength(), length);
        if (room <= 0) return total;
        const std::int64_t count = readData(static_cast<std::uint32_t>(room), buffer);
        if (count < 0) return -1;
        total += count;
        // SSL_pending counts bytes already decrypted, so the loop goes on only while data can be
        // had without waiting. isOpen() is tested first because the engine pointer is null after a
        // close.
        if (!isOpen() || (pending_.empty() && SSL_pending(sslContext_) <= 0)) return total;
    }
}

// Also true before the handshake when the transport is open, so it tells of success only after
// performHandshakeWithTimeout has returned.
bool KRTCPSSLSocket::isOpen() const
{
    auto transport = tcpSocket();
    return sslContext_ != nullptr && transport && transport->isOpen();
}

// Goes to the front because these bytes were received before those still pending: "AB" kept ahead
// of "CD" gives "ABCD".
void KRTCPSSLSocket::keep(const KRBuffer& buffer)
{
    if (auto collected = buffer.rawData()) pending_.insert(pending_.begin(), collected->begin(), collected->end());
}

// Reads one byte at a time so that nothing behind the terminator is consumed. The returned buffer
// still includes the terminator.
std::shared_ptr<KRBuffer> KRTCPSSLSocket::readDataTerminatedBy(const void* terminator, std::int32_t terminatorLength,
                                                               std::int32_t timeout)
{
    const auto start = Clock::now();
    auto remaining = remainingWholeSeconds(start, timeout);
    if (remaining < 1 || !isOpen()) return nullptr;
    auto buffer = KRBuffer::make(KRBuffer::defaultSize);
    if (!buffer) return nullptr;
    // Kept bytes are searched before any wait, since the transport would not signal readiness for
    // them.
    while (!pending_.empty()) {
        if (readData(1, *buffer) < 0) return nullptr;
        if (buffer->terminatedWithBytes(terminator, terminatorLength)) return buffer;
    }
    while (remaining > 0) {
        auto transport = tcpSocket();
        const int ready = transport ? transport->socketReadSelectWithTimeout(static_cast<std::int32_t>(remaining)) : -1;
        if (ready < 0 && (errno == EINTR || errno == EAGAIN)) {
            remaining = remainingWholeSeconds(start, timeout);
            continue;
        }
        if (ready <= 0) break;
        // One arriving record can hold many bytes, and select sees only the transport, so the
        // decrypted rest is used up before the next wait.
        do {
            const std::int64_t count = readData(1, *buffer);
            if (count < 0) return nullptr;
            if (count > 0 && buffer->terminatedWithBytes(terminator, terminatorLength)) return buffer;
        } while (isOpen() && SSL_pending(sslContext_) > 0 && elapsedSeconds(start) < timeout);
        remaining = remainingWholeSeconds(start, timeout);
    }
    // Out of time: nothing now, but the bytes stay for the next read.
    keep(*buffer);
    return nullptr;
}

std::shared_ptr<KRBuffer> KRTCPSSLSocket::readDataTerminatedByString(const std::string& terminator, std::int32_t timeout)
{
    return readDataTerminatedBy(terminator.data(), static_cast<std::int32_t>(terminator.size()), timeout);
}

std::optional<std::string> KRTCPSSLSocket::readStringTerminatedBy(const std::string& terminator, std::int32_t timeout)
{
    auto buffer = readDataTerminatedByString(terminator, timeout);
    if (!buffer) return std::nullopt;
    return buffer->readString();
}

// Gives back what was collected when the connection ends, the buffer is full or a wait passes in
// silence; an empty result becomes null. A maxLength above zero sets the buffer size and so the
// most that is returned.
std::shared_ptr<KRBuffer> KRTCPSSLSocket::readDataUntilCloseWithTimeout(std::int32_t timeout, std::int64_t maxLength)
{
    if (!isOpen()) return nullptr;
    const auto start = Clock::now();
    auto remaining = remainingWholeSeconds(start, timeout);
    if (remaining < 1) return nullptr;
    auto buffer = KRBuffer::make(maxLength > 0 ? maxLength : KRBuffer::defaultSize);
    if (!buffer) return nullptr;
    auto collected = [&]() -> std::shared_ptr<KRBuffer> { return buffer->length() > 0 ? buffer : nullptr; };
    auto readRoom = [&] { return readData(static_cast<std::uint32_t>(buffer->availableLength()), *buffer); };
    // A negative read is the normal end here: the peer has closed, and the data gathered so far is
    // the result.
    if (!pending_.empty() && (readRoom() < 0 || buffer->availableLength() == 0)) return collected();
    for (;;) {
        auto transport = tcpSocket();
        const int ready = transport ? transport->socketReadSelectWithTimeout(static_cast<std::int32_t>(remaining)) : -1;
        if (ready == 0) return collected();
        if (ready < 0) {
            if (errno != EINTR && errno != EAGAIN) return collected();
        } else {
            do {
                if (readRoom() < 0 || buffer->availableLength() == 0) return collected();
            } while (SSL_pending(sslContext_) > 0 && elapsedSeconds(start) < timeout);
        }
        remaining = remainingWholeSeconds(start, timeout);
        // Reached when data was still coming as time ran out. With a limit of 5, a read finishing
        // at 4.3 seconds leaves 0.7, which counts as 0, whereas a silent wait to the end returns
        // the data above.
        if (remaining < 1) {
            // The result is nothing, yet what was read is kept for a later read.
            keep(*buffer);
            return nullptr;
        }
    }
}

// May be called repeatedly, since pointers are cleared and the other steps test their state first.
// The transport is closed last because SSL_shutdown still writes its close_notify through it.
void KRTCPSSLSocket::close()
{
    if (sslContext_) {
        // A close_notify only after a finished handshake and no fatal error.
        if (!fatal_ && SSL_is_init_finished(sslContext_)) SSL_shutdown(sslContext_);
        SSL_free(sslContext_);
        sslContext_ = nullptr;
    }
    if (context_) {
        SSL_CTX_free(context_);
        context_ = nullptr;
    }
    if (clientIdentity_ && clientIdentity_->addedToKeychain()) clientIdentity_->removeFromKeychain();
    if (auto transport = tcpSocket(); transport && transport->isOpen()) transport->close();
}

std::int32_t KRTCPSSLSocket::fileDescriptor() const
{
    auto transport = tcpSocket();
    return transport ? transport->fileDescriptor() : -1;
}

std::optional<std::string> KRTCPSSLSocket::cipher() const
{
    if (!isOpen()) return std::nullopt;
    const SSL_CIPHER* current = SSL_get_current_cipher(sslContext_);
    if (!current) return std::nullopt;
    // The identifier is the two-byte suite number used on the wire, for example 0x1301 for
    // TLS_AES_128_GCM_SHA256.
    return cipherToString(SSL_CIPHER_get_protocol_id(current));
}

std::optional<std::string> KRTCPSSLSocket::sslProtcol() const
{
    // The version is settled only by the handshake, so there is no answer before it has finished.
    if (!isOpen() || !SSL_is_init_finished(sslContext_)) return std::nullopt;
    switch (SSL_version(sslContext_)) {
    case SSL3_VERSION: return sslProtocolToString(2);
    case TLS1_VERSION: return sslProtocolToString(4);
    case TLS1_1_VERSION: return sslProtocolToString(7);
    case TLS1_2_VERSION: return sslProtocolToString(8);
    case TLS1_3_VERSION: return sslProtocolToString(10);
    default: return sslProtocolToString(0);
    }
}

// Needs a finished handshake because sslProtcol() does; cipher() by itself does not check for
// that.
std::optional<std::string> KRTCPSSLSocket::cipherSummary() const
{
    auto protocol = sslProtcol();
    auto suite = cipher();
    if (!protocol || !suite) return std::nullopt;
    return *protocol + ", " + *suite;
}

} // namespace kr

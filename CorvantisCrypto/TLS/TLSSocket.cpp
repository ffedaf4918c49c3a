#include "CorvantisCrypto/TLS/TLSSocket.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "CorvantisCrypto/Certificates/OpenSSL.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLError.hpp"
#include "CorvantisCrypto/TLS/internal/TLSState.hpp"
#include "platform/dispatch/Task.hpp"

namespace corvantis::crypto {

namespace {

constexpr std::size_t kLargestPiece = INT_MAX;
// How long a close waits for its close_notify record to leave.
constexpr double kCloseNotifyTimeout = 2.0;

std::string unexpected(int code) { return "Unexpected TLS error (code: " + std::to_string(code) + ")"; }

// Releases the operation lock on every way out.
class OperationGuard {
 public:
  explicit OperationGuard(TLSSocketAsyncOperationLock& lock) : lock_(lock) { lock_.lock(); }
  ~OperationGuard() { lock_.unlock(); }
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;

 private:
  TLSSocketAsyncOperationLock& lock_;
};

std::shared_ptr<Certificate> certificateFromX509(X509* x509) {
  const int length = i2d_X509(x509, nullptr);
  if (length <= 0) return nullptr;
  Data der(static_cast<std::size_t>(length), 0);
  unsigned char* cursor = der.data();
  if (i2d_X509(x509, &cursor) != length) return nullptr;
  return Certificate::fromDerData(der, Certificate::PreferredBacking::openSSL);
}

}  // namespace

void TLSSocketAsyncOperationLock::lock() {
  std::unique_lock guard(mutex_);
  const std::uint64_t ticket = nextTicket_++;
  changed_.wait(guard, [&] { return servedTicket_ == ticket; });
}

bool TLSSocketAsyncOperationLock::tryLock() {
  std::lock_guard guard(mutex_);
  if (servedTicket_ != nextTicket_) return false;
  ++nextTicket_;
  return true;
}

void TLSSocketAsyncOperationLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    if (servedTicket_ == nextTicket_) return;  // a free lock stays free
    ++servedTicket_;
  }
  changed_.notify_all();
}

std::optional<TLSSocket::TLSVersion> TLSSocket::tlsVersionFromRawValue(std::int32_t rawValue) {
  const std::uint32_t position = static_cast<std::uint32_t>(rawValue) - 0x0301u;
  if (position >= 4) return std::nullopt;
  return static_cast<TLSVersion>(position);
}

TLSSocket::TLSSocket(std::shared_ptr<TLSSocketStreamTransport> transport, Configuration configuration)
    : transport_(std::move(transport)), configuration_(std::move(configuration)), events_(bufferedEvents) {}

std::shared_ptr<TLSSocket> TLSSocket::create(std::shared_ptr<TLSSocketStreamTransport> transport,
                                             Configuration configuration) {
  OpenSSL::loadProviders();
  if (configuration.maximumTLSVersion < configuration.minimumTLSVersion) {
    throw TLSError::invalidArgument("minimumTLSVersion must be <= maximumTLSVersion");
  }
  if (configuration.readBufferSize < 1) throw TLSError::invalidArgument("readBufferSize must be > 0");
  if (configuration.role == Role::server && !configuration.serverIdentity) {
    throw TLSError::invalidArgument("serverIdentity is required for server-mode TLS sockets");
  }
  if (!transport) throw TLSError::invalidArgument("transport is required");

  const SSL_METHOD* method = configuration.role == Role::server ? TLS_server_method() : TLS_client_method();
  if (method == nullptr) throw TLSError::openSSL("Unable to create TLS method");
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) throw TLSError::openSSL(opensslErrorDescription("Unable to create SSL_CTX"));
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    const std::string text = opensslErrorDescription("Unable to create SSL object");
    SSL_CTX_free(ctx);
    throw TLSError::openSSL(text);
  }
  BIO* input = BIO_new(BIO_s_mem());
  BIO* output = BIO_new(BIO_s_mem());
  if (input == nullptr || output == nullptr) {
    const std::string text = opensslErrorDescription("Unable to create TLS BIOs");
    BIO_free(input);
    BIO_free(output);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    throw TLSError::openSSL(text);
  }
  SSL_set_bio(ssl, input, output);

  std::shared_ptr<TLSSocket> socket(new TLSSocket(std::move(transport), std::move(configuration)));
  socket->state_ = std::make_shared<State>();
  socket->state_->ctx = ctx;
  socket->state_->ssl = ssl;
  socket->state_->inputBIO = input;
  socket->state_->outputBIO = output;
  try {
    socket->configureSession();
  } catch (...) {
    socket->freeState();
    throw;
  }
  return socket;
}

TLSSocket::~TLSSocket() {
  // Nothing may refer to this object any more, so the close sequence runs here and now.
  std::shared_ptr<State> state;
  {
    std::lock_guard guard(stateLock_);
    state = state_;
  }
  if (!state) return;
  shutdown(true);
}

void TLSSocket::configureSession() {
  std::shared_ptr<State> state;
  {
    std::lock_guard guard(stateLock_);
    state = state_;
  }
  if (!state) throw TLSError::internalError("TLS state was not initialized");
  SSL_CTX* ctx = state->ctx;
  SSL* ssl = state->ssl;

  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
  const long minimum = rawValue(configuration_.minimumTLSVersion);
  const long maximum = rawValue(configuration_.maximumTLSVersion);
  ERR_clear_error();
  if (SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, minimum, nullptr) < 1 ||
      SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MAX_PROTO_VERSION, maximum, nullptr) < 1 ||
      SSL_ctrl(ssl, SSL_CTRL_SET_MIN_PROTO_VERSION, minimum, nullptr) < 1 ||
      SSL_ctrl(ssl, SSL_CTRL_SET_MAX_PROTO_VERSION, maximum, nullptr) < 1) {
    throw TLSError::openSSL(opensslErrorDescription("Unable to set TLS protocol version bounds"));
  }

  const auto& validation = configuration_.peerValidation.value;
  if (const auto* authority = std::get_if<PeerValidation::TrustCertificateAuthority>(&validation)) {
    if (authority->certificate) installTrustedCA(*authority->certificate);
  }

  if (configuration_.role == Role::client) {
    SSL_set_connect_state(ssl);
    std::optional<std::string> serverName;
    if (const auto* system = std::get_if<PeerValidation::TrustSystem>(&validation)) {
      serverName = system->hostName;
    } else if (const auto* authority = std::get_if<PeerValidation::TrustCertificateAuthority>(&validation)) {
      serverName = authority->hostName;
    }
    if (serverName) {
      SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(serverName->c_str()));
      ERR_clear_error();  // an unusable name is simply not announced
    }
    if (configuration_.clientIdentity) {
      loadIdentity(*configuration_.clientIdentity, ssl);
    } else if (configuration_.onClientIdentityRequired) {
      registerForClientCertificates(ssl, ctx);
    }
  } else {
    SSL_set_accept_state(ssl);
    loadIdentity(*configuration_.serverIdentity, ssl);
    int mode = SSL_VERIFY_NONE;
    if (configuration_.clientCertificateRequirement == ClientCertificateRequirement::requested) {
      mode = SSL_VERIFY_PEER;
    } else if (configuration_.clientCertificateRequirement == ClientCertificateRequirement::required) {
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    }
    SSL_set_verify(ssl, mode, nullptr);
  }
}

TLSSocket::Deadline TLSSocket::makeDeadline(std::optional<double> timeout) {
  if (!timeout) return std::nullopt;
  if (!(*timeout >= 0)) throw TLSError::invalidArgument("timeout must be >= 0");
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  const double nanoseconds = *timeout * 1e9;
  if (nanoseconds >= static_cast<double>(room.count())) return std::chrono::steady_clock::time_point::max();
  return now + std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));
}

std::optional<double> TLSSocket::remainingTimeout(const Deadline& deadline) {
  if (!deadline) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  if (now >= *deadline) throw TLSError::timedOut();
  return std::chrono::duration<double>(*deadline - now).count();
}

std::shared_ptr<TLSSocket::State> TLSSocket::lockedState() {
  std::lock_guard guard(stateLock_);
  if (!state_ || state_->closed) throw TLSError::closed();
  return state_;
}

void TLSSocket::handshake(std::optional<double> timeout) {
  const Deadline deadline = makeDeadline(timeout);
  OperationGuard operation(operationLock_);
  auto state = lockedState();
  runHandshake(*state, deadline);
}

void TLSSocket::runHandshake(State& state, const Deadline& deadline) {
  if (state.handshakeComplete) return;
  while (true) {
    ERR_clear_error();
    const int result = SSL_do_handshake(state.ssl);
    if (result == 1) {
      flushOutput(state, deadline);
      break;
    }
    handleHandshakeError(SSL_get_error(state.ssl, result), state, deadline);
  }

  if (X509* peer = SSL_get1_peer_certificate(state.ssl)) {
    state.peerCertificate = certificateFromX509(peer);
    X509_free(peer);
  } else {
    state.peerCertificate = nullptr;
  }
  validatePeer(state);
  state.handshakeComplete = true;
  publish({Event::Kind::handshakeComplete});
}

void TLSSocket::handleHandshakeError(int code, State& state, const Deadline& deadline) {
  switch (code) {
    case SSL_ERROR_ZERO_RETURN: throw TLSError::connectionClosed();
    case SSL_ERROR_WANT_WRITE: flushOutput(state, deadline); return;
    case SSL_ERROR_WANT_READ:
      flushOutput(state, deadline);
      pumpInput(state, deadline);
      return;
    default: break;
  }
  // Read on this thread before anything else can touch the queue.
  const std::string text = opensslErrorDescription(unexpected(code));
  // Let the alert OpenSSL wrote reach the peer; the failure stands either way.
  try {
    flushOutput(state, deadline);
  } catch (...) {
  }
  if (configuration_.role == Role::client) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("certificate required") != std::string::npos) throw TLSError::identityRequired();
  }
  throw TLSError::handshakeFailed(text);
}

std::int64_t TLSSocket::send(const Data& data, std::optional<double> timeout) {
  if (data.empty()) return 0;
  const Deadline deadline = makeDeadline(timeout);
  OperationGuard operation(operationLock_);
  auto state = lockedState();
  runHandshake(*state, deadline);

  std::size_t offset = 0;
  while (offset < data.size()) {
    const int piece = static_cast<int>(std::min(data.size() - offset, kLargestPiece));
    ERR_clear_error();
    const int result = SSL_write(state->ssl, data.data() + offset, piece);
    if (result >= 1) {
      offset += static_cast<std::size_t>(result);
      publish({Event::Kind::didWrite, result});
      publish({Event::Kind::write});
      flushOutput(*state, deadline);
      continue;
    }
    const int code = SSL_get_error(state->ssl, result);
    switch (code) {
      case SSL_ERROR_ZERO_RETURN: throw TLSError::connectionClosed();
      case SSL_ERROR_WANT_WRITE: flushOutput(*state, deadline); break;
      case SSL_ERROR_WANT_READ:
        flushOutput(*state, deadline);
        pumpInput(*state, deadline);
        break;
      default: throw TLSError::openSSL(opensslErrorDescription(unexpected(code)));
    }
  }
  return static_cast<std::int64_t>(offset);
}

std::int64_t TLSSocket::send(ByteBuffer& buffer, std::optional<std::int64_t> length, std::optional<double> timeout) {
  const std::int64_t count = length.value_or(buffer.count());
  if (count < 0) throw TLSError::invalidArgument("length must be >= 0");
  if (count > buffer.count()) throw TLSError::invalidArgument("length exceeds buffer content");
  if (count == 0) return 0;
  auto bytes = buffer.peekData(count);
  if (!bytes) throw TLSError::invalidArgument("Unable to read bytes from ByteBuffer");
  return send(*bytes, timeout);
}

Data TLSSocket::receive(std::int64_t maximumLength, std::optional<double> timeout) {
  if (maximumLength < 1) throw TLSError::invalidArgument("maximumLength must be > 0");
  const Deadline deadline = makeDeadline(timeout);
  OperationGuard operation(operationLock_);
  auto state = lockedState();
  runHandshake(*state, deadline);

  const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(maximumLength), kLargestPiece);
  while (true) {
    Data buffer(wanted, 0);
    ERR_clear_error();
    const int result = SSL_read(state->ssl, buffer.data(), static_cast<int>(buffer.size()));
    if (result >= 1) {
      buffer.resize(static_cast<std::size_t>(result));
      publish({Event::Kind::didRead, result});
      publish({Event::Kind::read});
      return buffer;
    }
    const int code = SSL_get_error(state->ssl, result);
    switch (code) {
      case SSL_ERROR_ZERO_RETURN: throw TLSError::connectionClosed();
      case SSL_ERROR_WANT_WRITE: flushOutput(*state, deadline); break;
      case SSL_ERROR_WANT_READ:
        flushOutput(*state, deadline);
        pumpInput(*state, deadline);
        break;
      default: throw TLSError::openSSL(opensslErrorDescription(unexpected(code)));
    }
  }
}

std::shared_ptr<ByteBuffer> TLSSocket::receiveBuffer(std::int64_t maximumLength, std::optional<double> timeout) {
  const Data bytes = receive(maximumLength, timeout);
  auto buffer = std::make_shared<ByteBuffer>(std::max<std::int64_t>(static_cast<std::int64_t>(bytes.size()), 1),
                                             ByteBuffer::hostEndianness());
  buffer->write(bytes);
  return buffer;
}

void TLSSocket::flushOutput(State& state, const Deadline& deadline) {
  while (true) {
    const std::size_t pending = BIO_ctrl_pending(state.outputBIO);
    if (pending < 1) return;
    Data piece(std::min<std::size_t>(pending, static_cast<std::size_t>(configuration_.readBufferSize)));
    const int read = BIO_read(state.outputBIO, piece.data(), static_cast<int>(piece.size()));
    if (read < 1) throw TLSError::openSSL(opensslErrorDescription("Failed to read TLS output BIO"));
    piece.resize(static_cast<std::size_t>(read));

    // A transport may take fewer bytes than offered; the rest goes again, or the record
    // stream would have a hole in it.
    std::size_t offset = 0;
    while (offset < piece.size()) {
      const std::optional<double> left = remainingTimeout(deadline);
      const Data rest = offset == 0 ? piece : Data(piece.begin() + static_cast<std::ptrdiff_t>(offset), piece.end());
      std::int64_t sent = 0;
      try {
        sent = transport_->send(rest, left);
      } catch (...) {
        throw mapToTLSError(std::current_exception());
      }
      if (sent < 1) throw TLSError::internalError("Transport accepted no bytes");
      offset += std::min(static_cast<std::size_t>(sent), rest.size());
    }
  }
}

void TLSSocket::pumpInput(State& state, const Deadline& deadline) {
  const std::optional<double> left = remainingTimeout(deadline);
  Data data;
  try {
    data = transport_->receive(configuration_.readBufferSize, left);
  } catch (...) {
    throw mapToTLSError(std::current_exception());
  }
  if (data.empty()) throw TLSError::connectionClosed();
  std::size_t offset = 0;
  while (offset < data.size()) {
    const int piece = static_cast<int>(std::min(data.size() - offset, kLargestPiece));
    const int written = BIO_write(state.inputBIO, data.data() + offset, piece);
    if (written < 1) throw TLSError::openSSL(opensslErrorDescription("Failed to write TLS input BIO"));
    offset += static_cast<std::size_t>(written);
  }
}

void TLSSocket::close() {
  {
    std::lock_guard guard(stateLock_);
    if (!state_ || state_->closed) return;
    state_->closed = true;
  }
  // Idle: shut down at once, so that the close_notify leaves before the caller closes the
  // connection underneath. Busy: after the running operation, without making the caller wait.
  if (operationLock_.tryLock()) {
    shutdown(true);
    operationLock_.unlock();
    return;
  }
  auto self = shared_from_this();
  platform::Task::detached([self](const platform::CancellationToken&) {
    self->operationLock_.lock();
    self->shutdown(true);
    self->operationLock_.unlock();
  });
}

void TLSSocket::shutdown(bool sendCloseNotify) {
  std::shared_ptr<State> state;
  {
    std::lock_guard guard(stateLock_);
    state = state_;
  }
  if (state) {
    ERR_clear_error();
    SSL_shutdown(state->ssl);
    ERR_clear_error();
    // The close_notify tells the peer that nothing was cut off.
    if (sendCloseNotify && state->handshakeComplete) {
      try {
        flushOutput(*state, makeDeadline(kCloseNotifyTimeout));
      } catch (...) {
      }
    }
  }
  freeState();
  try {
    transport_->close();
  } catch (...) {
  }
  publish({Event::Kind::close});
  events_.finish();
}

void TLSSocket::freeState() {
  std::shared_ptr<State> state;
  {
    std::lock_guard guard(stateLock_);
    state = std::move(state_);
    state_ = nullptr;
  }
  if (!state) return;
  unregisterSocket(state->ssl);
  SSL_free(state->ssl);
  SSL_CTX_free(state->ctx);
  state->ssl = nullptr;
  state->ctx = nullptr;
}

bool TLSSocket::closed() const {
  std::lock_guard guard(stateLock_);
  return !state_ || state_->closed;
}

std::optional<TLSSocket::TLSVersion> TLSSocket::negotiatedTLSVersion() const {
  std::lock_guard guard(stateLock_);
  // Before the handshake OpenSSL reports the highest version it would offer, not a result.
  if (!state_ || SSL_is_init_finished(state_->ssl) != 1) return std::nullopt;
  return tlsVersionFromRawValue(SSL_version(state_->ssl));
}

std::optional<std::string> TLSSocket::negotiatedCipherSuite() const {
  std::lock_guard guard(stateLock_);
  if (!state_) return std::nullopt;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(state_->ssl);
  if (cipher == nullptr) return std::nullopt;
  return std::string(SSL_CIPHER_get_name(cipher));
}

std::shared_ptr<Certificate> TLSSocket::peerCertificate() const {
  std::lock_guard guard(stateLock_);
  if (!state_) return nullptr;
  return state_->peerCertificate;
}

}  // namespace corvantis::crypto

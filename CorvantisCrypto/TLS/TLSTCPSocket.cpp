#include "CorvantisCrypto/TLS/TLSTCPSocket.hpp"

namespace corvantis::crypto {

namespace {

TLSTCPSocket::Event relayed(const TLSSocket::Event& event) {
  using From = TLSSocket::Event::Kind;
  using To = TLSTCPSocket::Event::Kind;
  switch (event.kind) {
    case From::didRead: return {To::didRead, event.count};
    case From::didWrite: return {To::didWrite, event.count};
    case From::error: return event.error ? TLSTCPSocket::Event(*event.error) : TLSTCPSocket::Event(To::error);
    case From::handshakeComplete: return {To::handshakeComplete};
    case From::read: return {To::read};
    case From::write: return {To::write};
    case From::close: return {To::close};
  }
  return {To::close};
}

// Set on the relay's own thread, where a close must not wait for the relay.
thread_local bool runningRelay = false;

}  // namespace

TLSTCPSocket::TLSTCPSocket(IPAddress::Family family, TLSSocket::Configuration configuration,
                           std::shared_ptr<TCPSocket> tcpSocket)
    : family_(family),
      tlsConfiguration_(std::move(configuration)),
      events_(TLSSocket::bufferedEvents),
      tcpSocket_(std::move(tcpSocket)) {}

std::shared_ptr<TLSTCPSocket> TLSTCPSocket::create(IPAddress::Family family, TLSSocket::Configuration configuration) {
  auto tcp = std::make_shared<TCPSocket>(family);
  return std::shared_ptr<TLSTCPSocket>(new TLSTCPSocket(family, std::move(configuration), std::move(tcp)));
}

TLSTCPSocket::~TLSTCPSocket() { close(); }

std::shared_ptr<TCPSocket> TLSTCPSocket::guarded(TLSSocket::Role role, const char* operation) {
  if (tlsConfiguration_.role != role) {
    throw TLSError::invalidArgument(std::string(operation) +
                                    (role == TLSSocket::Role::server ? " is only available in server mode"
                                                                     : " is only available in client mode"));
  }
  std::lock_guard guard(stateLock_);
  if (isClosed_) throw TLSError::closed();
  return tcpSocket_;
}

bool TLSTCPSocket::closed() const {
  std::lock_guard guard(stateLock_);
  return isClosed_;
}

std::uint64_t TLSTCPSocket::nativeHandle() const {
  std::lock_guard guard(stateLock_);
  return tcpSocket_->nativeHandle();
}

std::optional<SocketEndpoint> TLSTCPSocket::localEndpoint() {
  return openTCPSocket()->localEndpoint();
}

std::optional<SocketEndpoint> TLSTCPSocket::remoteEndpoint() {
  return openTCPSocket()->remoteEndpoint();
}

std::shared_ptr<Certificate> TLSTCPSocket::peerCertificate() const {
  std::lock_guard guard(stateLock_);
  return tlsSocket_ ? tlsSocket_->peerCertificate() : nullptr;
}

std::optional<TLSSocket::TLSVersion> TLSTCPSocket::negotiatedTLSVersion() const {
  std::lock_guard guard(stateLock_);
  return tlsSocket_ ? tlsSocket_->negotiatedTLSVersion() : std::nullopt;
}

std::optional<std::string> TLSTCPSocket::negotiatedCipherSuite() const {
  std::lock_guard guard(stateLock_);
  return tlsSocket_ ? tlsSocket_->negotiatedCipherSuite() : std::nullopt;
}

void TLSTCPSocket::bind(std::uint16_t port, const std::optional<IPAddress>& address, bool reuseAddress) {
  guarded(TLSSocket::Role::server, "bind")->bind(port, address, reuseAddress);
}

void TLSTCPSocket::listen(int backlog) { guarded(TLSSocket::Role::server, "listen")->listen(backlog); }

std::shared_ptr<TLSTCPSocket> TLSTCPSocket::accept(std::optional<double> timeout, const Token& token) {
  auto tcp = guarded(TLSSocket::Role::server, "accept");
  std::shared_ptr<TCPSocket> connection;
  try {
    connection = tcp->accept(timeout, token);
  } catch (...) {
    throw mapToTLSError(std::current_exception());
  }
  std::shared_ptr<TLSTCPSocket> accepted(new TLSTCPSocket(family_, tlsConfiguration_, std::move(connection)));
  try {
    accepted->establishTLS(timeout);
  } catch (...) {
    const TLSError error = mapToTLSError(std::current_exception());
    accepted->close();
    throw error;
  }
  publish({Event::Kind::connection});
  return accepted;
}

void TLSTCPSocket::connect(const IPAddress& address, std::uint16_t port, std::optional<double> timeout,
                           const Token& token) {
  auto tcp = guarded(TLSSocket::Role::client, "connect");
  try {
    tcp->connect(address, port, timeout, token);
    establishTLS(timeout);
  } catch (...) {
    throw mapToTLSError(std::current_exception());
  }
  publish({Event::Kind::connection});
}

void TLSTCPSocket::connect(std::string_view host, std::uint16_t port, std::optional<double> timeout,
                           const IPHost::ResolutionOptions& resolutionOptions, const Token& token) {
  auto tcp = guarded(TLSSocket::Role::client, "connect");
  try {
    tcp->connect(host, port, timeout, resolutionOptions, token);
    establishTLS(timeout);
  } catch (const CancellationError&) {
    throw CancellationError();
  } catch (...) {
    throw mapToTLSError(std::current_exception());
  }
  publish({Event::Kind::connection});
}

void TLSTCPSocket::connect(const IPHost& host, std::uint16_t port, std::optional<double> timeout,
                           const IPHost::ResolutionOptions& resolutionOptions, const Token& token) {
  auto tcp = guarded(TLSSocket::Role::client, "connect");
  try {
    tcp->connect(host, port, timeout, resolutionOptions, token);
    establishTLS(timeout);
  } catch (const CancellationError&) {
    throw CancellationError();
  } catch (...) {
    throw mapToTLSError(std::current_exception());
  }
  publish({Event::Kind::connection});
}

void TLSTCPSocket::establishTLS(std::optional<double> timeout) {
  auto tcp = openTCPSocket();
  auto session = TLSSocket::create(std::make_shared<TCPSocketStreamTransport>(tcp), tlsConfiguration_);
  bool closedMeanwhile = false;
  {
    std::lock_guard guard(stateLock_);
    closedMeanwhile = isClosed_;
    if (!closedMeanwhile) tlsSocket_ = session;
  }
  // A close that came in while the session was being made has nobody else to close it.
  if (closedMeanwhile) {
    session->close();
    throw TLSError::closed();
  }
  startEventRelay(session);
  try {
    session->handshake(timeout);
  } catch (...) {
    session->close();
    std::lock_guard guard(stateLock_);
    if (tlsSocket_ == session) tlsSocket_ = nullptr;
    throw;
  }
}

void TLSTCPSocket::startEventRelay(const std::shared_ptr<TLSSocket>& session) {
  std::weak_ptr<TLSTCPSocket> weakSelf = weak_from_this();
  auto task = platform::Task::detached([session, weakSelf](const platform::CancellationToken& token) {
    runningRelay = true;
    while (auto event = session->events().next(std::nullopt, token)) {
      auto self = weakSelf.lock();
      if (!self) return;
      self->publish(relayed(*event));
    }
  });
  std::shared_ptr<platform::Task> previous;
  {
    std::lock_guard guard(stateLock_);
    previous = std::move(eventRelayTask_);
    eventRelayTask_ = task;
  }
  if (previous) previous->cancel();
}

std::shared_ptr<TCPSocket> TLSTCPSocket::openTCPSocket() {
  std::lock_guard guard(stateLock_);
  if (isClosed_) throw TLSError::closed();
  return tcpSocket_;
}

std::shared_ptr<TLSSocket> TLSTCPSocket::currentTLSSocket() {
  std::lock_guard guard(stateLock_);
  if (isClosed_) throw TLSError::closed();
  if (!tlsSocket_) throw TLSError::invalidArgument("TLS session is not established");
  return tlsSocket_;
}

template <typename Operation>
auto TLSTCPSocket::throughSession(Operation operation) -> decltype(operation(std::declval<TLSSocket&>())) {
  try {
    auto session = currentTLSSocket();
    return operation(*session);
  } catch (...) {
    const TLSError error = mapToTLSError(std::current_exception());
    publish(Event(error));
    throw error;
  }
}

std::int64_t TLSTCPSocket::send(const Data& data, std::optional<double> timeout) {
  return throughSession([&](TLSSocket& session) { return session.send(data, timeout); });
}

std::int64_t TLSTCPSocket::send(ByteBuffer& buffer, std::optional<std::int64_t> length, std::optional<double> timeout) {
  return throughSession([&](TLSSocket& session) { return session.send(buffer, length, timeout); });
}

Data TLSTCPSocket::receive(std::int64_t maximumLength, std::optional<double> timeout) {
  return throughSession([&](TLSSocket& session) { return session.receive(maximumLength, timeout); });
}

std::shared_ptr<ByteBuffer> TLSTCPSocket::receiveBuffer(std::int64_t maximumLength, std::optional<double> timeout) {
  return throughSession([&](TLSSocket& session) { return session.receiveBuffer(maximumLength, timeout); });
}

void TLSTCPSocket::close() {
  std::shared_ptr<TCPSocket> tcp;
  std::shared_ptr<TLSSocket> session;
  std::shared_ptr<platform::Task> relay;
  {
    std::lock_guard guard(stateLock_);
    if (isClosed_) return;
    isClosed_ = true;
    tcp = tcpSocket_;
    session = std::move(tlsSocket_);
    relay = std::move(eventRelayTask_);
    tlsSocket_ = nullptr;
    eventRelayTask_ = nullptr;
  }
  if (relay) {
    relay->cancel();
    // What the session published and the relay had not passed on yet still belongs before
    // this socket's close.
    if (!runningRelay) relay->wait(std::chrono::seconds(1));
  }
  if (session && !runningRelay) {
    while (session->events().bufferedCount() > 0) {
      auto event = session->events().next(std::chrono::steady_clock::now());
      if (!event) break;
      publish(relayed(*event));
    }
  }
  // An idle session sends its close_notify here, before the connection goes.
  if (session) session->close();
  tcp->close();
  publish({Event::Kind::close});
  events_.finish();
}

}  // namespace corvantis::crypto

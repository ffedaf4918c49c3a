#include "com_corvantis_TamberlynHelper/DNS/DNSUpstreamSocketPool.hpp"

#include "com_corvantis_TamberlynHelper/DNS/DNSClientHandler.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSDebugLog.hpp"

namespace tamberlyn::helper::dns {

DNSUpstreamSocketPool::DNSUpstreamSocketPool(platform::EventLoopStrand strand, std::shared_ptr<DNSResourceLimits> limits)
    : strand_(std::move(strand)), limits_(std::move(limits)) {}

DNSUpstreamSocketPool::~DNSUpstreamSocketPool() = default;

std::shared_ptr<DNSUpstreamSocketPool::Socket> DNSUpstreamSocketPool::acquire(
    const asio::ip::udp::endpoint& remote, std::uint16_t id, const std::shared_ptr<UDPDNSClientHandler>& attempt) {
  if (closed_) return nullptr;
  auto& list = sockets_[remote];
  std::shared_ptr<Socket> chosen;
  for (const auto& socket : list) {
    if (!socket->inFlight_.contains(id)) {
      chosen = socket;
      break;
    }
  }
  if (!chosen) {
    if (list.size() >= socketsPerEndpoint) return nullptr;
    auto slot = limits_->takeUpstreamChannel();
    if (!slot) return nullptr;
    auto socket = std::make_shared<Socket>(strand_, std::move(slot));
    asio::error_code error;
    socket->socket_.open(remote.protocol(), error);
    if (!error) socket->socket_.non_blocking(true, error);
    if (!error) socket->socket_.connect(remote, error);
    // The attempt opens its own socket and reports what fails there.
    if (error) return nullptr;
    socket->receive();
    list.push_back(socket);
    chosen = socket;
  }
  chosen->inFlight_.emplace(id, attempt);
  if (++chosen->queries_ >= queriesPerSocket) {
    std::erase(list, chosen);
    std::erase_if(retired_, [](const std::weak_ptr<Socket>& socket) { return socket.expired(); });
    retired_.push_back(chosen);
    chosen->retire();
  }
  return chosen;
}

void DNSUpstreamSocketPool::close() {
  closed_ = true;
  for (auto& [remote, list] : sockets_) {
    for (auto& socket : list) socket->closeSocket();
  }
  sockets_.clear();
  for (auto& weak : retired_) {
    if (auto socket = weak.lock()) socket->closeSocket();
  }
  retired_.clear();
}

DNSUpstreamSocketPool::Socket::Socket(platform::EventLoopStrand strand, std::unique_ptr<DNSResourceLimits::Slot> slot)
    : socket_(std::move(strand)), slot_(std::move(slot)) {}

void DNSUpstreamSocketPool::Socket::release(std::uint16_t id) {
  inFlight_.erase(id);
  if (retired_ && inFlight_.empty()) closeSocket();
}

void DNSUpstreamSocketPool::Socket::retire() {
  retired_ = true;
  if (inFlight_.empty()) closeSocket();
}

void DNSUpstreamSocketPool::Socket::closeSocket() {
  asio::error_code ignored;
  socket_.close(ignored);
}

void DNSUpstreamSocketPool::Socket::send(std::span<const std::uint8_t> bytes,
                                          std::function<void(const asio::error_code&)> done) {
  asio::error_code error;
  socket_.send(asio::buffer(bytes.data(), bytes.size()), 0, error);
  if (error != asio::error::would_block && error != asio::error::try_again) return done(error);
  auto copy = std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  socket_.async_send(asio::buffer(*copy), [self = shared_from_this(), copy, done = std::move(done)](
                                              const asio::error_code& sendError, std::size_t) { done(sendError); });
}

void DNSUpstreamSocketPool::Socket::receive() {
  socket_.async_receive(asio::buffer(receiveBuffer_), [self = shared_from_this()](const asio::error_code& error,
                                                                                   std::size_t size) {
    if (error == asio::error::operation_aborted || !self->socket_.is_open()) return;
    if (error) {
      // An ICMP refusal, for one; the attempts' timers decide what becomes of them.
      dnsDebug([&] { return "Unknown UDP DNS Client channel error: " + error.message(); });
      return self->receive();
    }
    if (size >= 2 && size < self->receiveBuffer_.size()) {
      const auto id = static_cast<std::uint16_t>(self->receiveBuffer_[0] << 8 | self->receiveBuffer_[1]);
      const auto found = self->inFlight_.find(id);
      std::shared_ptr<UDPDNSClientHandler> attempt;
      if (found != self->inFlight_.end()) attempt = found->second.lock();
      if (attempt) {
        attempt->pooledResponse(std::span<const std::uint8_t>(self->receiveBuffer_.data(), size));
      } else {
        // An answer to a query that is done, or to none.
        dnsDebug([] { return std::string("Wrong DNS Response received: ID does not match expected ID"); });
      }
    }
    if (self->socket_.is_open()) self->receive();
  });
}

}  // namespace tamberlyn::helper::dns

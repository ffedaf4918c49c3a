#include "com_corvantis_TamberlynHelper/DNS/TCPDNSHandler.hpp"

#include "com_corvantis_TamberlynHelper/DNS/DNSDebugLog.hpp"
#include "com_corvantis_TamberlynHelper/DNS/TCPDNSLengthEncoder.hpp"

namespace tamberlyn::helper::dns {

TCPDNSHandler::TCPDNSHandler(std::shared_ptr<DNSServerContext> dnsServerContext, platform::EventLoopGroup& group,
                             platform::EventLoopStrand strand, asio::ip::tcp::socket socket,
                             std::unique_ptr<DNSResourceLimits::Slot> slot)
    : DNSHandler(std::move(dnsServerContext), group, std::move(strand)),
      socket_(std::move(socket)),
      slot_(std::move(slot)) {
  asio::error_code error;
  auto remote = socket_.remote_endpoint(error);
  if (!error) remoteAddress_ = DNSRequesterAddress(remote.address(), remote.port());
}

void TCPDNSHandler::startReading() {
  asio::post(strand(), [self = std::static_pointer_cast<TCPDNSHandler>(shared_from_this())] { self->receive(); });
}

void TCPDNSHandler::receive() {
  socket_.async_read_some(
      asio::buffer(receiveBuffer_),
      asio::bind_executor(strand(), [self = std::static_pointer_cast<TCPDNSHandler>(shared_from_this())](
                                        const asio::error_code& error, std::size_t size) {
        if (self->closed_) return;
        if (error) return self->closeConnection();
        self->stream_.writeBytes(std::span<const std::uint8_t>(self->receiveBuffer_.data(), size));
        for (auto& message : self->decoder_.decode(self->stream_)) {
          if (!self->remoteAddress_) {
            dnsDebug([] { return std::string("Unable to get remote address on TCP client"); });
            continue;
          }
          if (message.readableBytes() > maximumTCPMessageSize) continue;
          self->handleRequest(std::move(message), *self->remoteAddress_);
        }
        self->stream_.discardReadBytes();
        if (self->stream_.readableBytes() > TCPDNSLengthDecoder::accumulationLimit) return self->closeConnection();
        self->receive();
      }));
}

void TCPDNSHandler::sendResponse(Data response, const DNSRequesterAddress&) {
  if (closed_) return;
  DNSMessageBuffer framed;
  try {
    TCPDNSLengthEncoder().encode(DNSMessageBuffer(std::move(response)), framed);
  } catch (const std::exception&) {
    return;
  }
  writeQueue_.push_back(framed.allBytes());
  if (writeQueue_.size() == 1) writeNext();
}

void TCPDNSHandler::writeNext() {
  asio::async_write(socket_, asio::buffer(writeQueue_.front()),
                    asio::bind_executor(strand(), [self = std::static_pointer_cast<TCPDNSHandler>(shared_from_this())](
                                                      const asio::error_code& error, std::size_t) {
                      if (self->closed_) return;
                      if (error) return self->closeConnection();
                      self->writeQueue_.pop_front();
                      if (!self->writeQueue_.empty()) self->writeNext();
                    }));
}

void TCPDNSHandler::closeConnection() {
  if (closed_) return;
  closed_ = true;
  writeQueue_.clear();
  asio::error_code ignored;
  socket_.close(ignored);
  // The descriptor is gone; upstream attempts still holding this handler find it closed.
  slot_.reset();
}

TCPDNSListener::TCPDNSListener(std::shared_ptr<DNSServerContext> dnsServerContext, platform::EventLoopGroup& group,
                               asio::io_context& loop, asio::ip::tcp::acceptor acceptor, std::function<void()> onClosed)
    : dnsServerContext_(std::move(dnsServerContext)),
      group_(group),
      strand_(asio::make_strand(loop)),
      acceptor_(std::move(acceptor)),
      onClosed_(std::move(onClosed)) {}

void TCPDNSListener::startAccepting() {
  asio::post(strand_, [self = shared_from_this()] { self->accept(); });
}

void TCPDNSListener::accept() {
  // Only the loop is held while the accept waits: nothing of one loop keeps another's objects.
  asio::io_context* connectionLoop = &group_.next();
  acceptor_.async_accept(*connectionLoop, asio::bind_executor(strand_, [self = shared_from_this(), connectionLoop](
                                                                          const asio::error_code& error,
                                                                          asio::ip::tcp::socket socket) {
    if (self->closed_ || error == asio::error::operation_aborted) return;
    if (!error) {
      auto slot = self->dnsServerContext_->limits->takeTCPConnection();
      if (slot) {
        asio::error_code ignored;
        socket.set_option(asio::socket_base::reuse_address(true), ignored);
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        auto connection = std::make_shared<TCPDNSHandler>(self->dnsServerContext_, self->group_,
                                                          asio::make_strand(*connectionLoop),
                                                          std::move(socket), std::move(slot));
        connection->startReading();
      }
      // Over the cap the socket closes here: the peer sees its connection end.
    } else if (error == asio::error::no_descriptors) {
      // Out of descriptors: pause rather than spin; sessions ending give some back.
      auto timer = std::make_shared<asio::steady_timer>(self->strand_, std::chrono::milliseconds(100));
      timer->async_wait([self, timer](const asio::error_code&) {
        if (!self->closed_) self->accept();
      });
      return;
    }
    self->accept();
  }));
}

void TCPDNSListener::close() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    asio::error_code ignored;
    self->acceptor_.close(ignored);
    if (self->onClosed_) self->onClosed_();
  });
}

}  // namespace tamberlyn::helper::dns

#include "com_corvantis_TamberlynHelper/DNS/UDPDNSHandler.hpp"

namespace tamberlyn::helper::dns {

UDPDNSHandler::UDPDNSHandler(std::shared_ptr<DNSServerContext> dnsServerContext, platform::EventLoopGroup& group,
                             asio::io_context& loop, asio::ip::udp::socket socket, std::function<void()> onClosed,
                             std::shared_ptr<DNSLoadSteering> steering)
    : DNSHandler(std::move(dnsServerContext), group, asio::make_strand(loop)),
      socket_(std::move(socket)),
      onClosed_(std::move(onClosed)),
      steering_(std::move(steering)),
      upstreamSockets_(strand(), DNSHandler::dnsServerContext()->limits) {
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);
}

void UDPDNSHandler::startReading() {
  asio::post(strand(), [self = std::static_pointer_cast<UDPDNSHandler>(shared_from_this())] { self->receive(); });
}

void UDPDNSHandler::receive() {
  socket_.async_receive_from(
      asio::buffer(receiveBuffer_), sender_,
      asio::bind_executor(strand(), [self = std::static_pointer_cast<UDPDNSHandler>(shared_from_this())](
                                        const asio::error_code& error, std::size_t size) {
        if (self->closed_ || error == asio::error::operation_aborted) return;
        // Datagram errors (an ICMP report about an earlier reply) leave the socket usable.
        if (!error && self->steering_) self->steering_->noteRequest(self->socket_.native_handle());
        if (!error && size <= maximumDatagramSize) {
          self->handleRequest(DNSMessageBuffer(std::span<const std::uint8_t>(self->receiveBuffer_.data(), size)),
                              self->sender_);
        }
        self->receive();
      }));
}

void UDPDNSHandler::sendResponse(Data response, const DNSRequesterAddress& requester) {
  if (closed_) return;
  asio::error_code error;
  socket_.send_to(asio::buffer(response), requester, 0, error);
  if (error != asio::error::would_block && error != asio::error::try_again) return;
  if (pendingReplies_ >= maximumPendingReplies) return;
  ++pendingReplies_;
  auto bytes = std::make_shared<Data>(std::move(response));
  socket_.async_send_to(asio::buffer(*bytes), requester,
                        asio::bind_executor(strand(), [self = std::static_pointer_cast<UDPDNSHandler>(shared_from_this()),
                                                       bytes](const asio::error_code&, std::size_t) {
                          --self->pendingReplies_;
                        }));
}

void UDPDNSHandler::close() {
  asio::post(strand(), [self = std::static_pointer_cast<UDPDNSHandler>(shared_from_this())] {
    if (self->closed_) return;
    self->closed_ = true;
    asio::error_code ignored;
    self->socket_.close(ignored);
    self->upstreamSockets_.close();
    if (self->onClosed_) self->onClosed_();
  });
}

}  // namespace tamberlyn::helper::dns

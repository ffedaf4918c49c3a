// One accepted TCP connection: length-framed requests in, framed replies out, one by one. The
// connection stays open after a reply until the peer closes it.
#pragma once

#include <array>
#include <deque>
#include <optional>

#include "com_corvantis_TamberlynHelper/DNS/DNSHandler.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSListenerChannel.hpp"
#include "com_corvantis_TamberlynHelper/DNS/TCPDNSLengthDecoder.hpp"

namespace tamberlyn::helper::dns {

class TCPDNSHandler final : public DNSHandler {
 public:
  TCPDNSHandler(std::shared_ptr<DNSServerContext> dnsServerContext, platform::EventLoopGroup& group, platform::EventLoopStrand strand,
                asio::ip::tcp::socket socket, std::unique_ptr<DNSResourceLimits::Slot> slot);

  void startReading();
  void sendResponse(Data response, const DNSRequesterAddress& requester) override;

 private:
  void receive();
  void writeNext();
  void closeConnection();

  asio::ip::tcp::socket socket_;
  std::unique_ptr<DNSResourceLimits::Slot> slot_;
  std::optional<DNSRequesterAddress> remoteAddress_;
  bool closed_ = false;
  DNSMessageBuffer stream_;
  TCPDNSLengthDecoder decoder_;
  std::deque<Data> writeQueue_;
  std::array<std::uint8_t, 16384> receiveBuffer_{};
};

// Accepts connections on one address and hands each to a TCPDNSHandler.
class TCPDNSListener final : public DNSListenerChannel, public std::enable_shared_from_this<TCPDNSListener> {
 public:
  // `loop` is the one the acceptor was made on.
  TCPDNSListener(std::shared_ptr<DNSServerContext> dnsServerContext, platform::EventLoopGroup& group, asio::io_context& loop,
                 asio::ip::tcp::acceptor acceptor, std::function<void()> onClosed);

  void startAccepting();
  void close() override;

 private:
  void accept();

  std::shared_ptr<DNSServerContext> dnsServerContext_;
  platform::EventLoopGroup& group_;
  platform::EventLoopStrand strand_;
  asio::ip::tcp::acceptor acceptor_;
  std::function<void()> onClosed_;
  bool closed_ = false;
};

}  // namespace tamberlyn::helper::dns

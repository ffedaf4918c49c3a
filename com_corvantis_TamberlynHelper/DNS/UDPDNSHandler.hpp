// A UDP listener: one socket on one address, reading datagrams one at a time on its strand; the
// upstream attempts of its requests share that strand and its pool of upstream sockets.
#pragma once

#include <array>
#include <functional>

#include "com_corvantis_TamberlynHelper/DNS/DNSHandler.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSListenerChannel.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSLoadSteering.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSUpstreamSocketPool.hpp"

namespace tamberlyn::helper::dns {

class UDPDNSHandler final : public DNSHandler, public DNSListenerChannel {
 public:
  // Replies waiting for the socket beyond this are dropped, as the network would.
  static constexpr std::size_t maximumPendingReplies = 1024;

  // `loop` is the one the socket was made on; `steering`, when given, is its address's.
  UDPDNSHandler(std::shared_ptr<DNSServerContext> dnsServerContext, platform::EventLoopGroup& group, asio::io_context& loop,
                asio::ip::udp::socket socket, std::function<void()> onClosed,
                std::shared_ptr<DNSLoadSteering> steering = nullptr);

  void startReading();
  void close() override;
  void sendResponse(Data response, const DNSRequesterAddress& requester) override;
  DNSUpstreamSocketPool* upstreamSocketPool() override { return &upstreamSockets_; }

 private:
  void receive();

  asio::ip::udp::socket socket_;
  std::function<void()> onClosed_;
  std::shared_ptr<DNSLoadSteering> steering_;
  bool closed_ = false;
  std::size_t pendingReplies_ = 0;
  DNSRequesterAddress sender_;
  DNSUpstreamSocketPool upstreamSockets_;
  std::array<std::uint8_t, maximumDatagramSize + 1> receiveBuffer_{};
};

}  // namespace tamberlyn::helper::dns

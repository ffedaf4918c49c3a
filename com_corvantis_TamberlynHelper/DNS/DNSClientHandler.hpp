// One upstream attempt: a channel to one endpoint, with the limits of an attempt. Over TCP the
// channel is a connection of its own; over UDP the query rides on a socket of the listener's pool
// (DNSUpstreamSocketPool.hpp) when one is free for its id, else on a socket of its own.
//
//   read idle 2 s (first time only): the endpoint becomes active and the next one is started
//   all idle 10 s: the channel closes and the endpoint fails
//   absolute 30 s since set-up: the channel closes
//   TCP only: connect timer 2 s (as read idle), connect timeout 10 s (a connect failure)
//
// Everything of one attempt runs on its strand; closing the channel cancels its timers, and the
// attempt is released when its last pending operation completes.
#pragma once

#include <chrono>
#include <deque>
#include <memory>

#include "com_corvantis_TamberlynHelper/DNS/DNSHandler.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSUpstreamSocketPool.hpp"
#include "com_corvantis_TamberlynHelper/DNS/TCPDNSLengthDecoder.hpp"

namespace tamberlyn::helper::dns {

struct DNSClientTimeouts {
  std::chrono::milliseconds readIdle{2000};
  std::chrono::milliseconds allIdle{10000};
  std::chrono::milliseconds absolute{30000};
  std::chrono::milliseconds connectTimer{2000};
  std::chrono::milliseconds connectTimeout{10000};
};

class DNSClientHandler : public std::enable_shared_from_this<DNSClientHandler> {
 public:
  enum class IdleEvent { readIdle, allIdle };

  DNSClientHandler(std::shared_ptr<DNSHandler> handler, std::shared_ptr<DNSSessionContext> sessionContext,
                   std::shared_ptr<DNSEndpoint> channelEndpoint, platform::EventLoopGroup& group,
                   std::unique_ptr<DNSResourceLimits::Slot> slot);
  virtual ~DNSClientHandler() = default;

  // The listener side that gets the answer (its strand is the requester's event loop).
  const std::shared_ptr<DNSHandler>& originalRequester() const { return handler_; }
  const std::shared_ptr<DNSHandler>& handler() const { return handler_; }
  const std::shared_ptr<DNSSessionContext>& sessionContext() const { return sessionContext_; }
  const std::shared_ptr<DNSEndpoint>& channelEndpoint() const { return channelEndpoint_; }

  // Sets up the channel and connects; from any thread.
  void start();

  // Shared by every process in tests that shorten the limits.
  static DNSClientTimeouts& timeouts();

 protected:
  // On the strand.
  virtual void connect() = 0;
  virtual void closeChannel() = 0;
  // `checkQuestion`: an answer whose questions differ from the request's, or that has none, is
  // not ours (UDP, where anyone who guesses the id and port can answer). The source address and
  // port need no check: the UDP sockets are connected, so the kernel takes only the upstream's.
  void handleResponse(DNSMessageBuffer response, bool checkQuestion = false);
  void handleIdleEvent(IdleEvent event);
  void close();
  void channelActive();
  void noteRead();
  void noteWrite();
  // "Failed to connect ..." / "Failed to send ...": the endpoint fails and the next is tried.
  void failAttempt(const std::string& prefix, const std::string& errorText);

  platform::EventLoopStrand strand_;
  bool closed_ = false;
  // For an attempt that opens a channel of its own after it was made without a slot.
  bool takeSlot();

 private:
  void armReadIdle(std::chrono::steady_clock::time_point deadline);
  void armAllIdle(std::chrono::steady_clock::time_point deadline);

  const std::shared_ptr<DNSHandler> handler_;
  const std::shared_ptr<DNSSessionContext> sessionContext_;
  const std::shared_ptr<DNSEndpoint> channelEndpoint_;
  std::unique_ptr<DNSResourceLimits::Slot> slot_;
  bool initialTimeoutProcessed_ = false;
  asio::steady_timer readIdleTimer_;
  asio::steady_timer allIdleTimer_;
  asio::steady_timer timeoutTask_;  // the absolute limit
  std::chrono::steady_clock::time_point lastRead_;
  std::chrono::steady_clock::time_point lastActivity_;
};

class UDPDNSClientHandler final : public DNSClientHandler {
 public:
  UDPDNSClientHandler(std::shared_ptr<DNSHandler> handler, std::shared_ptr<DNSSessionContext> sessionContext,
                      std::shared_ptr<DNSEndpoint> channelEndpoint, platform::EventLoopGroup& group,
                      std::unique_ptr<DNSResourceLimits::Slot> slot);

  // An answer that came on the pooled socket under this attempt's id; on the strand.
  void pooledResponse(std::span<const std::uint8_t> bytes);

 private:
  void connect() override;
  void closeChannel() override;
  void sendRequest();
  void receive();

  // Set while the attempt's query rides on a socket of the listener's pool.
  std::shared_ptr<DNSUpstreamSocketPool::Socket> pooled_;
  asio::ip::udp::socket socket_;
  std::array<std::uint8_t, DNSHandler::maximumDatagramSize + 1> receiveBuffer_{};
};

class TCPDNSClientHandler final : public DNSClientHandler {
 public:
  TCPDNSClientHandler(std::shared_ptr<DNSHandler> handler, std::shared_ptr<DNSSessionContext> sessionContext,
                      std::shared_ptr<DNSEndpoint> channelEndpoint, platform::EventLoopGroup& group,
                      std::unique_ptr<DNSResourceLimits::Slot> slot);

 private:
  void connect() override;
  void closeChannel() override;
  void sendRequest();
  void receive();

  asio::ip::tcp::socket socket_;
  asio::steady_timer connectTimer_;
  asio::steady_timer connectTimeout_;
  bool connectTimedOut_ = false;
  bool connecting_ = false;
  DNSMessageBuffer stream_;
  TCPDNSLengthDecoder decoder_;
  std::array<std::uint8_t, 16384> receiveBuffer_{};
};

}  // namespace tamberlyn::helper::dns

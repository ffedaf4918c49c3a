// The listener side of one request: reads and checks it, answers a malformed one with a
// format-error header, opens its session and starts the upstream attempts. Subclasses are the
// UDP listener and one accepted TCP connection; each runs on its own strand.
#pragma once

#include <memory>

#include "com_corvantis_TamberlynHelper/DNS/DNSError.hpp"
#include "platform/eventloop/EventLoopGroup.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSSessionContext.hpp"

namespace tamberlyn::helper::dns {

class DNSUpstreamSocketPool;

class DNSHandler : public std::enable_shared_from_this<DNSHandler> {
 public:
  // A UDP request of more than this is dropped unread; likewise an upstream UDP answer.
  static constexpr std::size_t maximumDatagramSize = 4096;
  // A TCP message of more than this is dropped (a two-byte frame never reaches it).
  static constexpr std::size_t maximumTCPMessageSize = 65536;

  DNSHandler(std::shared_ptr<DNSServerContext> dnsServerContext, platform::EventLoopGroup& group, platform::EventLoopStrand strand);
  virtual ~DNSHandler() = default;

  const std::shared_ptr<DNSServerContext>& dnsServerContext() const { return dnsServerContext_; }
  platform::EventLoopGroup& group() const { return group_; }
  // The listener channel's strand: every write to the requester runs there.
  const platform::EventLoopStrand& strand() const { return strand_; }

  // The listener's shared upstream UDP sockets, used on its strand; none for a TCP connection.
  virtual DNSUpstreamSocketPool* upstreamSocketPool() { return nullptr; }

  // On the strand.
  void handleRequest(DNSMessageBuffer request, const DNSRequesterAddress& requester);
  // A reply made here or relayed: on the strand; flushed at once, the outcome not awaited.
  virtual void sendResponse(Data response, const DNSRequesterAddress& requester) = 0;
  // From any thread: hands the upstream bytes to the strand.
  void relayResponse(Data response, const DNSRequesterAddress& requester);

  // From any thread.
  void tryNextEndpoint(const std::shared_ptr<DNSSessionContext>& session);
  void tryUDPEndpoint(const std::shared_ptr<DNSEndpoint>& endpoint, const std::shared_ptr<DNSSessionContext>& session);
  void tryTCPEndpoint(const std::shared_ptr<DNSEndpoint>& endpoint, const std::shared_ptr<DNSSessionContext>& session);

 private:
  void sendFormatError(DNSMessageBuffer& request, const DNSError& error, const DNSRequesterAddress& requester);

  const std::shared_ptr<DNSServerContext> dnsServerContext_;
  platform::EventLoopGroup& group_;
  const platform::EventLoopStrand strand_;
};

}  // namespace tamberlyn::helper::dns

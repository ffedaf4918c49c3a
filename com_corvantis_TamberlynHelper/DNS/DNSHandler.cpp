#include "com_corvantis_TamberlynHelper/DNS/DNSHandler.hpp"

#include "com_corvantis_TamberlynHelper/DNS/DNSClientHandler.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSDebugLog.hpp"

#include <type_traits>

namespace tamberlyn::helper::dns {

DNSHandler::DNSHandler(std::shared_ptr<DNSServerContext> dnsServerContext, platform::EventLoopGroup& group, platform::EventLoopStrand strand)
    : dnsServerContext_(std::move(dnsServerContext)), group_(group), strand_(std::move(strand)) {}

void DNSHandler::handleRequest(DNSMessageBuffer request, const DNSRequesterAddress& requester) {
  try {
    DNSHeader header(request);
    // The records are checked either way; objects of them only serve the debug lines.
    DNSRequest dnsRequest(header, request, dnsDebugLogging());
    dnsDebug([&] { return "DNS Request received: " + dnsRequest.description(); });
    auto slot = dnsServerContext_->limits->takeSession();
    if (!slot) {
      // The requester's own retry comes back once sessions have ended.
      dnsDebug([] { return std::string("Too many DNS requests in progress, request dropped"); });
      return;
    }
    auto session = std::make_shared<DNSSessionContext>(dnsServerContext_, std::move(dnsRequest), request.allBytes(),
                                                       requester, std::move(slot));
    tryNextEndpoint(session);
  } catch (const DNSError& error) {
    switch (error.errorCase()) {
      case DNSError::Case::formatErrorHeader:
        dnsDebug([&] { return "Invalid packet received: " + error.message(); });
        return;
      case DNSError::Case::wrongType:
      case DNSError::Case::formatErrorQuestion:
      case DNSError::Case::formatErrorRawRecord:
      case DNSError::Case::formatErrorRecord:
        sendFormatError(request, error, requester);
        return;
      case DNSError::Case::wrongId:
        break;
    }
    dnsDebug([] { return std::string("Unknown error"); });
  } catch (const std::exception&) {
    dnsDebug([] { return std::string("Unknown error"); });
  }
}

void DNSHandler::sendFormatError(DNSMessageBuffer& request, const DNSError& error, const DNSRequesterAddress& requester) {
  request.moveReaderIndex(0);
  DNSHeader header;
  try {
    header = DNSHeader(request);
  } catch (const DNSError&) {
    return;
  }
  dnsDebug([&] { return "Invalid DNS Request received: " + error.message() + " " + header.description(); });
  // Everything as received but RCODE, which says format error; no section follows.
  header.flags = static_cast<std::uint16_t>((header.flags & ~0x000F) | 0x0001);
  DNSMessageBuffer reply;
  header.write(reply);
  sendResponse(reply.allBytes(), requester);
}

void DNSHandler::relayResponse(Data response, const DNSRequesterAddress& requester) {
  // At once when the listener's strand is free; queued behind it otherwise.
  asio::dispatch(strand_, [self = shared_from_this(), response = std::move(response), requester]() mutable {
    self->sendResponse(std::move(response), requester);
  });
}

void DNSHandler::tryNextEndpoint(const std::shared_ptr<DNSSessionContext>& session) {
  const std::string& domainName = session->dnsRequest().questions.front().domainName;
  // The session's list is copied out before the endpoint set's queue is entered.
  auto excluding = session->excludedEndpoints();
  auto endpoint = dnsServerContext_->endpoints->nextEndpoint(domainName, excluding);
  if (!endpoint) {
    dnsDebug([] { return std::string("All DNS servers have been tried or none are available"); });
    return;
  }
  if (endpoint->networkProtocol() == DNSEndpoint::DNSNetworkProtocol::udp) {
    tryUDPEndpoint(endpoint, session);
  } else {
    tryTCPEndpoint(endpoint, session);
  }
}

namespace {

template <typename Client>
void startAttempt(DNSHandler& handler, const std::shared_ptr<DNSEndpoint>& endpoint,
                  const std::shared_ptr<DNSSessionContext>& session) {
  if constexpr (std::is_same_v<Client, UDPDNSClientHandler>) {
    // On a pooled socket the attempt opens no channel; it takes its slot when it opens one.
    if (handler.upstreamSocketPool()) {
      return std::make_shared<Client>(handler.shared_from_this(), session, endpoint, handler.group(), nullptr)->start();
    }
  }
  auto slot = handler.dnsServerContext()->limits->takeUpstreamChannel();
  if (!slot) {
    dnsDebug([] { return std::string("Too many upstream channels open, endpoint not tried"); });
    return;
  }
  auto client = std::make_shared<Client>(handler.shared_from_this(), session, endpoint, handler.group(), std::move(slot));
  client->start();
}

}  // namespace

void DNSHandler::tryUDPEndpoint(const std::shared_ptr<DNSEndpoint>& endpoint,
                                const std::shared_ptr<DNSSessionContext>& session) {
  dnsDebug([&] { return "Trying upstream UDP endpoint: " + endpoint->description(); });
  startAttempt<UDPDNSClientHandler>(*this, endpoint, session);
}

void DNSHandler::tryTCPEndpoint(const std::shared_ptr<DNSEndpoint>& endpoint,
                                const std::shared_ptr<DNSSessionContext>& session) {
  dnsDebug([&] { return "Trying upstream TCP endpoint: " + endpoint->description(); });
  startAttempt<TCPDNSClientHandler>(*this, endpoint, session);
}

}  // namespace tamberlyn::helper::dns

#include "com_corvantis_TamberlynHelper/DNS/DNSClientHandler.hpp"

#include "CorvantisCore/Core/DataEncodings.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSDebugLog.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSResponse.hpp"
#include "com_corvantis_TamberlynHelper/DNS/TCPDNSLengthEncoder.hpp"

namespace tamberlyn::helper::dns {

namespace {

using Clock = std::chrono::steady_clock;

asio::ip::address addressOf(const DNSEndpoint& endpoint) {
  const auto bytes = endpoint.ipAddress().data();
  if (endpoint.ipAddress().family() == corvantis::IPAddress::Family::IPv4 && bytes.size() == 4) {
    asio::ip::address_v4::bytes_type v4;
    std::copy(bytes.begin(), bytes.end(), v4.begin());
    return asio::ip::address_v4(v4);
  }
  // Text keeps an IPv6 address's zone, which the bytes do not carry.
  return asio::ip::make_address(endpoint.ipAddress().description());
}

}  // namespace

DNSClientTimeouts& DNSClientHandler::timeouts() {
  static DNSClientTimeouts values;
  return values;
}

DNSClientHandler::DNSClientHandler(std::shared_ptr<DNSHandler> handler, std::shared_ptr<DNSSessionContext> sessionContext,
                                   std::shared_ptr<DNSEndpoint> channelEndpoint, platform::EventLoopGroup& group,
                                   std::unique_ptr<DNSResourceLimits::Slot> slot)
    // Attempts that use the listener's socket pool share its strand; the others get their own.
    : strand_(handler->upstreamSocketPool() ? handler->strand() : asio::make_strand(handler->strand().get_inner_executor())),
      handler_(std::move(handler)),
      sessionContext_(std::move(sessionContext)),
      channelEndpoint_(std::move(channelEndpoint)),
      slot_(std::move(slot)),
      readIdleTimer_(strand_),
      allIdleTimer_(strand_),
      timeoutTask_(strand_) {}

void DNSClientHandler::start() {
  // Runs at once when the strand is free and this thread runs the loops: no hand-off per request.
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->timeoutTask_.expires_after(timeouts().absolute);
    self->timeoutTask_.async_wait([self](const asio::error_code& error) {
      if (error || self->closed_) return;
      dnsDebug([] { return std::string("Maximum DNS request time reached, closing session"); });
      self->close();
    });
    self->connect();
  });
}

void DNSClientHandler::close() {
  if (closed_) return;
  closed_ = true;
  readIdleTimer_.cancel();
  allIdleTimer_.cancel();
  timeoutTask_.cancel();
  closeChannel();
}

void DNSClientHandler::channelActive() {
  lastRead_ = lastActivity_ = Clock::now();
  armReadIdle(lastRead_ + timeouts().readIdle);
  armAllIdle(lastActivity_ + timeouts().allIdle);
}

void DNSClientHandler::noteRead() { lastRead_ = lastActivity_ = Clock::now(); }
void DNSClientHandler::noteWrite() { lastActivity_ = Clock::now(); }

// The timers are not re-armed on every read or write: when one fires early it sleeps again
// until the deadline that the latest traffic gives.
void DNSClientHandler::armReadIdle(Clock::time_point deadline) {
  readIdleTimer_.expires_at(deadline);
  readIdleTimer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
    if (error || self->closed_) return;
    const auto due = self->lastRead_ + timeouts().readIdle;
    if (Clock::now() < due) return self->armReadIdle(due);
    self->handleIdleEvent(IdleEvent::readIdle);
  });
}

void DNSClientHandler::armAllIdle(Clock::time_point deadline) {
  allIdleTimer_.expires_at(deadline);
  allIdleTimer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
    if (error || self->closed_) return;
    const auto due = self->lastActivity_ + timeouts().allIdle;
    if (Clock::now() < due) return self->armAllIdle(due);
    self->handleIdleEvent(IdleEvent::allIdle);
  });
}

void DNSClientHandler::handleIdleEvent(IdleEvent event) {
  switch (event) {
    case IdleEvent::readIdle:
      // Later read-idle events change nothing, so the timer is not armed again.
      if (initialTimeoutProcessed_) return;
      initialTimeoutProcessed_ = true;
      dnsDebug([&] { return "Initial timeout waiting for upstream endpoint " + channelEndpoint_->description(); });
      sessionContext_->addActiveEndpoint(channelEndpoint_);
      if (!sessionContext_->finished()) handler_->tryNextEndpoint(sessionContext_);
      return;
    case IdleEvent::allIdle:
      dnsDebug([&] { return "Timeout failure for upstream endpoint " + channelEndpoint_->description(); });
      close();
      sessionContext_->addFailedEndpoint(channelEndpoint_);
      return;
  }
}

void DNSClientHandler::failAttempt(const std::string& prefix, const std::string& errorText) {
  dnsDebug([&] { return prefix + channelEndpoint_->description() + " " + errorText; });
  sessionContext_->addFailedEndpoint(channelEndpoint_);
  if (!sessionContext_->finished()) handler_->tryNextEndpoint(sessionContext_);
}

bool DNSClientHandler::takeSlot() {
  if (slot_) return true;
  slot_ = handler_->dnsServerContext()->limits->takeUpstreamChannel();
  if (slot_) return true;
  dnsDebug([] { return std::string("Too many upstream channels open, endpoint not tried"); });
  return false;
}

namespace {

bool sameQuestions(const std::vector<DNSQuestion>& answered, const std::vector<DNSQuestion>& asked) {
  // An answer without the question cannot be told from a forgery that guessed the id and port,
  // so it is not taken, error answers included.
  if (answered.size() != asked.size()) return false;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const auto& a = answered[i];
    const auto& b = asked[i];
    if (a.dnsType != b.dnsType || a.dnsClass != b.dnsClass || a.domainName.size() != b.domainName.size()) return false;
    for (std::size_t c = 0; c < a.domainName.size(); ++c) {
      const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
      if (lower(a.domainName[c]) != lower(b.domainName[c])) return false;
    }
  }
  return true;
}

}  // namespace

void DNSClientHandler::handleResponse(DNSMessageBuffer response, bool checkQuestion) {
  if (sessionContext_->finished()) return close();
  try {
    DNSHeader header(response);
    DNSResponse dnsResponse(header, response, sessionContext_->dnsRequest().header.id, dnsDebugLogging());
    if (checkQuestion && !sameQuestions(dnsResponse.questions, sessionContext_->dnsRequest().questions)) {
      // Another query's answer under the same id, or a forged one; the right one may still come.
      dnsDebug([] { return std::string("Wrong DNS Response received: Question does not match the request"); });
      return;
    }
    dnsDebug([&] { return "DNS Response received: " + dnsResponse.description(); });
    if (!sessionContext_->finish()) return close();
    handler_->relayResponse(response.allBytes(), sessionContext_->requesterAddress());
    close();
  } catch (const DNSError& error) {
    if (error.errorCase() == DNSError::Case::wrongId) {
      // A late answer to some earlier query; the right one may still come.
      dnsDebug([&] { return "Wrong DNS Response received: " + error.message(); });
      return;
    }
    dnsDebug([&] { return "Invalid DNS Response received: " + error.message(); });
    dnsDebug([&] { return "Invalid DNS Response: " + corvantis::hexString(response.allBytes()); });
    close();
  } catch (const std::exception&) {
    dnsDebug([] { return std::string("Unknown error"); });
    close();
  }
}

// --- UDP -----------------------------------------------------------------------------------

UDPDNSClientHandler::UDPDNSClientHandler(std::shared_ptr<DNSHandler> handler,
                                         std::shared_ptr<DNSSessionContext> sessionContext,
                                         std::shared_ptr<DNSEndpoint> channelEndpoint, platform::EventLoopGroup& group,
                                         std::unique_ptr<DNSResourceLimits::Slot> slot)
    : DNSClientHandler(std::move(handler), std::move(sessionContext), std::move(channelEndpoint), group,
                       std::move(slot)),
      socket_(strand_) {}

void UDPDNSClientHandler::connect() {
  asio::error_code error;
  asio::ip::udp::endpoint remote;
  try {
    remote = asio::ip::udp::endpoint(addressOf(*channelEndpoint()), channelEndpoint()->port());
  } catch (const std::exception& e) {
    close();
    return failAttempt("Failed to connect to upstream endpoint: ", e.what());
  }
  auto self = std::static_pointer_cast<UDPDNSClientHandler>(shared_from_this());
  if (auto* pool = handler()->upstreamSocketPool()) {
    pooled_ = pool->acquire(remote, sessionContext()->dnsRequest().header.id, self);
  }
  if (pooled_) {
    channelActive();
    return sendRequest();
  }
  // A socket of its own: its query's id is in flight on every pooled one, or there is no pool.
  if (!takeSlot()) return close();
  socket_.open(remote.protocol(), error);
  if (!error) socket_.connect(remote, error);
  if (error) {
    close();
    return failAttempt("Failed to connect to upstream endpoint: ", error.message());
  }
  channelActive();
  sendRequest();
  receive();
}

void UDPDNSClientHandler::sendRequest() {
  if (pooled_) {
    const Data& request = sessionContext()->requestBuffer();
    return pooled_->send(request, [self = std::static_pointer_cast<UDPDNSClientHandler>(shared_from_this())](
                                      const asio::error_code& error) {
      if (self->closed_) return;
      if (error) return self->failAttempt("Failed to send data to upstream endpoint: ", error.message());
      self->noteWrite();
    });
  }
  auto bytes = std::make_shared<Data>(sessionContext()->requestBuffer());
  socket_.async_send(asio::buffer(*bytes), asio::bind_executor(strand_, [self = std::static_pointer_cast<UDPDNSClientHandler>(shared_from_this()), bytes](const asio::error_code& error, std::size_t) {
    if (error == asio::error::operation_aborted && self->closed_) return;
    if (error) return self->failAttempt("Failed to send data to upstream endpoint: ", error.message());
    self->noteWrite();
  }));
}

void UDPDNSClientHandler::receive() {
  socket_.async_receive(asio::buffer(receiveBuffer_), asio::bind_executor(strand_, [self = std::static_pointer_cast<UDPDNSClientHandler>(shared_from_this())](const asio::error_code& error, std::size_t size) {
    if (self->closed_) return;
    if (error) {
      // An ICMP refusal, for one; the timers decide what becomes of the attempt.
      if (error == asio::error::operation_aborted) return;
      dnsDebug([&] { return "Unknown UDP DNS Client channel error: " + error.message(); });
      return self->receive();
    }
    self->noteRead();
    if (size <= DNSHandler::maximumDatagramSize) {
      self->handleResponse(DNSMessageBuffer(std::span<const std::uint8_t>(self->receiveBuffer_.data(), size)), true);
    }
    if (!self->closed_) self->receive();
  }));
}

void UDPDNSClientHandler::pooledResponse(std::span<const std::uint8_t> bytes) {
  if (closed_) return;
  noteRead();
  if (bytes.size() <= DNSHandler::maximumDatagramSize) handleResponse(DNSMessageBuffer(bytes), true);
}

void UDPDNSClientHandler::closeChannel() {
  if (pooled_) {
    pooled_->release(sessionContext()->dnsRequest().header.id);
    pooled_.reset();
    return;
  }
  asio::error_code ignored;
  socket_.close(ignored);
}

// --- TCP -----------------------------------------------------------------------------------

TCPDNSClientHandler::TCPDNSClientHandler(std::shared_ptr<DNSHandler> handler,
                                         std::shared_ptr<DNSSessionContext> sessionContext,
                                         std::shared_ptr<DNSEndpoint> channelEndpoint, platform::EventLoopGroup& group,
                                         std::unique_ptr<DNSResourceLimits::Slot> slot)
    : DNSClientHandler(std::move(handler), std::move(sessionContext), std::move(channelEndpoint), group,
                       std::move(slot)),
      socket_(strand_),
      connectTimer_(strand_),
      connectTimeout_(strand_) {}

void TCPDNSClientHandler::connect() {
  auto self = std::static_pointer_cast<TCPDNSClientHandler>(shared_from_this());
  asio::error_code error;
  asio::ip::tcp::endpoint remote;
  try {
    remote = asio::ip::tcp::endpoint(addressOf(*channelEndpoint()), channelEndpoint()->port());
  } catch (const std::exception& e) {
    close();
    return failAttempt("Failed to connect to upstream endpoint: ", e.what());
  }
  socket_.open(remote.protocol(), error);
  if (!error) socket_.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) socket_.set_option(asio::ip::tcp::no_delay(true), error);
  if (error) {
    close();
    return failAttempt("Failed to connect to upstream endpoint: ", error.message());
  }
  connecting_ = true;
  connectTimer_.expires_after(timeouts().connectTimer);
  connectTimer_.async_wait([self](const asio::error_code& timerError) {
    if (timerError || !self->connecting_ || self->closed_) return;
    dnsDebug([] { return std::string("Initial timeout waiting for upstream endpoint TCP connect"); });
    self->sessionContext()->addActiveEndpoint(self->channelEndpoint());
    if (!self->sessionContext()->finished()) self->handler()->tryNextEndpoint(self->sessionContext());
  });
  connectTimeout_.expires_after(timeouts().connectTimeout);
  connectTimeout_.async_wait([self](const asio::error_code& timerError) {
    if (timerError || !self->connecting_ || self->closed_) return;
    self->connectTimedOut_ = true;
    asio::error_code ignored;
    self->socket_.cancel(ignored);
  });
  socket_.async_connect(remote, asio::bind_executor(strand_, [self](asio::error_code connectError) {
    self->connecting_ = false;
    self->connectTimer_.cancel();
    self->connectTimeout_.cancel();
    if (self->closed_) return;
    if (self->connectTimedOut_) connectError = asio::error::timed_out;
    if (connectError) {
      self->close();
      return self->failAttempt("Failed to connect to upstream endpoint: ", connectError.message());
    }
    self->channelActive();
    self->sendRequest();
    self->receive();
  }));
}

void TCPDNSClientHandler::sendRequest() {
  DNSMessageBuffer framed;
  try {
    TCPDNSLengthEncoder().encode(DNSMessageBuffer(sessionContext()->requestBuffer()), framed);
  } catch (const std::exception& e) {
    return failAttempt("Failed to send data to upstream endpoint: ", e.what());
  }
  auto bytes = std::make_shared<Data>(framed.allBytes());
  asio::async_write(socket_, asio::buffer(*bytes), asio::bind_executor(strand_, [self = std::static_pointer_cast<TCPDNSClientHandler>(shared_from_this()), bytes](const asio::error_code& error, std::size_t) {
    if (error == asio::error::operation_aborted && self->closed_) return;
    if (error) return self->failAttempt("Failed to send data to upstream endpoint: ", error.message());
    self->noteWrite();
  }));
}

void TCPDNSClientHandler::receive() {
  socket_.async_read_some(asio::buffer(receiveBuffer_), asio::bind_executor(strand_, [self = std::static_pointer_cast<TCPDNSClientHandler>(shared_from_this())](const asio::error_code& error, std::size_t size) {
    if (self->closed_) return;
    if (error == asio::error::eof) return self->close();
    if (error) {
      // The stream is unusable; the idle limit closes the channel and fails the endpoint.
      if (error != asio::error::operation_aborted) {
        dnsDebug([&] { return "Unknown TCP DNS Client channel error: " + error.message(); });
      }
      return;
    }
    self->noteRead();
    self->stream_.writeBytes(std::span<const std::uint8_t>(self->receiveBuffer_.data(), size));
    for (auto& message : self->decoder_.decode(self->stream_)) {
      if (message.readableBytes() > DNSHandler::maximumTCPMessageSize) continue;
      self->handleResponse(std::move(message));
      if (self->closed_) return;
    }
    self->stream_.discardReadBytes();
    if (self->stream_.readableBytes() > TCPDNSLengthDecoder::accumulationLimit) {
      dnsDebug([] { return std::string("Unknown TCP DNS Client channel error: frame exceeds the accumulation limit"); });
      return;
    }
    self->receive();
  }));
}

void TCPDNSClientHandler::closeChannel() {
  connectTimer_.cancel();
  connectTimeout_.cancel();
  asio::error_code ignored;
  socket_.close(ignored);
}

}  // namespace tamberlyn::helper::dns

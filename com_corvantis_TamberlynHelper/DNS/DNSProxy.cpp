#include "com_corvantis_TamberlynHelper/DNS/DNSProxy.hpp"

#include "CorvantisCore/Core/Platform.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSLogger.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSServerContext.hpp"
#include "com_corvantis_TamberlynHelper/DNS/TCPDNSHandler.hpp"
#include "com_corvantis_TamberlynHelper/DNS/UDPDNSHandler.hpp"

namespace tamberlyn::helper::dns {

namespace {

void info(const std::string& line) { dnsLog(corvantis::LogLevel::info, line); }

std::string describeEndpoints(const DNSEndpoints::EndpointList& list) {
  std::string out;
  for (const auto& endpoint : list) {
    if (!out.empty()) out += ", ";
    out += endpoint->ipAddress().description() + ":" + std::to_string(endpoint->port());
  }
  return out;
}

std::shared_ptr<DNSServerContext> serverContext(const DNSEndpoints& endpoints, DNSEndpoint::DNSNetworkProtocol protocol,
                                                const std::shared_ptr<DNSResourceLimits>& limits) {
  auto copy = endpoints.copy();
  copy->setNetworkProtocol(protocol);
  return std::make_shared<DNSServerContext>(DNSServerContext{copy, limits});
}

// A host without IPv6 has no ::1 to listen on; that address is left out rather than failing
// the engine (and its restarts) for good.
bool addressCannotExistHere(const asio::error_code& error) {
  return error == asio::error::address_family_not_supported || error == std::errc::address_not_available;
}

}  // namespace

DNSProxy::DNSProxy(std::optional<std::vector<corvantis::IPAddress>> listenIPs, std::optional<std::uint16_t> listenPort)
    : endpoints_(std::make_shared<DNSEndpoints>(DNSEndpoints::EndpointList{}, DNSEndpoints::SplitEndpoints{})) {
  if (listenIPs) {
    listenIPs_ = std::move(*listenIPs);
  } else {
    listenIPs_ = {*corvantis::IPAddress::fromString("127.0.0.1"), *corvantis::IPAddress::fromString("::1")};
  }
  if (listenPort) {
    listenPort_ = *listenPort;
  } else {
    auto port = corvantis::Platform::freePortNumber(corvantis::SocketTransport::tcp);
    listenPort_ = port && *port > 0 && *port <= 0xFFFF ? static_cast<std::uint16_t>(*port) : 0;
  }
}

DNSProxy::~DNSProxy() {
  stop();
}

bool DNSProxy::start() {
  info("DNS Engine Running");
  {
    std::lock_guard lock(mutex_);
    bootstrapFutures_.clear();
    boundAddresses_.clear();
    openListeners_ = 0;
    phase_ = Phase::binding;
  }
  group_ = std::make_unique<platform::EventLoopGroup>(threadCount_, "dnsEngineLoop");
  auto limits = std::make_shared<DNSResourceLimits>(caps_ ? *caps_ : DNSResourceLimits::capsForDescriptorLimit());
  auto udpContext = serverContext(*endpoints_, DNSEndpoint::DNSNetworkProtocol::udp, limits);
  auto tcpContext = serverContext(*endpoints_, DNSEndpoint::DNSNetworkProtocol::tcp, limits);
  auto onClosed = [this] { listenerClosed(); };

  struct UDPSocket {
    asio::io_context* loop;
    asio::ip::udp::socket socket;
    std::shared_ptr<DNSLoadSteering> steering;
  };
  std::vector<UDPSocket> udpSockets;
  std::vector<std::pair<asio::io_context*, asio::ip::tcp::acceptor>> acceptors;
  std::vector<corvantis::IPAddress> bound;
  std::optional<std::string> failure;
  for (const auto& ip : listenIPs_) {
    asio::error_code error;
    const auto address = asio::ip::make_address(ip.description(), error);
    if (error) {
      failure = error.message();
      break;
    }
    // One socket per loop on the same address and port: the kernel spreads the requesters over
    // them, so that every loop serves requests.
    std::vector<std::pair<asio::io_context*, asio::ip::udp::socket>> perLoop;
    for (std::size_t i = 0; !error && i < group_->threadCount(); ++i) {
      asio::io_context& loop = group_->loop(i);
      asio::ip::udp::socket udp(loop);
      udp.open(address.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), error);
      if (!error && address.is_v6()) udp.set_option(asio::ip::v6_only(true), error);
      if (!error) udp.set_option(asio::socket_base::reuse_address(true), error);
      if (!error) udp.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), error);
      if (!error) udp.bind({address, listenPort_}, error);
      if (!error) perLoop.emplace_back(&loop, std::move(udp));
    }
    if (error && address.is_v6() && address.is_loopback() && addressCannotExistHere(error)) {
      info("No IPv6 loopback on this host, not listening on [" + ip.description() + "]");
      continue;
    }
    if (error) {
      failure = error.message();
      break;
    }
    std::shared_ptr<DNSLoadSteering> steering;
    if (perLoop.size() > 1) {
      steering = std::make_shared<DNSLoadSteering>(steeringThresholds_);
      if (!steering->start(perLoop.front().second.native_handle())) steering.reset();
    }
    for (auto& [loop, socket] : perLoop) udpSockets.push_back({loop, std::move(socket), steering});
    bound.push_back(ip);
  }
  for (std::size_t i = 0; !failure && i < bound.size(); ++i) {
    asio::error_code error;
    const auto address = asio::ip::make_address(bound[i].description());
    asio::io_context& loop = group_->next();
    asio::ip::tcp::acceptor acceptor(loop);
    acceptor.open(address.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), error);
    if (!error && address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind({address, listenPort_}, error);
    if (!error) acceptor.listen(128, error);
    if (error) failure = error.message();
    else acceptors.emplace_back(&loop, std::move(acceptor));
  }
  if (!failure && bound.empty()) failure = "no listen address is available";
  const bool refused = !failure && beforeServing_ && !beforeServing_();

  if (failure || refused) {
    if (failure) info("Failed to start DNS server: " + *failure);
    udpSockets.clear();
    acceptors.clear();
    group_->shutdownGracefully();
    group_.reset();
    std::lock_guard lock(mutex_);
    phase_ = Phase::failed;
    changed_.notify_all();
    return false;
  }

  bool stopEarly;
  {
    std::lock_guard lock(mutex_);
    for (auto& entry : udpSockets) {
      auto handler = std::make_shared<UDPDNSHandler>(udpContext, *group_, *entry.loop, std::move(entry.socket), onClosed,
                                                     entry.steering);
      handler->startReading();
      bootstrapFutures_.push_back(handler);
    }
    for (auto& [loop, acceptor] : acceptors) {
      auto listener = std::make_shared<TCPDNSListener>(tcpContext, *group_, *loop, std::move(acceptor), onClosed);
      listener->startAccepting();
      bootstrapFutures_.push_back(listener);
    }
    openListeners_ = bootstrapFutures_.size();
    boundAddresses_ = bound;
    phase_ = Phase::listening;
    stopEarly = stopRequested_;
    changed_.notify_all();
  }

  std::string listening;
  for (const auto& ip : bound) {
    if (!listening.empty()) listening += ", ";
    listening += "[" + ip.description() + "]:" + std::to_string(listenPort_);
  }
  info("Listening on " + listening);
  info("Primary upstream endpoint/s: " + describeEndpoints(endpoints_->endpoints()));
  for (const auto& [labels, list] : endpoints_->splitEndpoints()) {
    std::string domain;
    for (const auto& label : labels) domain += (domain.empty() ? "" : ".") + label;
    info("Upstream endpoint/s for " + domain + ": " + describeEndpoints(list));
  }

  if (stopEarly) stop();
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return openListeners_ == 0 && stopsInFlight_ == 0; });
    bootstrapFutures_.clear();
    phase_ = Phase::ended;
    changed_.notify_all();
  }
  info("DNS Engine Shutdown");
  group_->shutdownGracefully();
  group_.reset();
  return true;
}

void DNSProxy::stop() {
  std::vector<std::shared_ptr<DNSListenerChannel>> listeners;
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
    listeners = bootstrapFutures_;
    ++stopsInFlight_;
  }
  for (const auto& listener : listeners) listener->close();
  // Drop our references before the run loop may tear down the event loops they live on.
  listeners.clear();
  std::lock_guard lock(mutex_);
  --stopsInFlight_;
  changed_.notify_all();
}

void DNSProxy::listenerClosed() {
  std::lock_guard lock(mutex_);
  if (openListeners_ > 0) --openListeners_;
  changed_.notify_all();
}

bool DNSProxy::waitUntilListening(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return phase_ != Phase::idle && phase_ != Phase::binding; });
  return phase_ == Phase::listening;
}

std::vector<corvantis::IPAddress> DNSProxy::boundAddresses() const {
  std::lock_guard lock(mutex_);
  return boundAddresses_;
}

}  // namespace tamberlyn::helper::dns

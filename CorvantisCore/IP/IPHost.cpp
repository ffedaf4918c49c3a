#include "CorvantisCore/IP/IPHost.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "CorvantisCore/IP/Punycode.hpp"
#include "CorvantisCore/IP/TextParsing.hpp"
#include "CorvantisCore/IP/UnicodeText.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

namespace corvantis {

namespace {

struct OptionsHash {
  std::size_t operator()(const IPHost::ResolutionOptions& o) const {
    std::size_t family = o.family ? static_cast<std::size_t>(IPAddress::rawValue(*o.family)) : 0;
    return (family << 2) | (o.family ? 2u : 0u) | (o.configuredFamiliesOnly ? 1u : 0u);
  }
};

const std::shared_ptr<platform::DispatchQueue>& resolveQueue() {
  static const std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create(
      "com.corvantis.core.iphost.resolve", platform::DispatchQueue::Attributes::concurrent,
      platform::QoS::userInitiated);
  return queue;
}

// One pending asynchronous lookup. It is finished exactly once: by the lookup's answer or by
// a cancellation, whichever comes first; the waiter is woken outside the lock.
class AsyncLookupOperation : public std::enable_shared_from_this<AsyncLookupOperation> {
 public:
  AsyncLookupOperation(std::string name, IPHost::ResolutionOptions options)
      : name_(std::move(name)), options_(options) {}

  void start() {
    auto self = shared_from_this();
    resolveQueue()->async([self] { self->performLookup(); });
  }

  void cancel() { finish(IPHost::ResolutionError::cancelled()); }

  std::vector<IPAddress> wait() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return isFinished_; });
    if (auto* error = std::get_if<IPHost::ResolutionError>(&result_)) throw *error;
    return std::get<std::vector<IPAddress>>(result_);
  }

 private:
  void performLookup() {
    try {
      finish(IPHost::lookupAddresses(name_, options_));
    } catch (const IPHost::ResolutionError& error) {
      finish(error);
    }
  }

  void finish(std::variant<std::monostate, std::vector<IPAddress>, IPHost::ResolutionError> result) {
    {
      std::lock_guard lock(mutex_);
      if (isFinished_) return;
      isFinished_ = true;
      result_ = std::move(result);
    }
    finished_.notify_all();
  }

  const std::string name_;
  const IPHost::ResolutionOptions options_;
  std::mutex mutex_;
  std::condition_variable finished_;
  bool isFinished_ = false;
  std::variant<std::monostate, std::vector<IPAddress>, IPHost::ResolutionError> result_;
};

}  // namespace

struct IPHost::Cache {
  std::mutex cacheLock;
  std::unordered_map<ResolutionOptions, std::vector<IPAddress>, OptionsHash> cachedAddresses;
};

IPHost::IPHost(std::string safeDomain, std::optional<IPAddress> literal)
    : safeDomain_(std::move(safeDomain)), literalAddress_(std::move(literal)), cache_(std::make_shared<Cache>()) {}

std::optional<IPHost> IPHost::make(std::string_view text) {
  // Host texts end up in resolver configuration: no line breaks, tabs or other controls.
  auto scalars = unicode::decodeUTF8(text);
  if (!scalars || std::any_of(scalars->begin(), scalars->end(), unicode::isControlOrWhitespace))
    return std::nullopt;
  if (auto literal = IPAddress::fromString(text)) return IPHost(literal->description(), *literal);
  auto lower = unicode::lowercased(text);
  if (!lower) return std::nullopt;
  auto encoded = Punycode().encodeDomain(*lower);
  if (!encoded || encoded->empty() || encoded->front() == '-' || encoded->back() == '-' ||
      encoded->find(' ') != std::string::npos)
    return std::nullopt;
  return IPHost(std::move(*encoded), std::nullopt);
}

std::string IPHost::friendlyDomain() const {
  return Punycode().decodeDomain(safeDomain_).value_or(safeDomain_);
}

std::vector<IPAddress> IPHost::lookupAddresses(const std::string& name, const ResolutionOptions& options) {
  addrinfo hints{};
  if (options.family == IPAddress::Family::IPv6) hints.ai_family = AF_INET6;
  else if (options.family == IPAddress::Family::IPv4) hints.ai_family = AF_INET;
  else hints.ai_family = AF_UNSPEC;
  if (options.configuredFamiliesOnly) hints.ai_flags = AI_ADDRCONFIG;

  addrinfo* records = nullptr;
  int status = getaddrinfo(name.c_str(), nullptr, &hints, &records);
  if (status != 0) {
    const char* text = gai_strerror(status);
    std::string message = text && *text ? text : "getaddrinfo failed (" + std::to_string(status) + ")";
    throw ResolutionError::failed(status, message);
  }
  std::vector<IPAddress> result;
  for (addrinfo* record = records; record; record = record->ai_next) {
    if (!record->ai_addr) continue;
    std::optional<IPAddress> address;
    if (record->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(record->ai_addr);
      address = IPAddress::fromBytes(std::span<const std::uint8_t>(in6->sin6_addr.s6_addr, 16), IPAddress::Family::IPv6);
    } else if (record->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(record->ai_addr);
      address = IPAddress::fromBytes(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&in->sin_addr), 4), IPAddress::Family::IPv4);
    }
    if (address && std::find(result.begin(), result.end(), *address) == result.end()) result.push_back(*address);
  }
  freeaddrinfo(records);
  if (result.empty()) throw ResolutionError::noResults();
  return result;
}

std::optional<std::vector<IPAddress>> IPHost::literalResult(const ResolutionOptions& options) const {
  if (!literalAddress_) return std::nullopt;
  if (options.family && literalAddress_->family() != *options.family) throw ResolutionError::noResults();
  return std::vector<IPAddress>{*literalAddress_};
}

std::optional<std::vector<IPAddress>> IPHost::cached(const ResolutionOptions& options) const {
  std::lock_guard lock(cache_->cacheLock);
  auto found = cache_->cachedAddresses.find(options);
  if (found == cache_->cachedAddresses.end()) return std::nullopt;
  return found->second;
}

void IPHost::store(const ResolutionOptions& options, const std::vector<IPAddress>& addresses) const {
  std::lock_guard lock(cache_->cacheLock);
  cache_->cachedAddresses[options] = addresses;
}

std::vector<IPAddress> IPHost::resolve(const ResolutionOptions& options) const {
  if (auto literal = literalResult(options)) return *literal;
  if (auto hit = cached(options)) return *hit;
  auto addresses = lookupAddresses(safeDomain_, options);
  store(options, addresses);
  return addresses;
}

std::vector<IPAddress> IPHost::resolve() const { return resolve(ResolutionOptions{}); }

std::vector<IPAddress> IPHost::resolve(const ResolutionOptions& options, const platform::CancellationToken& token) const {
  if (token.isCancelled()) throw CancellationError();
  if (auto literal = literalResult(options)) return *literal;
  if (auto hit = cached(options)) return *hit;
  auto operation = std::make_shared<AsyncLookupOperation>(safeDomain_, options);
  if (token.isCancelled()) throw CancellationError();
  std::weak_ptr<AsyncLookupOperation> weak = operation;
  auto callbackId = token.onCancel([weak] {
    if (auto op = weak.lock()) op->cancel();
  });
  operation->start();
  std::vector<IPAddress> addresses;
  try {
    addresses = operation->wait();
  } catch (...) {
    token.removeOnCancel(callbackId);
    throw;
  }
  token.removeOnCancel(callbackId);
  store(options, addresses);
  return addresses;
}

std::optional<std::vector<IPAddress>> IPHost::ipAddresses() const {
  try {
    return resolve(ResolutionOptions{});
  } catch (const ResolutionError&) {
    return std::nullopt;
  }
}

std::optional<IPAddress> IPHost::randomIPAddress() const {
  auto all = ipAddresses();
  if (!all) return std::nullopt;
  return (*all)[arc4random_uniform(static_cast<std::uint32_t>(all->size()))];
}

std::optional<IPAddress> IPHost::ipAddress() const {
  auto all = ipAddresses();
  if (!all) return std::nullopt;
  return all->front();
}

namespace {
std::optional<std::vector<IPAddress>> ofFamily(const std::optional<std::vector<IPAddress>>& all, IPAddress::Family family) {
  if (!all) return std::nullopt;
  std::vector<IPAddress> kept;
  std::copy_if(all->begin(), all->end(), std::back_inserter(kept), [&](const IPAddress& a) { return a.family() == family; });
  if (kept.empty()) return std::nullopt;
  return kept;
}
}  // namespace

std::optional<std::vector<IPAddress>> IPHost::ipv4Addresses() const { return ofFamily(ipAddresses(), IPAddress::Family::IPv4); }
std::optional<std::vector<IPAddress>> IPHost::ipv6Addresses() const { return ofFamily(ipAddresses(), IPAddress::Family::IPv6); }

std::optional<IPAddress> IPHost::ipv4Address() const {
  auto all = ipv4Addresses();
  if (!all) return std::nullopt;
  return all->front();
}

std::optional<IPAddress> IPHost::ipv6Address() const {
  auto all = ipv6Addresses();
  if (!all) return std::nullopt;
  return all->front();
}

std::optional<IPHost::HostWithPort> IPHost::parse(std::string_view nameWithPort) {
  auto split = IPAddress::parse(nameWithPort);
  if (split.ipAddress) {
    if (auto host = make(split.ipAddress->addressWithScope())) return HostWithPort{*host, split.port};
  }
  std::string_view hostText = nameWithPort;
  std::optional<int> port;
  if (auto colon = nameWithPort.find(':'); colon != std::string_view::npos) {
    hostText = nameWithPort.substr(0, colon);
    std::string_view portText = nameWithPort.substr(colon + 1);
    if (!portText.empty()) {
      auto value = iptext::parseInteger(portText);
      if (value && *value >= 0 && *value <= 65535) port = static_cast<int>(*value);
    }
  }
  auto host = make(hostText);
  if (!host) return std::nullopt;
  return HostWithPort{*host, port};
}

}  // namespace corvantis

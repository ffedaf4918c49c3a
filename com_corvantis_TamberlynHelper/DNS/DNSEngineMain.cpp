#include "com_corvantis_TamberlynHelper/DNS/DNSEngineMain.hpp"

#include <algorithm>
#include <csignal>

#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCore/Core/PrintLogger.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSDebugLog.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSProxy.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/SignalSource.hpp"

namespace tamberlyn::helper::dns {

std::optional<std::uint16_t> parseListenPort(const char* text) {
  if (!text || !*text) return std::nullopt;
  std::string_view value(text);
  bool negative = false;
  if (value.front() == '+' || value.front() == '-') {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  if (value.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    // Past any port; also keeps the number far from overflow.
    if (number > 0xFFFF) return std::nullopt;
  }
  if (negative || number == 0) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

std::vector<corvantis::IPAddress> parseDNSServers(const std::string& text) {
  std::vector<corvantis::IPAddress> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t space = text.find(' ', start);
    if (space == std::string::npos) space = text.size();
    if (space > start) {
      if (auto address = corvantis::IPAddress::fromString(std::string_view(text).substr(start, space - start))) {
        out.push_back(*address);
      }
    }
    start = space + 1;
  }
  return out;
}

std::optional<std::vector<corvantis::IPAddress>> parseListenIPs(const char* text) {
  if (!text) return std::nullopt;
  auto addresses = parseDNSServers(text);
  if (addresses.empty()) return std::nullopt;
  return addresses;
}

std::optional<std::pair<std::vector<std::string>, std::vector<corvantis::IPAddress>>>
parseDomainServers(const std::string& text) {
  const auto start = text.find_first_not_of(' ');
  if (start == std::string::npos) return std::nullopt;
  const auto end = std::min(text.find(' ', start), text.size());
  std::string domain = text.substr(start, end - start);
  if (!domain.empty() && domain.back() == '.') domain.pop_back();
  std::vector<std::string> labels;
  for (std::size_t from = 0; from <= domain.size();) {
    const auto dot = std::min(domain.find('.', from), domain.size());
    std::string label = domain.substr(from, dot - from);
    if (label.empty() || label.size() > 63) return std::nullopt;
    for (char& c : label) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return std::nullopt;
    }
    labels.push_back(std::move(label));
    from = dot + 1;
  }
  auto servers = parseDNSServers(text.substr(end));
  if (servers.empty()) return std::nullopt;
  return std::pair(std::move(labels), std::move(servers));
}

DNSEndpoints::SplitEndpoints domainEndpointsFromEnvironment(
    const std::function<const char*(const std::string&)>& variable) {
  DNSEndpoints::SplitEndpoints table;
  for (std::size_t index = 0; index < maximumDomainEntries; ++index) {
    const char* text = variable("DNSDOMAIN" + std::to_string(index));
    if (!text) break;
    auto entry = parseDomainServers(text);
    if (!entry) continue;
    DNSEndpoints::EndpointList list;
    for (const auto& address : entry->second) {
      list.push_back(std::make_shared<DNSEndpoint>(address, 53, DNSEndpoint::DNSNetworkProtocol::udp));
    }
    table[std::move(entry->first)] = std::move(list);
  }
  return table;
}

int dnsEngineMain(const DNSEngineOptions& options) {
  const auto port = parseListenPort(std::getenv("LISTENPORT"));
  if (!port) return 1;
  const char* level = std::getenv("LOGLEVEL");
  const bool debug = level && std::string(level) == "debug";
  setDNSLogger(std::make_shared<corvantis::PrintLogger>(debug ? corvantis::LogLevel::debug : corvantis::LogLevel::info,
                                                        false));
  setDNSDebugLogging(debug);

  DNSProxy proxy(parseListenIPs(std::getenv("LISTENIPS")), *port);
  if (const char* servers = std::getenv("DNSSERVERS")) {
    for (const auto& address : parseDNSServers(servers)) {
      proxy.endpoints()->endpoints().push_back(
          std::make_shared<DNSEndpoint>(address, 53, DNSEndpoint::DNSNetworkProtocol::udp));
    }
  }
  if (proxy.endpoints()->endpoints().empty()) return 1;
  proxy.endpoints()->splitEndpoints() =
      domainEndpointsFromEnvironment([](const std::string& name) { return std::getenv(name.c_str()); });
  // Root is needed only to bind (port 53): it is given up once the listeners are bound and
  // before the first request is read.
  if (options.user && options.group) {
    proxy.setBeforeServing(
        [&options] { return corvantis::Platform::dropElevatedPermissions(*options.user, *options.group); });
  }

  // The signals are blocked and read from a descriptor, so they reach these sources and never
  // end the process their default way; every thread made after this inherits the mask.
  std::vector<std::shared_ptr<platform::SignalSource>> sources;
  try {
    for (int signalNumber : {SIGTERM, SIGINT}) {
      sources.push_back(platform::SignalSource::create(signalNumber, platform::DispatchQueue::global(),
                                                       [&proxy] { proxy.stop(); }));
    }
  } catch (const std::exception&) {
    return 1;
  }
  const bool ran = proxy.start();
  for (auto& source : sources) source->cancel();
  return ran ? 0 : 1;
}

}  // namespace tamberlyn::helper::dns

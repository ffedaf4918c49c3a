#include "com_corvantis_TamberlynHelper/DNS/DNSEngineMain.hpp"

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

int dnsEngineMain(const DNSEngineOptions& options) {
  if (options.user && options.group &&
      !corvantis::Platform::dropElevatedPermissions(*options.user, *options.group)) {
    return 1;
  }
  const auto port = parseListenPort(std::getenv("LISTENPORT"));
  if (!port) return 1;
  const char* level = std::getenv("LOGLEVEL");
  const bool debug = level && std::string(level) == "debug";
  setDNSLogger(std::make_shared<corvantis::PrintLogger>(debug ? corvantis::LogLevel::debug : corvantis::LogLevel::info,
                                                        false));
  setDNSDebugLogging(debug);

  DNSProxy proxy(std::nullopt, *port);
  if (const char* servers = std::getenv("DNSSERVERS")) {
    for (const auto& address : parseDNSServers(servers)) {
      proxy.endpoints()->endpoints().push_back(
          std::make_shared<DNSEndpoint>(address, 53, DNSEndpoint::DNSNetworkProtocol::udp));
    }
  }
  if (proxy.endpoints()->endpoints().empty()) return 1;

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

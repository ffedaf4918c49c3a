// A host given as text: a literal address or a DNS name, normalised into `safeDomain` (the
// lower-case ASCII form handed to the resolver). Resolution results are cached per option
// set for the host's whole life; copies of a host share one cache. Errors are never cached.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "CorvantisCore/IP/IPAddress.hpp"
#include "platform/dispatch/CancellationToken.hpp"

namespace corvantis {

// Thrown when a task is already cancelled before an asynchronous operation starts.
class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("cancelled") {}
};

class IPHost {
 public:
  struct ResolutionOptions {
    std::optional<IPAddress::Family> family;  // none: both families
    bool configuredFamiliesOnly = false;      // AI_ADDRCONFIG
    bool operator==(const ResolutionOptions&) const = default;
  };

  class ResolutionError : public std::exception {
   public:
    enum class Kind { failed, cancelled, noResults };
    static ResolutionError failed(std::int32_t code, std::string message) {
      return ResolutionError(Kind::failed, code, std::move(message));
    }
    static ResolutionError cancelled() { return ResolutionError(Kind::cancelled, 0, "resolution cancelled"); }
    static ResolutionError noResults() { return ResolutionError(Kind::noResults, 0, "no results"); }

    Kind kind() const { return kind_; }
    std::int32_t code() const { return code_; }
    const std::string& description() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    bool operator==(const ResolutionError& other) const {
      return kind_ == other.kind_ && (kind_ != Kind::failed || (code_ == other.code_ && message_ == other.message_));
    }

   private:
    ResolutionError(Kind kind, std::int32_t code, std::string message)
        : kind_(kind), code_(code), message_(std::move(message)) {}
    Kind kind_;
    std::int32_t code_;
    std::string message_;
  };

  // Nothing for text that is neither an address nor a usable name (empty, starting or ending
  // with "-", holding white space or control characters).
  static std::optional<IPHost> make(std::string_view text);

  const std::string& safeDomain() const { return safeDomain_; }
  // The readable (Unicode) form of safeDomain.
  std::string friendlyDomain() const;

  // Blocks the calling thread. Throws ResolutionError; never returns an empty list.
  std::vector<IPAddress> resolve(const ResolutionOptions& options) const;
  std::vector<IPAddress> resolve() const;  // no family, all families
  // Runs the lookup on the shared queue "com.corvantis.core.iphost.resolve" and waits for it.
  // Cancelling the token while it waits throws ResolutionError::cancelled at once (the answer,
  // when it comes, is dropped); a token cancelled beforehand throws CancellationError.
  std::vector<IPAddress> resolve(const ResolutionOptions& options,
                                 const platform::CancellationToken& token) const;

  // Convenience getters over the default resolution; nothing on any error.
  std::optional<std::vector<IPAddress>> ipAddresses() const;
  std::optional<IPAddress> randomIPAddress() const;
  std::optional<IPAddress> ipAddress() const;
  std::optional<IPAddress> ipv4Address() const;
  std::optional<IPAddress> ipv6Address() const;
  std::optional<std::vector<IPAddress>> ipv4Addresses() const;
  std::optional<std::vector<IPAddress>> ipv6Addresses() const;

  struct HostWithPort;
  // "vpn.example:1194", "[2001:db8::1]:443"; nothing when the host part is invalid.
  static std::optional<HostWithPort> parse(std::string_view nameWithPort);

  // The resolver call itself, uncached: getaddrinfo, de-duplicated in resolver order.
  static std::vector<IPAddress> lookupAddresses(const std::string& name, const ResolutionOptions& options);

  bool operator==(const IPHost& other) const { return safeDomain_ == other.safeDomain_; }

 private:
  struct Cache;
  IPHost(std::string safeDomain, std::optional<IPAddress> literal);
  std::optional<std::vector<IPAddress>> literalResult(const ResolutionOptions& options) const;
  std::optional<std::vector<IPAddress>> cached(const ResolutionOptions& options) const;
  void store(const ResolutionOptions& options, const std::vector<IPAddress>& addresses) const;

  std::string safeDomain_;
  std::optional<IPAddress> literalAddress_;
  std::shared_ptr<Cache> cache_;
};

struct IPHost::HostWithPort {
  IPHost host;
  std::optional<int> port;
};

}  // namespace corvantis

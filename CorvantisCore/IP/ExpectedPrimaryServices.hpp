// Which of the system's network services the system itself would make primary for IPv4 and
// for IPv6, and how it ranks them all, worked out from the dynamic store: the service order,
// primary ranks, override flags, the PPP override and the coupling of IPv4 and IPv6 roles.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvantisCore/IP/IPAddress.hpp"

namespace platform {
class DynamicStore;
}

namespace corvantis {

struct PrimaryServiceEntry {
  std::string serviceId;
  std::string interface;
  std::optional<IPAddress> ipv4Address;
  std::optional<IPAddress> ipv6Address;
  std::optional<IPAddress> ipv4Gateway;
  std::optional<IPAddress> ipv6Gateway;
  std::int64_t rank = 0;  // 0 override, "Scoped" or "Never"; 1 "First"; 2 "Default"; 3 "Last"
  std::int64_t position = 0;
  bool isCoupled = false;
};

struct ExpectedPrimaryServicesResult {
  std::optional<PrimaryServiceEntry> ipv4;
  std::optional<PrimaryServiceEntry> ipv6;
  std::vector<PrimaryServiceEntry> ipv4All;
  std::vector<PrimaryServiceEntry> ipv6All;
};

struct ExpectedPrimaryServices {
  struct ServiceState {
    std::string interfaceName;
    IPAddress address;
    IPAddress gateway;
    bool overridePrimary = false;
    bool expensive = false;
  };

  static ExpectedPrimaryServicesResult getExpectedPrimaryServices();

  static std::pair<std::optional<PrimaryServiceEntry>, std::vector<PrimaryServiceEntry>> primaryServiceCandidates(
      IPAddress::Family family, platform::DynamicStore& store);
  static std::optional<ServiceState> serviceState(IPAddress::Family family, const std::string& serviceId,
                                                  platform::DynamicStore& store);
  static bool isServiceCouplingEnabled();
  // The system's IP monitor settings ("DisableServiceCoupling").
  static std::filesystem::path monitorControlFile();
};

}  // namespace corvantis

// The system's network preferences: network services and network sets (locations), kept in a
// root-owned property-list file, $TAMBERLYN_SYSTEM_DIR/NetworkPreferences.plist, shaped as the
// system keeps them:
//
//   "NetworkServices" = { <service id> = { "Interface" = { "DeviceName", "Hardware", "Type",
//                                          "UserDefinedName" }, "UserDefinedName",
//                                          "__INACTIVE__" = 1 when disabled } }
//   "Sets"            = { <set id> = { "UserDefinedName", "Network" = {
//                            "Service" = { <service id> = { "__LINK__" = "/NetworkServices/<id>" } },
//                            "Global" = { "IPv4" = { "ServiceOrder" = [ <service id> ... ] } } } } }
//   "CurrentSet"      = "/Sets/<set id>"
//
// A handle reads the file when made and again when it takes the lock; changes stay in memory
// until commitChanges(). lock() takes an flock on the file's companion ".lock" file, which
// serialises the editors of all processes; applyChanges() tells the dynamic store's watchers
// ("Setup:/") that the configuration changed.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/PropertyList.hpp"

namespace platform {

struct NetworkService {
  std::string serviceId;
  std::optional<std::string> interfaceName;  // "Interface" / "DeviceName"
  bool enabled = true;
};

class NetworkPreferences {
 public:
  // Nothing when the file exists but cannot be read as a property-list dictionary. A missing
  // file is an empty configuration.
  static std::shared_ptr<NetworkPreferences> create(std::string name);
  ~NetworkPreferences();
  NetworkPreferences(const NetworkPreferences&) = delete;
  NetworkPreferences& operator=(const NetworkPreferences&) = delete;

  const std::string& name() const { return name_; }

  // Without wait, false at once when another handle holds the lock.
  bool lock(bool wait);
  bool unlock();
  // Writes the in-memory configuration atomically (taking the lock for the write when it is
  // not held). Committing an unchanged configuration is not an error.
  bool commitChanges();
  bool applyChanges();

  // Top-level entries ("NetworkServices", "Sets", "CurrentSet").
  std::optional<PropertyList> getValue(std::string_view key) const;
  bool setValue(std::string_view key, const PropertyList& value);
  bool removeValue(std::string_view key);

  // Services in identifier order.
  std::vector<NetworkService> copyAllServices() const;
  bool removeService(std::string_view serviceId);
  bool setServiceEnabled(std::string_view serviceId, bool enabled);

  std::vector<std::string> copyAllSetIds() const;
  std::optional<std::string> currentSetId() const;
  // The services a set links to, in its service order, then the linked ones not in the order.
  std::vector<std::string> setServiceIds(std::string_view setId) const;
  bool setRemoveService(std::string_view setId, std::string_view serviceId);

  // Stands in for the system noticing a new Ethernet interface: adds a service for it (and a
  // link in the current set, made when missing) and commits, under the lock. The new service's
  // identifier, or the existing one's when the interface already has a service; nothing when
  // the file cannot be written.
  static std::optional<std::string> addSystemEthernetService(const std::string& interfaceName);

  static std::filesystem::path preferencesFile();

 private:
  explicit NetworkPreferences(std::string name);
  bool reload();

  std::string name_;
  PropertyList::Dictionary root_;
  int lockFd_ = -1;
  bool changed_ = false;
};

}  // namespace platform

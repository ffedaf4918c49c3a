// Removes network services from the system's network preferences: the service the system makes
// for one of our Ethernet interfaces, and links of network sets to services that no longer
// exist (left by an earlier run that ended abruptly).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/sysconfig/NetworkPreferences.hpp"

namespace corvantis {

struct NetworkServiceCleanup {
  // How much of a set's service order a removed identifier takes: its first place, or all.
  enum class Occurrences { first, every };

  // The first service (in identifier order) whose interface has the given system name.
  static std::optional<platform::NetworkService> findService(const std::string& interfaceName);
  // Removes the interface's service, its links in every set, and (when serviceId is given) the
  // entry of that identifier; commits and applies even when nothing changed.
  static void removeService(const std::string& interfaceName, const std::optional<std::string>& serviceId,
                            Occurrences occurrences = Occurrences::first);
  // Changes the preferences in memory only: the service's link and its first place (or every
  // place) in each set's service order go.
  static void removeServiceLinks(const std::string& serviceId, platform::NetworkPreferences& preferences,
                                 Occurrences occurrences = Occurrences::first);
  // Run once by the helper at start; prints "Leftover invalid service link cleaned up: <id>".
  static void manuallyCleanupUnlinkedServicesInSets(Occurrences occurrences = Occurrences::first);
};

}  // namespace corvantis

#include "CorvantisCore/IP/NetworkServiceCleanup.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace corvantis {
namespace {

using platform::PropertyList;

const char* kPreferencesName = "TamberlynService";

PropertyList::Dictionary* child(PropertyList::Dictionary& parent, const char* key) {
  auto found = parent.find(key);
  if (found == parent.end() || !found->second.isDictionary()) return nullptr;
  return found->second.asDictionary();
}

PropertyList::Array* serviceOrder(PropertyList::Dictionary& network) {
  auto* global = child(network, "Global");
  auto* ipv4 = global ? child(*global, "IPv4") : nullptr;
  if (ipv4 == nullptr) return nullptr;
  auto found = ipv4->find("ServiceOrder");
  if (found == ipv4->end() || !found->second.isArray()) return nullptr;
  auto* order = found->second.asArray();
  for (const auto& id : *order)
    if (!id.isString()) return nullptr;
  return order;
}

}  // namespace

std::optional<platform::NetworkService> NetworkServiceCleanup::findService(const std::string& interfaceName) {
  auto preferences = platform::NetworkPreferences::create(kPreferencesName);
  if (!preferences) return std::nullopt;
  for (auto& service : preferences->copyAllServices())
    if (service.interfaceName == interfaceName) return service;
  return std::nullopt;
}

void NetworkServiceCleanup::removeServiceLinks(const std::string& serviceId, platform::NetworkPreferences& preferences,
                                               Occurrences occurrences) {
  auto value = preferences.getValue("Sets");
  if (!value || !value->isDictionary()) return;
  bool changed = false;
  for (auto& [setId, set] : *value->asDictionary()) {
    if (!set.isDictionary()) continue;
    auto* network = child(*set.asDictionary(), "Network");
    if (network == nullptr) continue;
    if (auto* services = child(*network, "Service")) changed = services->erase(serviceId) > 0 || changed;
    if (auto* order = serviceOrder(*network)) {
      const PropertyList id(serviceId);
      auto first = std::find(order->begin(), order->end(), id);
      if (first != order->end()) {
        if (occurrences == Occurrences::every) order->erase(std::remove(first, order->end(), id), order->end());
        else order->erase(first);
        changed = true;
      }
    }
  }
  if (changed) preferences.setValue("Sets", *value);
}

void NetworkServiceCleanup::removeService(const std::string& interfaceName, const std::optional<std::string>& serviceId,
                                          Occurrences occurrences) {
  auto preferences = platform::NetworkPreferences::create(kPreferencesName);
  if (!preferences || !preferences->lock(true)) return;
  // Found through a handle of its own, as committed.
  if (auto service = findService(interfaceName)) {
    for (const auto& setId : preferences->copyAllSetIds()) preferences->setRemoveService(setId, service->serviceId);
    preferences->removeService(service->serviceId);
  }
  if (auto services = preferences->getValue("NetworkServices"); services && services->isDictionary()) {
    for (const auto& [id, service] : *services->asDictionary()) {
      const PropertyList* interface = service.find("Interface");
      const PropertyList* device = interface ? interface->find("DeviceName") : nullptr;
      if (device == nullptr || !device->isString() || *device->asString() != interfaceName) continue;
      removeServiceLinks(id, *preferences, occurrences);
      if (serviceId) {
        auto current = preferences->getValue("NetworkServices");
        if (current && current->isDictionary()) {
          current->asDictionary()->erase(*serviceId);
          preferences->setValue("NetworkServices", *current);
        }
      }
    }
  }
  preferences->commitChanges();
  preferences->applyChanges();
  preferences->unlock();
}

void NetworkServiceCleanup::manuallyCleanupUnlinkedServicesInSets(Occurrences occurrences) {
  auto preferences = platform::NetworkPreferences::create(kPreferencesName);
  if (!preferences || !preferences->lock(true)) return;
  auto services = preferences->getValue("NetworkServices");
  auto sets = preferences->getValue("Sets");
  if (!services || !services->isDictionary() || !sets || !sets->isDictionary()) {
    preferences->unlock();
    return;
  }
  std::vector<std::string> unlinked;
  auto note = [&](const std::string& id) {
    if (!services->asDictionary()->contains(id) && std::find(unlinked.begin(), unlinked.end(), id) == unlinked.end())
      unlinked.push_back(id);
  };
  for (auto& [setId, set] : *sets->asDictionary()) {
    if (!set.isDictionary()) continue;
    auto* network = child(*set.asDictionary(), "Network");
    if (network == nullptr) continue;
    if (auto* linked = child(*network, "Service"))
      for (const auto& [id, link] : *linked) note(id);
    if (auto* order = serviceOrder(*network))
      for (const auto& id : *order) note(*id.asString());
  }
  for (const auto& id : unlinked) {
    removeServiceLinks(id, *preferences, occurrences);
    std::printf("Leftover invalid service link cleaned up: %s\n", id.c_str());
  }
  std::fflush(stdout);
  if (!unlinked.empty()) {
    preferences->commitChanges();
    preferences->applyChanges();
  }
  preferences->unlock();
}

}  // namespace corvantis

// The system's dynamic store: a shared dictionary of property-list values under keys such as
// "State:/Network/Service/<id>/DNS", with change notifications across processes.
//
// Keys our programs write live as one file per key in $TAMBERLYN_RUN_DIR/store/ (written
// atomically; the folder is the helper's, readable by anyone). Keys about the system itself
// are computed on demand from rtnetlink and the resolver configuration (SystemNetworkState):
//
//   State:/Network/Global/IPv4, .../IPv6   "PrimaryService", "PrimaryInterface", "Router"
//   State:/Network/Global/DNS              "ServerAddresses", "SearchDomains"
//   Setup:/Network/Global/IPv4             "ServiceOrder" (the system's services by route metric)
//   State:/Network/Service/<if>/IPv4, IPv6 the system service of interface <if>: "Addresses",
//                                          "Router", "InterfaceName", ...
//   State:/Network/Interface/<if>/IPv4, IPv6, Link
//
// A written key hides a computed key of the same name. A written service whose State IPv4 (or
// IPv6) value holds "OverridePrimary" = 1 becomes the primary service of that family, and while
// it is primary its State DNS value is the global DNS, as the system's own monitor does.
//
// Patterns are regular expressions (ECMAScript syntax) that must match the whole key.
//
//   auto store = platform::DynamicStore::create("Tamberlyn");
//   auto dns = store->copyValue("State:/Network/Global/DNS");
//   store->setMultiple({{"Setup:/Network/Service/x/DNS", dict}}, {"Setup:/Network/Service/y"}, {});
//
// A session is not shared between threads without care: its calls are safe to make from any
// thread, but the notification callback runs on the dispatch queue given to setDispatchQueue.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/PropertyList.hpp"

namespace platform {

class DispatchQueue;

class DynamicStore : public std::enable_shared_from_this<DynamicStore> {
 public:
  // Called with the keys that changed since the last call (each once, in no set order).
  using Callback = std::function<void(DynamicStore& store, const std::vector<std::string>& changedKeys)>;

  // Nothing when the store folder can neither be found nor made.
  static std::shared_ptr<DynamicStore> create(std::string name, Callback callback = nullptr);
  ~DynamicStore();
  DynamicStore(const DynamicStore&) = delete;
  DynamicStore& operator=(const DynamicStore&) = delete;

  const std::string& name() const { return name_; }

  std::optional<PropertyList> copyValue(std::string_view key) const;
  // The values of the keys given and of every key matching one of the patterns.
  PropertyList::Dictionary copyMultiple(const std::vector<std::string>& keys,
                                        const std::vector<std::string>& patterns) const;
  // Keys matching the pattern, sorted.
  std::vector<std::string> copyKeyList(std::string_view pattern) const;

  // A written value hides a computed one of the same key until it is removed again.
  bool setValue(std::string_view key, const PropertyList& value);
  // False when the key already has a value.
  bool addValue(std::string_view key, const PropertyList& value);
  // Like addValue, but the value goes away when this session ends (or its process dies).
  bool addTemporaryValue(std::string_view key, const PropertyList& value);
  // False when the key had no written value (computed keys cannot be removed).
  bool removeValue(std::string_view key);
  // Sets, removes and notifies as one change: readers of copyMultiple see all of it or none of
  // it, and watchers hear it in one callback. A key in both lists is removed and then set.
  bool setMultiple(const PropertyList::Dictionary& keysToSet, const std::vector<std::string>& keysToRemove,
                   const std::vector<std::string>& keysToNotify);
  // Tells the watchers of the key that it changed, without changing it.
  bool notifyValue(std::string_view key);

  // What this session watches; replaces the earlier choice. Invalid patterns give false.
  bool setNotificationKeys(const std::vector<std::string>& keys, const std::vector<std::string>& patterns);
  // Starts (or, with nullptr, stops) the delivery of notifications on the queue.
  bool setDispatchQueue(std::shared_ptr<DispatchQueue> queue);

  // $TAMBERLYN_RUN_DIR/store
  static std::filesystem::path storeDirectory();

  // Tests replace the computed system keys with their own (nullptr restores the real ones).
  using SystemKeysSource = std::function<PropertyList::Dictionary()>;
  static void setSystemKeysSource(SystemKeysSource source);

  struct Watcher;  // internal

 private:
  DynamicStore(std::string name, Callback callback);

  bool addWritten(std::string_view key, const PropertyList& value, bool temporary);

  std::string name_;
  Callback callback_;
  std::string sessionToken_;
  mutable std::mutex mutex_;
  std::vector<std::string> temporaryKeys_;
  std::shared_ptr<Watcher> watcher_;
};

}  // namespace platform

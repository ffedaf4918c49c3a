#include "platform/sysconfig/NetworkPreferences.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "platform/foundation/AtomicFile.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/sysconfig/DynamicStore.hpp"

namespace platform {
namespace {

const PropertyList::Dictionary* dictionaryAt(const PropertyList::Dictionary& root, std::initializer_list<std::string_view> path) {
  const PropertyList::Dictionary* current = &root;
  for (auto key : path) {
    auto found = current->find(key);
    if (found == current->end() || !found->second.isDictionary()) return nullptr;
    current = found->second.asDictionary();
  }
  return current;
}

std::string newIdentifier() {
  static const char* hex = "0123456789ABCDEF";
  std::random_device device;
  std::string id;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) id += '-';
    id += hex[device() & 15];
  }
  return id;
}

}  // namespace

std::filesystem::path NetworkPreferences::preferencesFile() {
  return Paths::systemDirectory() / "NetworkPreferences.plist";
}

NetworkPreferences::NetworkPreferences(std::string name) : name_(std::move(name)) {}

NetworkPreferences::~NetworkPreferences() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

std::shared_ptr<NetworkPreferences> NetworkPreferences::create(std::string name) {
  std::shared_ptr<NetworkPreferences> preferences(new NetworkPreferences(std::move(name)));
  if (!preferences->reload()) return nullptr;
  return preferences;
}

bool NetworkPreferences::reload() {
  auto file = preferencesFile();
  std::error_code error;
  if (!std::filesystem::exists(file, error)) {
    root_.clear();
    changed_ = false;
    return true;
  }
  try {
    auto document = PropertyListSerialization::readFile(file);
    if (!document.isDictionary()) return false;
    root_ = *document.asDictionary();
  } catch (const PropertyListError&) {
    return false;
  }
  changed_ = false;
  return true;
}

bool NetworkPreferences::lock(bool wait) {
  if (lockFd_ >= 0) return false;
  auto file = preferencesFile();
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  std::string path = file.string() + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  int result;
  while ((result = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
  }
  if (result != 0) {
    ::close(fd);
    return false;
  }
  lockFd_ = fd;
  // Edit what the last holder committed, unless this handle already has edits of its own.
  if (!changed_ && !reload()) {
    unlock();
    return false;
  }
  return true;
}

bool NetworkPreferences::unlock() {
  if (lockFd_ < 0) return false;
  ::close(lockFd_);
  lockFd_ = -1;
  return true;
}

bool NetworkPreferences::commitChanges() {
  bool locked = lockFd_ >= 0;
  if (!locked) {
    // Keep this handle's edits: the lock would otherwise re-read the file first.
    bool changed = changed_;
    changed_ = true;
    bool ok = lock(true);
    changed_ = changed;
    if (!ok) return false;
  }
  auto bytes = PropertyListSerialization::xmlData(PropertyList(root_));
  bool ok = writeFileAtomically(preferencesFile(), bytes, 0644);
  if (ok) changed_ = false;
  if (!locked) unlock();
  return ok;
}

bool NetworkPreferences::applyChanges() {
  auto store = DynamicStore::create(name_);
  return store && store->notifyValue("Setup:/");
}

std::optional<PropertyList> NetworkPreferences::getValue(std::string_view key) const {
  auto found = root_.find(key);
  if (found == root_.end()) return std::nullopt;
  return found->second;
}

bool NetworkPreferences::setValue(std::string_view key, const PropertyList& value) {
  root_[std::string(key)] = value;
  changed_ = true;
  return true;
}

bool NetworkPreferences::removeValue(std::string_view key) {
  auto found = root_.find(key);
  if (found == root_.end()) return false;
  root_.erase(found);
  changed_ = true;
  return true;
}

std::vector<NetworkService> NetworkPreferences::copyAllServices() const {
  std::vector<NetworkService> services;
  const auto* all = dictionaryAt(root_, {"NetworkServices"});
  if (all == nullptr) return services;
  for (const auto& [id, value] : *all) {
    if (!value.isDictionary()) continue;
    NetworkService service{id, std::nullopt, true};
    if (const PropertyList* interface = value.find("Interface")) {
      if (const PropertyList* device = interface->find("DeviceName"); device && device->isString())
        service.interfaceName = *device->asString();
    }
    if (const PropertyList* inactive = value.find("__INACTIVE__")) service.enabled = inactive->integerValue() != 1;
    services.push_back(std::move(service));
  }
  return services;
}

bool NetworkPreferences::removeService(std::string_view serviceId) {
  auto found = root_.find("NetworkServices");
  if (found == root_.end() || !found->second.isDictionary()) return false;
  auto* all = found->second.asDictionary();
  auto service = all->find(serviceId);
  if (service == all->end()) return false;
  all->erase(service);
  changed_ = true;
  return true;
}

bool NetworkPreferences::setServiceEnabled(std::string_view serviceId, bool enabled) {
  auto found = root_.find("NetworkServices");
  if (found == root_.end() || !found->second.isDictionary()) return false;
  auto* all = found->second.asDictionary();
  auto service = all->find(serviceId);
  if (service == all->end() || !service->second.isDictionary()) return false;
  auto* dictionary = service->second.asDictionary();
  if (enabled)
    dictionary->erase("__INACTIVE__");
  else
    (*dictionary)["__INACTIVE__"] = 1;
  changed_ = true;
  return true;
}

std::vector<std::string> NetworkPreferences::copyAllSetIds() const {
  std::vector<std::string> ids;
  if (const auto* sets = dictionaryAt(root_, {"Sets"}))
    for (const auto& [id, value] : *sets)
      if (value.isDictionary()) ids.push_back(id);
  return ids;
}

std::optional<std::string> NetworkPreferences::currentSetId() const {
  auto found = root_.find("CurrentSet");
  if (found == root_.end() || !found->second.isString()) return std::nullopt;
  std::string_view path = *found->second.asString();
  if (!path.starts_with("/Sets/")) return std::nullopt;
  std::string id(path.substr(6));
  const auto* sets = dictionaryAt(root_, {"Sets"});
  if (sets == nullptr || !sets->contains(id)) return std::nullopt;
  return id;
}

std::vector<std::string> NetworkPreferences::setServiceIds(std::string_view setId) const {
  std::vector<std::string> ids;
  const auto* network = dictionaryAt(root_, {"Sets", setId, "Network"});
  if (network == nullptr) return ids;
  const auto* linked = dictionaryAt(*network, {"Service"});
  if (linked == nullptr) return ids;
  if (const auto* ipv4 = dictionaryAt(*network, {"Global", "IPv4"})) {
    if (auto order = ipv4->find("ServiceOrder"); order != ipv4->end() && order->second.isArray())
      for (const auto& id : *order->second.asArray())
        if (id.isString() && linked->contains(*id.asString()) &&
            std::find(ids.begin(), ids.end(), *id.asString()) == ids.end())
          ids.push_back(*id.asString());
  }
  for (const auto& [id, link] : *linked)
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  return ids;
}

bool NetworkPreferences::setRemoveService(std::string_view setId, std::string_view serviceId) {
  auto sets = root_.find("Sets");
  if (sets == root_.end() || !sets->second.isDictionary()) return false;
  auto set = sets->second.asDictionary()->find(setId);
  if (set == sets->second.asDictionary()->end() || !set->second.isDictionary()) return false;
  auto network = set->second.asDictionary()->find("Network");
  if (network == set->second.asDictionary()->end() || !network->second.isDictionary()) return false;
  bool removed = false;
  auto* net = network->second.asDictionary();
  if (auto service = net->find("Service"); service != net->end() && service->second.isDictionary())
    removed = service->second.asDictionary()->erase(std::string(serviceId)) > 0;
  if (auto global = net->find("Global"); global != net->end() && global->second.isDictionary()) {
    auto* g = global->second.asDictionary();
    if (auto ipv4 = g->find("IPv4"); ipv4 != g->end() && ipv4->second.isDictionary()) {
      auto* v4 = ipv4->second.asDictionary();
      if (auto order = v4->find("ServiceOrder"); order != v4->end() && order->second.isArray()) {
        auto* list = order->second.asArray();
        auto before = list->size();
        std::erase_if(*list, [&](const PropertyList& id) { return id.isString() && *id.asString() == serviceId; });
        removed = removed || list->size() != before;
      }
    }
  }
  if (removed) changed_ = true;
  return removed;
}

std::optional<std::string> NetworkPreferences::addSystemEthernetService(const std::string& interfaceName) {
  auto preferences = create("configd");
  if (!preferences || !preferences->lock(true)) return std::nullopt;
  for (const auto& service : preferences->copyAllServices()) {
    if (service.interfaceName == interfaceName) {
      preferences->unlock();
      return service.serviceId;
    }
  }
  std::string serviceId = newIdentifier();
  auto& root = preferences->root_;
  if (!root["NetworkServices"].isDictionary()) root["NetworkServices"] = PropertyList::Dictionary{};
  (*root["NetworkServices"].asDictionary())[serviceId] = PropertyList::Dictionary{
      {"Interface", PropertyList::Dictionary{{"DeviceName", interfaceName},
                                             {"Hardware", "Ethernet"},
                                             {"Type", "Ethernet"},
                                             {"UserDefinedName", interfaceName}}},
      {"UserDefinedName", interfaceName},
      {"IPv4", PropertyList::Dictionary{{"ConfigMethod", "DHCP"}}},
  };
  auto setId = preferences->currentSetId();
  if (!setId) {
    setId = newIdentifier();
    if (!root["Sets"].isDictionary()) root["Sets"] = PropertyList::Dictionary{};
    (*root["Sets"].asDictionary())[*setId] = PropertyList::Dictionary{{"UserDefinedName", "Automatic"}};
    root["CurrentSet"] = "/Sets/" + *setId;
  }
  auto& set = (*root["Sets"].asDictionary())[*setId];
  if (!set.isDictionary()) set = PropertyList::Dictionary{};
  auto& network = (*set.asDictionary())["Network"];
  if (!network.isDictionary()) network = PropertyList::Dictionary{};
  auto& links = (*network.asDictionary())["Service"];
  if (!links.isDictionary()) links = PropertyList::Dictionary{};
  (*links.asDictionary())[serviceId] = PropertyList::Dictionary{{"__LINK__", "/NetworkServices/" + serviceId}};
  auto& global = (*network.asDictionary())["Global"];
  if (!global.isDictionary()) global = PropertyList::Dictionary{};
  auto& ipv4 = (*global.asDictionary())["IPv4"];
  if (!ipv4.isDictionary()) ipv4 = PropertyList::Dictionary{};
  auto& order = (*ipv4.asDictionary())["ServiceOrder"];
  if (!order.isArray()) order = PropertyList::Array{};
  order.asArray()->emplace_back(serviceId);
  preferences->changed_ = true;
  bool ok = preferences->commitChanges();
  preferences->unlock();
  if (!ok) return std::nullopt;
  preferences->applyChanges();
  return serviceId;
}

}  // namespace platform

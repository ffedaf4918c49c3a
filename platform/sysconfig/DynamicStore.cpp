#include "platform/sysconfig/DynamicStore.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <cerrno>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/AtomicFile.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/sysconfig/SystemNetworkState.hpp"

namespace platform {
namespace {

constexpr std::string_view kValueSuffix = ".plist";
constexpr std::string_view kNotifySuffix = ".notify";

std::mutex gSourceMutex;
DynamicStore::SystemKeysSource gSource;

PropertyList::Dictionary systemKeys() {
  DynamicStore::SystemKeysSource source;
  {
    std::lock_guard lock(gSourceMutex);
    source = gSource;
  }
  return source ? source() : SystemNetworkState::currentKeys();
}

// Key names become file names: everything but letters, digits, '.', '-' and '_' is %XX, and
// so is a leading '.', which would hide the file among the store's own.
std::string encodeKey(std::string_view key) {
  static const char* hex = "0123456789ABCDEF";
  std::string name;
  for (unsigned char c : key) {
    if (std::isalnum(c) || (c == '.' && !name.empty()) || c == '-' || c == '_') {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += hex[c >> 4];
      name += hex[c & 15];
    }
  }
  return name;
}

std::optional<std::string> decodeKey(std::string_view name, std::string_view suffix) {
  if (name.empty() || name.front() == '.' || !name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  std::string key;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      key += name[i];
      continue;
    }
    if (i + 2 >= name.size()) return std::nullopt;
    int value = 0;
    for (int j = 1; j <= 2; ++j) {
      char c = name[i + j];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= c - '0';
      else if (c >= 'A' && c <= 'F') value |= c - 'A' + 10;
      else return std::nullopt;
    }
    key += static_cast<char>(value);
    i += 2;
  }
  return key;
}

bool validKey(std::string_view key) {
  // A file name holds at most 255 bytes, and each byte may take three.
  return !key.empty() && encodeKey(key).size() + kNotifySuffix.size() <= 255;
}

std::optional<std::uint64_t> processStartTime(std::int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto end = text.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  // Field 22 of the line; the state is field 3, the first after the name.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  try {
    return std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
}

struct StoredValue {
  PropertyList value;
  std::optional<std::string> session;
};

// A temporary value outlives neither its session nor its process.
std::optional<StoredValue> readStored(const std::filesystem::path& file) {
  PropertyList document;
  try {
    document = PropertyListSerialization::readFile(file);
  } catch (const PropertyListError&) {
    return std::nullopt;
  }
  const PropertyList* value = document.find("Value");
  if (value == nullptr) return std::nullopt;
  StoredValue stored{*value, std::nullopt};
  if (const PropertyList* owner = document.find("Owner")) {
    auto pid = owner->find("Process") ? owner->find("Process")->asInt64() : std::nullopt;
    auto start = owner->find("Start") ? owner->find("Start")->asUInt64() : std::nullopt;
    const std::string* session = owner->find("Session") ? owner->find("Session")->asString() : nullptr;
    if (!pid || !start || session == nullptr || processStartTime(*pid) != start) return std::nullopt;
    stored.session = *session;
  }
  return stored;
}

std::map<std::string, PropertyList, std::less<>> readWritten(const std::filesystem::path& directory) {
  std::map<std::string, PropertyList, std::less<>> written;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    auto key = decodeKey(entry.path().filename().string(), kValueSuffix);
    if (!key) continue;
    if (auto stored = readStored(entry.path())) written.emplace(*key, std::move(stored->value));
  }
  return written;
}

// A written service marked "OverridePrimary" becomes the primary one of its family, and its
// DNS the global DNS while it is.
void applyOverrides(PropertyList::Dictionary& keys, const std::map<std::string, PropertyList, std::less<>>& written) {
  static const std::string prefix = "State:/Network/Service/";
  std::optional<std::string> dnsService;
  for (std::string family : {"IPv4", "IPv6"}) {
    for (const auto& [key, value] : written) {
      if (!key.starts_with(prefix) || !key.ends_with("/" + family)) continue;
      std::string id = key.substr(prefix.size(), key.size() - prefix.size() - family.size() - 1);
      const PropertyList* override = value.find("OverridePrimary");
      const PropertyList* interface = value.find("InterfaceName");
      if (id.empty() || id.find('/') != std::string::npos || override == nullptr || override->integerValue() != 1 ||
          interface == nullptr || !interface->isString())
        continue;
      PropertyList::Dictionary global{{"PrimaryService", id}, {"PrimaryInterface", *interface}};
      if (const PropertyList* router = value.find("Router"); router && router->isString()) global["Router"] = *router;
      keys["State:/Network/Global/" + family] = global;
      if (!dnsService) dnsService = id;
      break;
    }
  }
  if (dnsService) {
    auto dns = written.find(prefix + *dnsService + "/DNS");
    if (dns != written.end() && dns->second.find("ServerAddresses") != nullptr) keys["State:/Network/Global/DNS"] = dns->second;
  }
}

PropertyList::Dictionary computedView(const std::map<std::string, PropertyList, std::less<>>& written) {
  PropertyList::Dictionary keys = systemKeys();
  applyOverrides(keys, written);
  return keys;
}

// Serialises writers with the readers that must see one change whole. The lock file lies in the
// watched folder: it is opened read-only, whose close raises no close-write event, so taking
// the lock never looks like a change to the watchers (flock needs no write access).
class StoreLock {
 public:
  StoreLock(const std::filesystem::path& directory, bool exclusive) {
    std::string path = (directory / ".lock").string();
    fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  int fd_ = -1;
};

std::optional<std::regex> compilePattern(std::string_view pattern) {
  try {
    return std::regex(pattern.begin(), pattern.end(), std::regex::ECMAScript);
  } catch (const std::regex_error&) {
    return std::nullopt;
  }
}

bool writeValueFile(const std::filesystem::path& directory, std::string_view key, const PropertyList& value,
                    const std::optional<std::string>& session) {
  PropertyList::Dictionary document{{"Value", value}};
  if (session) {
    auto start = processStartTime(getpid());
    if (!start) return false;
    document["Owner"] = PropertyList::Dictionary{
        {"Process", static_cast<std::int64_t>(getpid())}, {"Start", *start}, {"Session", *session}};
  }
  auto bytes = PropertyListSerialization::xmlData(document);
  return writeFileAtomically(directory / (encodeKey(key) + std::string(kValueSuffix)), bytes, 0644);
}

bool removeValueFile(const std::filesystem::path& directory, std::string_view key) {
  std::string path = (directory / (encodeKey(key) + std::string(kValueSuffix))).string();
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool notifyFile(const std::filesystem::path& directory, std::string_view key) {
  std::string path = (directory / (encodeKey(key) + std::string(kNotifySuffix))).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(path.c_str());
  return true;
}

std::atomic<std::uint64_t> gSessionCounter{0};

}  // namespace

// Watches the store folder, the resolver configuration and rtnetlink on a thread of its own,
// and hands the changed keys that the session asked for to its queue.
struct DynamicStore::Watcher {
  std::mutex mutex;
  std::vector<std::string> keys;
  std::vector<std::regex> patterns;
  std::shared_ptr<DispatchQueue> queue;
  std::weak_ptr<DynamicStore> store;

  int stopFd = -1;
  std::thread thread;

  ~Watcher() { stop(); }

  bool wanted(const std::string& key) {
    for (const auto& k : keys)
      if (k == key) return true;
    for (const auto& p : patterns)
      if (std::regex_match(key, p)) return true;
    return false;
  }

  void stop() {
    if (stopFd >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto ignored = ::write(stopFd, &one, sizeof one);
    }
    if (thread.joinable()) thread.join();
    if (stopFd >= 0) ::close(stopFd);
    stopFd = -1;
  }

  bool start(const std::filesystem::path& directory) {
    stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0) return false;
    int inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0) return false;
    int storeWatch = inotify_add_watch(inotifyFd, directory.c_str(),
                                       IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE);
    if (storeWatch < 0) {
      ::close(inotifyFd);
      return false;
    }
    auto resolver = SystemNetworkState::resolverFile();
    int resolverWatch = inotify_add_watch(inotifyFd, resolver.parent_path().c_str(),
                                          IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_CLOSE_WRITE);
    int netlinkFd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (netlinkFd >= 0) {
      sockaddr_nl address{};
      address.nl_family = AF_NETLINK;
      address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
      if (bind(netlinkFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(netlinkFd);
        netlinkFd = -1;
      }
    }
    std::string resolverName = resolver.filename().string();
    auto initial = computedView(readWritten(directory));
    thread = std::thread([this, directory, inotifyFd, storeWatch, resolverWatch, resolverName, netlinkFd,
                          last = std::move(initial)]() mutable {
      // Named so that its wakeups can be told apart from the rest of the process's.
      pthread_setname_np(pthread_self(), "store-watcher");
      run(directory, inotifyFd, storeWatch, resolverWatch, resolverName, netlinkFd, last);
      ::close(inotifyFd);
      if (netlinkFd >= 0) ::close(netlinkFd);
    });
    return true;
  }

  // Reads what is pending; true when the stop was asked for.
  bool drain(int inotifyFd, int storeWatch, int resolverWatch, const std::string& resolverName, int netlinkFd,
             std::set<std::string>& writtenChanges, bool& systemChanged) {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        std::string name = event->len > 0 ? std::string(event->name) : std::string();
        if (event->wd == storeWatch) {
          auto key = decodeKey(name, kValueSuffix);
          if (!key && (event->mask & IN_CREATE) != 0) key = decodeKey(name, kNotifySuffix);
          if (key) writtenChanges.insert(*key);
        } else if (event->wd == resolverWatch && name == resolverName) {
          systemChanged = true;
        }
        p += sizeof(inotify_event) + event->len;
      }
    }
    if (netlinkFd >= 0) {
      while (::recv(netlinkFd, buffer, sizeof buffer, 0) > 0) systemChanged = true;
    }
    std::uint64_t value = 0;
    return ::read(stopFd, &value, sizeof value) == sizeof value;
  }

  void run(const std::filesystem::path& directory, int inotifyFd, int storeWatch, int resolverWatch,
           const std::string& resolverName, int netlinkFd, PropertyList::Dictionary& last) {
    for (;;) {
      pollfd fds[3] = {{stopFd, POLLIN, 0}, {inotifyFd, POLLIN, 0}, {netlinkFd, POLLIN, 0}};
      int ready = ::poll(fds, netlinkFd >= 0 ? 3 : 2, -1);
      if (ready < 0 && errno != EINTR) return;
      std::set<std::string> changes;
      bool systemChanged = false;
      if (drain(inotifyFd, storeWatch, resolverWatch, resolverName, netlinkFd, changes, systemChanged)) return;
      // A change of several keys arrives as several events: let it finish, then wait for any
      // writer still holding the store.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::map<std::string, PropertyList, std::less<>> written;
      {
        StoreLock lock(directory, false);
        if (drain(inotifyFd, storeWatch, resolverWatch, resolverName, netlinkFd, changes, systemChanged)) return;
        written = readWritten(directory);
      }
      if (changes.empty() && !systemChanged) continue;
      auto now = computedView(written);
      std::set<std::string> all(changes);
      for (const auto& [key, value] : now) {
        auto before = last.find(key);
        if (before == last.end() || !(before->second == value)) all.insert(key);
      }
      for (const auto& [key, value] : last)
        if (!now.contains(key)) all.insert(key);
      last = std::move(now);
      deliver(all);
    }
  }

  void deliver(const std::set<std::string>& changed) {
    std::vector<std::string> keysWanted;
    std::shared_ptr<DispatchQueue> target;
    {
      std::lock_guard lock(mutex);
      for (const auto& key : changed)
        if (wanted(key)) keysWanted.push_back(key);
      target = queue;
    }
    if (keysWanted.empty() || !target) return;
    target->async([weak = store, keysWanted] {
      if (auto session = weak.lock()) {
        if (session->callback_) session->callback_(*session, keysWanted);
      }
    });
  }
};

std::filesystem::path DynamicStore::storeDirectory() { return Paths::runDirectory() / "store"; }

void DynamicStore::setSystemKeysSource(SystemKeysSource source) {
  std::lock_guard lock(gSourceMutex);
  gSource = std::move(source);
}

DynamicStore::DynamicStore(std::string name, Callback callback)
    : name_(std::move(name)),
      callback_(std::move(callback)),
      sessionToken_(std::to_string(getpid()) + "." + std::to_string(++gSessionCounter)),
      watcher_(std::make_shared<Watcher>()) {}

std::shared_ptr<DynamicStore> DynamicStore::create(std::string name, Callback callback) {
  auto directory = storeDirectory();
  std::error_code error;
  if (!std::filesystem::is_directory(directory, error)) {
    std::filesystem::create_directories(directory, error);
    if (!error) ::chmod(directory.c_str(), 0755);
    if (!std::filesystem::is_directory(directory, error)) return nullptr;
  }
  std::shared_ptr<DynamicStore> store(new DynamicStore(std::move(name), std::move(callback)));
  store->watcher_->store = store;
  return store;
}

DynamicStore::~DynamicStore() {
  watcher_->stop();
  std::vector<std::string> temporary;
  {
    std::lock_guard lock(mutex_);
    temporary.swap(temporaryKeys_);
  }
  if (temporary.empty()) return;
  auto directory = storeDirectory();
  StoreLock lock(directory, true);
  for (const auto& key : temporary) {
    auto stored = readStored(directory / (encodeKey(key) + std::string(kValueSuffix)));
    if (stored && stored->session == sessionToken_) removeValueFile(directory, key);
  }
}

std::optional<PropertyList> DynamicStore::copyValue(std::string_view key) const {
  auto directory = storeDirectory();
  if (!validKey(key)) return std::nullopt;
  std::map<std::string, PropertyList, std::less<>> written;
  {
    StoreLock lock(directory, false);
    if (auto stored = readStored(directory / (encodeKey(key) + std::string(kValueSuffix)))) return stored->value;
    written = readWritten(directory);
  }
  auto computed = computedView(written);
  auto found = computed.find(key);
  if (found == computed.end()) return std::nullopt;
  return found->second;
}

PropertyList::Dictionary DynamicStore::copyMultiple(const std::vector<std::string>& keys,
                                                    const std::vector<std::string>& patterns) const {
  std::vector<std::regex> compiled;
  for (const auto& pattern : patterns) {
    if (auto regex = compilePattern(pattern)) compiled.push_back(std::move(*regex));
  }
  auto directory = storeDirectory();
  std::map<std::string, PropertyList, std::less<>> written;
  {
    StoreLock lock(directory, false);
    written = readWritten(directory);
  }
  PropertyList::Dictionary all = computedView(written);
  for (auto& [key, value] : written) all[key] = value;
  PropertyList::Dictionary result;
  for (const auto& [key, value] : all) {
    bool match = std::find(keys.begin(), keys.end(), key) != keys.end();
    for (std::size_t i = 0; !match && i < compiled.size(); ++i) match = std::regex_match(key, compiled[i]);
    if (match) result.emplace(key, value);
  }
  return result;
}

std::vector<std::string> DynamicStore::copyKeyList(std::string_view pattern) const {
  std::vector<std::string> keys;
  if (!compilePattern(pattern)) return keys;
  for (const auto& entry : copyMultiple({}, {std::string(pattern)})) keys.push_back(entry.first);
  return keys;
}

bool DynamicStore::setValue(std::string_view key, const PropertyList& value) {
  return setMultiple({{std::string(key), value}}, {}, {});
}

bool DynamicStore::addWritten(std::string_view key, const PropertyList& value, bool temporary) {
  if (!validKey(key)) return false;
  auto directory = storeDirectory();
  StoreLock lock(directory, true);
  if (readStored(directory / (encodeKey(key) + std::string(kValueSuffix)))) return false;
  if (!writeValueFile(directory, key, value, temporary ? std::optional(sessionToken_) : std::nullopt)) return false;
  if (temporary) {
    std::lock_guard guard(mutex_);
    temporaryKeys_.emplace_back(key);
  }
  return true;
}

bool DynamicStore::addValue(std::string_view key, const PropertyList& value) { return addWritten(key, value, false); }

bool DynamicStore::addTemporaryValue(std::string_view key, const PropertyList& value) {
  return addWritten(key, value, true);
}

bool DynamicStore::removeValue(std::string_view key) {
  if (!validKey(key)) return false;
  auto directory = storeDirectory();
  StoreLock lock(directory, true);
  if (!readStored(directory / (encodeKey(key) + std::string(kValueSuffix)))) return false;
  return removeValueFile(directory, key);
}

bool DynamicStore::setMultiple(const PropertyList::Dictionary& keysToSet, const std::vector<std::string>& keysToRemove,
                               const std::vector<std::string>& keysToNotify) {
  for (const auto& [key, value] : keysToSet)
    if (!validKey(key)) return false;
  for (const auto& key : keysToRemove)
    if (!validKey(key)) return false;
  for (const auto& key : keysToNotify)
    if (!validKey(key)) return false;
  auto directory = storeDirectory();
  bool ok = true;
  StoreLock lock(directory, true);
  for (const auto& key : keysToRemove) ok = removeValueFile(directory, key) && ok;
  for (const auto& [key, value] : keysToSet) ok = writeValueFile(directory, key, value, std::nullopt) && ok;
  for (const auto& key : keysToNotify) ok = notifyFile(directory, key) && ok;
  return ok;
}

bool DynamicStore::notifyValue(std::string_view key) { return setMultiple({}, {}, {std::string(key)}); }

bool DynamicStore::setNotificationKeys(const std::vector<std::string>& keys, const std::vector<std::string>& patterns) {
  std::vector<std::regex> compiled;
  for (const auto& pattern : patterns) {
    auto regex = compilePattern(pattern);
    if (!regex) return false;
    compiled.push_back(std::move(*regex));
  }
  std::lock_guard lock(watcher_->mutex);
  watcher_->keys = keys;
  watcher_->patterns = std::move(compiled);
  return true;
}

bool DynamicStore::setDispatchQueue(std::shared_ptr<DispatchQueue> queue) {
  watcher_->stop();
  {
    std::lock_guard lock(watcher_->mutex);
    watcher_->queue = queue;
  }
  if (!queue) return true;
  return watcher_->start(storeDirectory());
}

}  // namespace platform

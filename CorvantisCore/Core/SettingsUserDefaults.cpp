#include "CorvantisCore/Core/SettingsUserDefaults.hpp"

#include <string>
#include <utility>

namespace corvantis {

SettingsUserDefaults::SettingsUserDefaults() : SettingsUserDefaults(platform::UserDefaults::standard()) {}

SettingsUserDefaults::SettingsUserDefaults(platform::UserDefaults& defaults)
    : defaults_(defaults), queue_(platform::DispatchQueue::create("com.corvantis.core.settingsuser")) {}

SettingsBackend::Lookup SettingsUserDefaults::lookup(std::string_view key) const {
  Lookup found;
  // The user defaults are thread-safe themselves; only our own table needs the queue.
  found.stored = defaults_.object(key);
  queue_->sync([&] {
    if (auto it = defaultSettings_.find(key); it != defaultSettings_.end()) found.registered = it->second;
  });
  return found;
}

void SettingsUserDefaults::setStored(std::string_view key, platform::PropertyList value) {
  defaults_.set(key, std::move(value));
}

void SettingsUserDefaults::remove(std::string_view key) { defaults_.removeObject(key); }

void SettingsUserDefaults::registerStoredDefault(std::string_view key, platform::PropertyList value) {
  defaults_.registerDefaults({{std::string(key), value}});
  queue_->sync([&] { defaultSettings_.insert_or_assign(std::string(key), std::move(value)); });
}

}  // namespace corvantis

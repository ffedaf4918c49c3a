#include "CorvantisCore/Core/SettingsXMLFile.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "platform/foundation/AtomicFile.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"

namespace corvantis {

namespace {

platform::PropertyList::Dictionary loadSettings(const std::filesystem::path& url) {
  try {
    auto contents = platform::PropertyListSerialization::readFile(url);
    if (auto* dict = contents.asDictionary()) return std::move(*dict);
  } catch (const platform::PropertyListError&) {
    // Missing, unreadable or malformed: start empty; the next save replaces the file.
  }
  return {};
}

}  // namespace

SettingsXMLFile::SettingsXMLFile(std::filesystem::path url, std::uint16_t filePermissions)
    : settingsURL_(std::move(url)),
      settingsFilePermissions_(filePermissions),
      cachedSettings_(loadSettings(settingsURL_)),
      queue_(platform::DispatchQueue::create("com.corvantis.core.settingsxml")) {}

SettingsBackend::Lookup SettingsXMLFile::lookup(std::string_view key) const {
  Lookup found;
  queue_->sync([&] {
    if (auto it = cachedSettings_.find(key); it != cachedSettings_.end()) found.stored = it->second;
    if (auto it = defaultSettings_.find(key); it != defaultSettings_.end()) found.registered = it->second;
  });
  return found;
}

void SettingsXMLFile::setStored(std::string_view key, platform::PropertyList value) {
  queue_->sync([&] {
    cachedSettings_.insert_or_assign(std::string(key), std::move(value));
    save();
  });
}

void SettingsXMLFile::remove(std::string_view key) {
  queue_->sync([&] {
    if (auto it = cachedSettings_.find(key); it != cachedSettings_.end()) cachedSettings_.erase(it);
    save();
  });
}

void SettingsXMLFile::registerStoredDefault(std::string_view key, platform::PropertyList value) {
  queue_->sync([&] { defaultSettings_.insert_or_assign(std::string(key), std::move(value)); });
}

void SettingsXMLFile::save() {
  Data bytes;
  try {
    bytes = platform::PropertyListSerialization::xmlData(platform::PropertyList(cachedSettings_));
  } catch (const std::exception&) {
    return;  // nothing serialisable, nothing written
  }
  // A link at the path is replaced, never written through.
  if (!platform::writeFileAtomically(settingsURL_, bytes,
                                     {.mode = settingsFilePermissions_, .applyUmask = true, .keepExistingModeAndOwner = true})) {
    std::fputs("Warning: Failed to save XML settings file to disk.\n", stdout);
    std::fflush(stdout);
  }
}

}  // namespace corvantis

// Settings kept in an XML property-list file of their own (the helper's root-owned secure
// settings, for one). The file is read once at construction into a cache, and the whole cache
// is written back after every set and remove; registered defaults are never written. Two
// instances over one file do not see each other's changes: the last to save wins.
//
// Saving replaces the file atomically (temporary file in the same folder, flushed, renamed
// over the old one), so a crash never leaves it empty or half written. A new file gets the
// given permissions (filtered by the umask); an existing one keeps its mode and owner. A
// failed save prints "Warning: Failed to save XML settings file to disk." and keeps the new
// value in the cache.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "CorvantisCore/Core/SettingsBackend.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

namespace corvantis {

class SettingsXMLFile : public SettingsBackend {
 public:
  // Always makes a backend: a missing, unreadable or malformed file, or one whose top level is
  // not a dictionary, starts an empty cache.
  SettingsXMLFile(std::filesystem::path url, std::uint16_t filePermissions);

  void remove(std::string_view key) override;

  const std::filesystem::path& settingsURL() const { return settingsURL_; }
  std::uint16_t settingsFilePermissions() const { return settingsFilePermissions_; }

 protected:
  Lookup lookup(std::string_view key) const override;
  void setStored(std::string_view key, platform::PropertyList value) override;
  void registerStoredDefault(std::string_view key, platform::PropertyList value) override;

 private:
  void save();  // on queue_

  const std::filesystem::path settingsURL_;
  const std::uint16_t settingsFilePermissions_;
  platform::PropertyList::Dictionary cachedSettings_;   // on queue_
  platform::PropertyList::Dictionary defaultSettings_;  // on queue_
  std::shared_ptr<platform::DispatchQueue> queue_;
};

}  // namespace corvantis

// Settings kept in the process's standard user defaults. Stored values live in the user
// defaults and outlive the instance; the instance keeps only the defaults registered through
// it, so that they still answer when the user defaults hold a value of another form.
#pragma once

#include <memory>
#include <string_view>

#include "CorvantisCore/Core/SettingsBackend.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace corvantis {

class SettingsUserDefaults : public SettingsBackend {
 public:
  // Over platform::UserDefaults::standard(); touches no stored value.
  SettingsUserDefaults();
  // Over another defaults object, which must outlive the instance (tests, tools).
  explicit SettingsUserDefaults(platform::UserDefaults& defaults);

  void remove(std::string_view key) override;

 protected:
  Lookup lookup(std::string_view key) const override;
  void setStored(std::string_view key, platform::PropertyList value) override;
  void registerStoredDefault(std::string_view key, platform::PropertyList value) override;

 private:
  platform::UserDefaults& defaults_;
  platform::PropertyList::Dictionary defaultSettings_;  // guarded by queue_
  std::shared_ptr<platform::DispatchQueue> queue_;
};

}  // namespace corvantis

// Where settings live: key and value pairs in their stored form (SettingsSupportedType.hpp).
// None of the operations reports a failure; each returns once its effect is complete, so a get
// after a set on the same backend sees the new value. Every member may be called from any
// thread.
#pragma once

#include <optional>
#include <string_view>

#include "CorvantisCore/Core/SettingsSupportedType.hpp"
#include "platform/foundation/PropertyList.hpp"

namespace corvantis {

class SettingsBackend {
 public:
  virtual ~SettingsBackend() = default;

  // The value stored under the key, else the registered default, converted to T. A value that
  // does not have T's stored form counts as absent; one that has it but does not rebuild into
  // a T gives nothing, without falling back to the default.
  template <SettingsSupported T>
  std::optional<T> get(std::string_view key) const {
    const Lookup found = lookup(key);
    for (const auto* candidate : {&found.stored, &found.registered}) {
      if (!*candidate) continue;
      if (auto stored = SettingsStoredForm<Stored<T>>::decode(**candidate)) {
        return SettingsSupportedType<T>::fromStoredValue(*stored);
      }
    }
    return std::nullopt;
  }

  // A value without a stored form (a JSON encoding that failed) leaves the key as it was.
  template <SettingsSupported T>
  void set(std::string_view key, const T& value) {
    if (auto stored = settingsPropertyList(value)) setStored(key, std::move(*stored));
  }

  // Forgets the stored value; a registered default stays.
  virtual void remove(std::string_view key) = 0;

  // The value answers for the key while nothing usable is stored.
  template <SettingsSupported T>
  void registerDefault(std::string_view key, const T& value) {
    if (auto stored = settingsPropertyList(value)) registerStoredDefault(key, std::move(*stored));
  }

 protected:
  // What a backend holds for a key, copied out so that conversions run outside its guard.
  struct Lookup {
    std::optional<platform::PropertyList> stored;      // the stored value
    std::optional<platform::PropertyList> registered;  // the default registered with the backend
  };

  virtual Lookup lookup(std::string_view key) const = 0;
  virtual void setStored(std::string_view key, platform::PropertyList value) = 0;
  virtual void registerStoredDefault(std::string_view key, platform::PropertyList value) = 0;

 private:
  template <class T>
  using Stored = typename SettingsSupportedType<T>::StoredValue;
};

}  // namespace corvantis

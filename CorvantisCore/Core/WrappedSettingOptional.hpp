// A setting that may be absent: nothing is registered; setting nothing removes the key (a
// default registered for it elsewhere stays and answers reads).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "CorvantisCore/Core/SettingsBackend.hpp"

namespace corvantis {

template <SettingsSupported T>
class WrappedSettingOptional {
 public:
  WrappedSettingOptional(std::string key, std::shared_ptr<SettingsBackend> backend)
      : key_(std::move(key)), backend_(std::move(backend)) {}

  const std::string& key() const { return key_; }
  const std::shared_ptr<SettingsBackend>& backend() const { return backend_; }

  std::optional<T> wrappedValue() const { return backend_->template get<T>(key_); }

  void setWrappedValue(const std::optional<T>& value) {
    if (value) {
      backend_->set(key_, *value);
    } else {
      backend_->remove(key_);
    }
  }

  template <class F>
  void modify(F&& change) {
    std::optional<T> value = wrappedValue();
    std::forward<F>(change)(value);
    setWrappedValue(value);
  }

 private:
  std::string key_;
  std::shared_ptr<SettingsBackend> backend_;
};

}  // namespace corvantis

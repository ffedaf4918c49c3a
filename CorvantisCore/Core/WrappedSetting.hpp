// A setting that always has a value: declaring it registers its initial value as the
// backend's default for the key, so a read gives the stored value or else that default.
//
//   WrappedSetting<bool> showIcon(true, "ShowIcon", backend);
//   if (showIcon.wrappedValue()) ...
//   showIcon.setWrappedValue(false);
//   list.modify([](auto& v) { v.push_back("x"); });   // one read, one write
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "CorvantisCore/Core/SettingsBackend.hpp"

namespace corvantis {

template <SettingsSupported T>
class WrappedSetting {
 public:
  WrappedSetting(T wrappedValue, std::string key, std::shared_ptr<SettingsBackend> backend)
      : key_(std::move(key)), defaultValue_(std::move(wrappedValue)), backend_(std::move(backend)) {
    backend_->registerDefault(key_, defaultValue_);
  }

  const std::string& key() const { return key_; }
  const T& defaultValue() const { return defaultValue_; }
  const std::shared_ptr<SettingsBackend>& backend() const { return backend_; }

  // The backend gives nothing only when what it holds does not rebuild into a T (a raw value
  // naming no case, bytes that do not decode); the declared default answers then.
  T wrappedValue() const { return backend_->template get<T>(key_).value_or(defaultValue_); }

  void setWrappedValue(const T& value) { backend_->set(key_, value); }

  template <class F>
  void modify(F&& change) {
    T value = wrappedValue();
    std::forward<F>(change)(value);
    setWrappedValue(value);
  }

 private:
  std::string key_;
  T defaultValue_;
  std::shared_ptr<SettingsBackend> backend_;
};

}  // namespace corvantis

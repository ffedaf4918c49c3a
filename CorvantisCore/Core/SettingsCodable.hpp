// Settings for types with JSON conversions (nlohmann::json to_json/from_json): stored as the
// bytes of their JSON text, optional because an encoding may fail. A type opts in by
// declaring it:
//
//   template <> struct corvantis::SettingsSupportedType<Profile> : corvantis::SettingsCodableSupport<Profile> {};
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "CorvantisCore/Core/SettingsSupportedType.hpp"

namespace corvantis {

template <class T>
struct SettingsCodableSupport {
  using StoredValue = std::optional<Data>;

  // Nothing when the value cannot be encoded (for example a string that is not UTF-8).
  static StoredValue storedValue(const T& value) {
    try {
      const std::string text = nlohmann::json(value).dump();
      return Data(text.begin(), text.end());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // Nothing stored decodes like empty bytes: not at all.
  static std::optional<T> fromStoredValue(const StoredValue& stored) {
    try {
      const Data bytes = stored.value_or(Data{});
      return nlohmann::json::parse(bytes.begin(), bytes.end()).template get<T>();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
};

}  // namespace corvantis

// The stored form of a setting's value. A backend keeps property-list values; each supported
// type says which property-list shape it is stored as and how it is rebuilt from it.
//
//   SettingsSupportedType<T>::StoredValue                   the stored form's C++ type
//   SettingsSupportedType<T>::storedValue(value)            the value in its stored form
//   SettingsSupportedType<T>::fromStoredValue(stored)       the value again, or nothing
//
// SettingsStoredForm<S> maps a stored form to and from a platform::PropertyList. Its decode()
// answers whether a property-list value "has the stored form" S: booleans and integers never
// pass for one another, integers must fit the type, reals accept integers, and an array or
// dictionary has the form only when every element has it.
//
// Further types adopt the protocol by specialising SettingsSupportedType themselves, deriving
// from SettingsRawValueSupport (types with a raw value) or SettingsCodableSupport
// (SettingsCodable.hpp, types with JSON conversions).
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "CorvantisCore/Core/Data.hpp"
#include "platform/foundation/PropertyList.hpp"

namespace corvantis {

template <class T>
struct SettingsSupportedType;  // specialised for every supported type

template <class T>
concept SettingsSupported = requires(const T& value, const typename SettingsSupportedType<T>::StoredValue& stored) {
  typename SettingsSupportedType<T>::StoredValue;
  { SettingsSupportedType<T>::storedValue(value) } -> std::convertible_to<typename SettingsSupportedType<T>::StoredValue>;
  { SettingsSupportedType<T>::fromStoredValue(stored) } -> std::same_as<std::optional<T>>;
};

// An untyped property-list dictionary kept as one setting.
struct SettingsDictionaryAnyType {
  platform::PropertyList::Dictionary value;
  friend bool operator==(const SettingsDictionaryAnyType&, const SettingsDictionaryAnyType&) = default;
};

// An array of untyped property-list dictionaries kept as one setting.
struct SettingsDictionaryAnyArrayType {
  std::vector<platform::PropertyList::Dictionary> value;
  friend bool operator==(const SettingsDictionaryAnyArrayType&, const SettingsDictionaryAnyArrayType&) = default;
};

// ---- stored forms <-> property lists ------------------------------------------------------

template <class S>
struct SettingsStoredForm;

// The 32- and 64-bit integer types (Int, Int32, Int64, UInt, UInt32, UInt64).
template <class I>
concept SettingsInteger = std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, wchar_t> &&
                          !std::is_same_v<I, char32_t> && (sizeof(I) == 4 || sizeof(I) == 8);

template <>
struct SettingsStoredForm<std::string> {
  static std::optional<platform::PropertyList> encode(const std::string& v) { return platform::PropertyList(v); }
  static std::optional<std::string> decode(const platform::PropertyList& p) {
    if (const auto* s = p.asString()) return *s;
    return std::nullopt;
  }
};

template <>
struct SettingsStoredForm<bool> {
  static std::optional<platform::PropertyList> encode(bool v) { return platform::PropertyList(v); }
  static std::optional<bool> decode(const platform::PropertyList& p) { return p.asBool(); }
};

template <SettingsInteger I>
struct SettingsStoredForm<I> {
  static std::optional<platform::PropertyList> encode(I v) { return platform::PropertyList(v); }
  static std::optional<I> decode(const platform::PropertyList& p) {
    if (p.isInteger()) {
      if constexpr (std::is_signed_v<I>) {
        const auto v = p.asInt64();
        if (!v || *v < std::numeric_limits<I>::min() || *v > std::numeric_limits<I>::max()) return std::nullopt;
        return static_cast<I>(*v);
      } else {
        const auto v = p.asUInt64();
        if (!v || *v > std::numeric_limits<I>::max()) return std::nullopt;
        return static_cast<I>(*v);
      }
    }
    // A whole-numbered real written by another tool still counts, as long as it fits exactly.
    if (const auto d = p.asReal()) {
      if (!std::isfinite(*d) || std::trunc(*d) != *d) return std::nullopt;
      // The limits as doubles: min is a power of two (exact); max+1 is a power of two.
      const double low = static_cast<double>(std::numeric_limits<I>::min());
      const double highExclusive = std::ldexp(1.0, std::numeric_limits<I>::digits);
      if (*d < low || *d >= highExclusive) return std::nullopt;
      return static_cast<I>(*d);
    }
    return std::nullopt;
  }
};

template <std::floating_point F>
struct SettingsStoredForm<F> {
  static std::optional<platform::PropertyList> encode(F v) { return platform::PropertyList(static_cast<double>(v)); }
  static std::optional<F> decode(const platform::PropertyList& p) {
    if (const auto d = p.asReal()) return static_cast<F>(*d);
    if (const auto i = p.asInt64()) return static_cast<F>(*i);
    if (const auto u = p.asUInt64()) return static_cast<F>(*u);
    return std::nullopt;
  }
};

template <>
struct SettingsStoredForm<Data> {
  static std::optional<platform::PropertyList> encode(const Data& v) { return platform::PropertyList(v); }
  static std::optional<Data> decode(const platform::PropertyList& p) {
    if (const auto* d = p.asData()) return *d;
    return std::nullopt;
  }
};

template <>
struct SettingsStoredForm<platform::Date> {
  static std::optional<platform::PropertyList> encode(platform::Date v) { return platform::PropertyList(v); }
  static std::optional<platform::Date> decode(const platform::PropertyList& p) { return p.asDate(); }
};

template <>
struct SettingsStoredForm<platform::PropertyList::Dictionary> {
  static std::optional<platform::PropertyList> encode(const platform::PropertyList::Dictionary& v) {
    return platform::PropertyList(v);
  }
  static std::optional<platform::PropertyList::Dictionary> decode(const platform::PropertyList& p) {
    if (const auto* d = p.asDictionary()) return *d;
    return std::nullopt;
  }
};

// Optional bytes: the stored form of JSON-encoded values. Nothing has no property-list form.
template <>
struct SettingsStoredForm<std::optional<Data>> {
  static std::optional<platform::PropertyList> encode(const std::optional<Data>& v) {
    if (!v) return std::nullopt;
    return platform::PropertyList(*v);
  }
  static std::optional<std::optional<Data>> decode(const platform::PropertyList& p) {
    if (const auto* d = p.asData()) return std::optional<Data>(*d);
    return std::nullopt;
  }
};

template <class S>
  requires(!std::is_same_v<S, std::uint8_t>)
struct SettingsStoredForm<std::vector<S>> {
  static std::optional<platform::PropertyList> encode(const std::vector<S>& v) {
    platform::PropertyList::Array out;
    out.reserve(v.size());
    for (const auto& element : v) {
      auto p = SettingsStoredForm<S>::encode(element);
      if (!p) return std::nullopt;
      out.push_back(std::move(*p));
    }
    return platform::PropertyList(std::move(out));
  }
  static std::optional<std::vector<S>> decode(const platform::PropertyList& p) {
    const auto* array = p.asArray();
    if (!array) return std::nullopt;
    std::vector<S> out;
    out.reserve(array->size());
    for (const auto& element : *array) {
      auto s = SettingsStoredForm<S>::decode(element);
      if (!s) return std::nullopt;
      out.push_back(std::move(*s));
    }
    return out;
  }
};

template <class S>
struct SettingsStoredForm<std::map<std::string, S>> {
  static std::optional<platform::PropertyList> encode(const std::map<std::string, S>& v) {
    platform::PropertyList::Dictionary out;
    for (const auto& [key, element] : v) {
      auto p = SettingsStoredForm<S>::encode(element);
      if (!p) return std::nullopt;
      out.emplace(key, std::move(*p));
    }
    return platform::PropertyList(std::move(out));
  }
  static std::optional<std::map<std::string, S>> decode(const platform::PropertyList& p) {
    const auto* dict = p.asDictionary();
    if (!dict) return std::nullopt;
    std::map<std::string, S> out;
    for (const auto& [key, element] : *dict) {
      auto s = SettingsStoredForm<S>::decode(element);
      if (!s) return std::nullopt;
      out.emplace(key, std::move(*s));
    }
    return out;
  }
};

// ---- the supported types --------------------------------------------------------------------

// Types stored as themselves, rebuilt without fail.
template <class T>
struct SettingsIdentitySupport {
  using StoredValue = T;
  static StoredValue storedValue(const T& value) { return value; }
  static std::optional<T> fromStoredValue(const StoredValue& stored) { return stored; }
};

template <>
struct SettingsSupportedType<std::string> : SettingsIdentitySupport<std::string> {};
template <>
struct SettingsSupportedType<bool> : SettingsIdentitySupport<bool> {};
template <SettingsInteger I>
struct SettingsSupportedType<I> : SettingsIdentitySupport<I> {};
template <std::floating_point F>
  requires(std::is_same_v<F, float> || std::is_same_v<F, double>)
struct SettingsSupportedType<F> : SettingsIdentitySupport<F> {};
template <>
struct SettingsSupportedType<Data> : SettingsIdentitySupport<Data> {};
template <>
struct SettingsSupportedType<platform::Date> : SettingsIdentitySupport<platform::Date> {};

// Arrays: elements that do not rebuild are left out.
template <SettingsSupported E>
  requires(!std::is_same_v<E, std::uint8_t>)
struct SettingsSupportedType<std::vector<E>> {
  using StoredValue = std::vector<typename SettingsSupportedType<E>::StoredValue>;
  static StoredValue storedValue(const std::vector<E>& value) {
    StoredValue out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(SettingsSupportedType<E>::storedValue(element));
    return out;
  }
  static std::optional<std::vector<E>> fromStoredValue(const StoredValue& stored) {
    std::vector<E> out;
    out.reserve(stored.size());
    for (const auto& element : stored) {
      if (auto e = SettingsSupportedType<E>::fromStoredValue(element)) out.push_back(std::move(*e));
    }
    return out;
  }
};

// Dictionaries: entries whose values do not rebuild are left out.
template <SettingsSupported V>
struct SettingsSupportedType<std::map<std::string, V>> {
  using StoredValue = std::map<std::string, typename SettingsSupportedType<V>::StoredValue>;
  static StoredValue storedValue(const std::map<std::string, V>& value) {
    StoredValue out;
    for (const auto& [key, element] : value) out.emplace(key, SettingsSupportedType<V>::storedValue(element));
    return out;
  }
  static std::optional<std::map<std::string, V>> fromStoredValue(const StoredValue& stored) {
    std::map<std::string, V> out;
    for (const auto& [key, element] : stored) {
      if (auto v = SettingsSupportedType<V>::fromStoredValue(element)) out.emplace(key, std::move(*v));
    }
    return out;
  }
};

template <>
struct SettingsSupportedType<SettingsDictionaryAnyType> {
  using StoredValue = platform::PropertyList::Dictionary;
  static StoredValue storedValue(const SettingsDictionaryAnyType& value) { return value.value; }
  static std::optional<SettingsDictionaryAnyType> fromStoredValue(const StoredValue& stored) {
    return SettingsDictionaryAnyType{stored};
  }
};

template <>
struct SettingsSupportedType<SettingsDictionaryAnyArrayType> {
  using StoredValue = std::vector<platform::PropertyList::Dictionary>;
  static StoredValue storedValue(const SettingsDictionaryAnyArrayType& value) { return value.value; }
  static std::optional<SettingsDictionaryAnyArrayType> fromStoredValue(const StoredValue& stored) {
    return SettingsDictionaryAnyArrayType{stored};
  }
};

// For a type with a raw value, stored as its raw value's stored form. The specialisation
// supplies the two conversions:
//
//   template <> struct corvantis::SettingsSupportedType<Mode>
//       : corvantis::SettingsRawValueSupport<corvantis::SettingsSupportedType<Mode>, Mode, std::string> {
//     static std::string rawValue(Mode mode);
//     static std::optional<Mode> fromRawValue(const std::string& raw);  // nothing: names no case
//   };
template <class Self, class T, SettingsSupported Raw>
struct SettingsRawValueSupport {
  using StoredValue = typename SettingsSupportedType<Raw>::StoredValue;
  static StoredValue storedValue(const T& value) { return SettingsSupportedType<Raw>::storedValue(Self::rawValue(value)); }
  static std::optional<T> fromStoredValue(const StoredValue& stored) {
    auto raw = SettingsSupportedType<Raw>::fromStoredValue(stored);
    if (!raw) return std::nullopt;
    return Self::fromRawValue(*raw);
  }
};

// The property-list form of a value of a supported type; nothing when it has none (a JSON
// encoding that failed).
template <SettingsSupported T>
std::optional<platform::PropertyList> settingsPropertyList(const T& value) {
  using Stored = typename SettingsSupportedType<T>::StoredValue;
  return SettingsStoredForm<Stored>::encode(SettingsSupportedType<T>::storedValue(value));
}

}  // namespace corvantis

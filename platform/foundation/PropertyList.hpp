#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace platform {

using Data = std::vector<std::uint8_t>;
// Microseconds: the clock's own nanoseconds hold only the years 1677 to 2262, and a property
// list carries dates from the year 1 to 9999.
using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// A property-list value: string, integer, real, bool, data, date, array or string-keyed
// dictionary. Integers are kept signed unless they exceed INT64_MAX, so 5u and 5 compare
// equal while 2^64-1 still survives. Bool and integer are different kinds.
class PropertyList {
public:
    enum class Kind { String, Integer, Real, Boolean, Data, Date, Array, Dictionary };

    using Array = std::vector<PropertyList>;
    using Dictionary = std::map<std::string, PropertyList, std::less<>>;

    // An empty dictionary, the usual start of a message or settings file.
    PropertyList() : value_(Dictionary{}) {}
    PropertyList(std::string s) : value_(std::move(s)) {}
    PropertyList(std::string_view s) : value_(std::string(s)) {}
    PropertyList(const char* s) : value_(std::string(s)) {}
    PropertyList(bool b) : value_(b) {}
    PropertyList(double d) : value_(d) {}
    PropertyList(float f) : value_(static_cast<double>(f)) {}
    PropertyList(platform::Data d) : value_(std::move(d)) {}
    PropertyList(Date d) : value_(d) {}
    // The clock's own time points (system_clock::now()) too, to the microsecond.
    PropertyList(std::chrono::system_clock::time_point d) : value_(std::chrono::time_point_cast<std::chrono::microseconds>(d)) {}
    PropertyList(Array a) : value_(std::move(a)) {}
    PropertyList(Dictionary d) : value_(std::move(d)) {}

    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
    PropertyList(T v)
    {
        if constexpr (std::is_signed_v<T>) {
            value_ = static_cast<std::int64_t>(v);
        } else if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(INT64_MAX)) {
            value_ = static_cast<std::uint64_t>(v);
        } else {
            value_ = static_cast<std::int64_t>(v);
        }
    }

    Kind kind() const;
    bool isString() const { return kind() == Kind::String; }
    bool isInteger() const { return kind() == Kind::Integer; }
    bool isReal() const { return kind() == Kind::Real; }
    bool isBool() const { return kind() == Kind::Boolean; }
    bool isData() const { return kind() == Kind::Data; }
    bool isDate() const { return kind() == Kind::Date; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isDictionary() const { return kind() == Kind::Dictionary; }
    // Integer or real: what a property list calls a number.
    bool isNumber() const { return isInteger() || isReal(); }

    // Exact accessors: nothing unless the value is of that kind (and, for integers, in range).
    const std::string* asString() const { return std::get_if<std::string>(&value_); }
    std::optional<std::int64_t> asInt64() const;
    std::optional<std::uint64_t> asUInt64() const;
    std::optional<double> asReal() const;
    std::optional<bool> asBool() const;
    const platform::Data* asData() const { return std::get_if<platform::Data>(&value_); }
    std::optional<Date> asDate() const;
    const Array* asArray() const { return std::get_if<Array>(&value_); }
    Array* asArray() { return std::get_if<Array>(&value_); }
    const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&value_); }
    Dictionary* asDictionary() { return std::get_if<Dictionary>(&value_); }

    // Lenient conversions as user defaults make them: numbers and bools convert into one
    // another, strings "YES"/"true"/"NO"/"false" (any case) and numeric strings count.
    std::optional<bool> boolValue() const;
    std::optional<std::int64_t> integerValue() const;
    std::optional<double> doubleValue() const;
    std::optional<std::string> stringValue() const;

    // Dictionary lookup; nothing when this is not a dictionary or the key is absent.
    const PropertyList* find(std::string_view key) const;

    friend bool operator==(const PropertyList& a, const PropertyList& b) { return a.value_ == b.value_; }

    // Short readable form for test output and logs (not a serialisation format).
    std::string debugDescription() const;

private:
    std::variant<std::string, std::int64_t, std::uint64_t, double, bool, platform::Data, Date, Array, Dictionary> value_;
};

} // namespace platform

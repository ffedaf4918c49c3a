#include "platform/foundation/PropertyList.hpp"

#include <charconv>
#include <cmath>
#include <sstream>

namespace platform {

namespace {

std::string lowercase(std::string_view s)
{
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Leading integer of a string, as user defaults read "42abc" or " -7".
std::optional<std::int64_t> leadingInteger(std::string_view s)
{
    s = trimmed(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr == s.data()) return std::nullopt;
    return v;
}

std::optional<double> leadingDouble(std::string_view s)
{
    s = trimmed(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr == s.data()) return std::nullopt;
    return v;
}

} // namespace

PropertyList::Kind PropertyList::kind() const
{
    switch (value_.index()) {
    case 0: return Kind::String;
    case 1:
    case 2: return Kind::Integer;
    case 3: return Kind::Real;
    case 4: return Kind::Boolean;
    case 5: return Kind::Data;
    case 6: return Kind::Date;
    case 7: return Kind::Array;
    default: return Kind::Dictionary;
    }
}

std::optional<std::int64_t> PropertyList::asInt64() const
{
    if (auto p = std::get_if<std::int64_t>(&value_)) return *p;
    return std::nullopt;
}

std::optional<std::uint64_t> PropertyList::asUInt64() const
{
    if (auto p = std::get_if<std::uint64_t>(&value_)) return *p;
    if (auto p = std::get_if<std::int64_t>(&value_); p && *p >= 0) return static_cast<std::uint64_t>(*p);
    return std::nullopt;
}

std::optional<double> PropertyList::asReal() const
{
    if (auto p = std::get_if<double>(&value_)) return *p;
    return std::nullopt;
}

std::optional<bool> PropertyList::asBool() const
{
    if (auto p = std::get_if<bool>(&value_)) return *p;
    return std::nullopt;
}

std::optional<Date> PropertyList::asDate() const
{
    if (auto p = std::get_if<Date>(&value_)) return *p;
    return std::nullopt;
}

std::optional<bool> PropertyList::boolValue() const
{
    if (auto p = std::get_if<bool>(&value_)) return *p;
    if (auto p = std::get_if<std::int64_t>(&value_)) return *p != 0;
    if (std::get_if<std::uint64_t>(&value_)) return true;
    if (auto p = std::get_if<double>(&value_)) return *p != 0.0;
    if (auto p = std::get_if<std::string>(&value_)) {
        const std::string s = lowercase(trimmed(*p));
        if (s == "yes" || s == "true") return true;
        if (s == "no" || s == "false") return false;
        if (auto n = leadingInteger(s)) return *n != 0;
        return false;
    }
    return std::nullopt;
}

std::optional<std::int64_t> PropertyList::integerValue() const
{
    if (auto p = std::get_if<std::int64_t>(&value_)) return *p;
    if (auto p = std::get_if<bool>(&value_)) return *p ? 1 : 0;
    if (auto p = std::get_if<double>(&value_)) {
        if (!std::isfinite(*p) || *p >= 9.2233720368547758e18 || *p < -9.2233720368547758e18) return std::nullopt;
        return static_cast<std::int64_t>(*p);
    }
    if (auto p = std::get_if<std::string>(&value_)) {
        const std::string s = lowercase(trimmed(*p));
        if (s == "yes" || s == "true") return 1;
        if (s == "no" || s == "false") return 0;
        return leadingInteger(s);
    }
    return std::nullopt; // includes integers above INT64_MAX: they do not fit
}

std::optional<double> PropertyList::doubleValue() const
{
    if (auto p = std::get_if<double>(&value_)) return *p;
    if (auto p = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*p);
    if (auto p = std::get_if<std::uint64_t>(&value_)) return static_cast<double>(*p);
    if (auto p = std::get_if<bool>(&value_)) return *p ? 1.0 : 0.0;
    if (auto p = std::get_if<std::string>(&value_)) return leadingDouble(*p);
    return std::nullopt;
}

std::optional<std::string> PropertyList::stringValue() const
{
    if (auto p = std::get_if<std::string>(&value_)) return *p;
    if (auto p = std::get_if<std::int64_t>(&value_)) return std::to_string(*p);
    if (auto p = std::get_if<std::uint64_t>(&value_)) return std::to_string(*p);
    if (auto p = std::get_if<bool>(&value_)) return *p ? "1" : "0";
    if (auto p = std::get_if<double>(&value_)) {
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *p);
        if (ec == std::errc()) return std::string(buf, end);
    }
    return std::nullopt;
}

const PropertyList* PropertyList::find(std::string_view key) const
{
    const auto* dict = asDictionary();
    if (!dict) return nullptr;
    auto it = dict->find(key);
    return it == dict->end() ? nullptr : &it->second;
}

std::string PropertyList::debugDescription() const
{
    std::ostringstream out;
    switch (kind()) {
    case Kind::String: out << '"' << *asString() << '"'; break;
    case Kind::Integer:
        if (auto i = asInt64()) out << *i;
        else out << *asUInt64();
        break;
    case Kind::Real: out << *asReal(); break;
    case Kind::Boolean: out << (*asBool() ? "true" : "false"); break;
    case Kind::Data: out << "<" << asData()->size() << " bytes>"; break;
    case Kind::Date:
        out << "@" << std::chrono::duration_cast<std::chrono::milliseconds>(asDate()->time_since_epoch()).count() << "ms";
        break;
    case Kind::Array: {
        out << "[";
        bool first = true;
        for (const auto& v : *asArray()) {
            out << (first ? "" : ", ") << v.debugDescription();
            first = false;
        }
        out << "]";
        break;
    }
    case Kind::Dictionary: {
        out << "{";
        bool first = true;
        for (const auto& [k, v] : *asDictionary()) {
            out << (first ? "" : ", ") << '"' << k << "\": " << v.debugDescription();
            first = false;
        }
        out << "}";
        break;
    }
    }
    return out.str();
}

} // namespace platform

#pragma once

// Shared by the fuzzers of everything that carries property lists.

#include "platform/foundation/PropertyList.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace platform::fuzzing {

// Equality as a round trip means it: a NaN read back is the NaN that was written.
inline bool sameValue(const PropertyList& a, const PropertyList& b)
{
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case PropertyList::Kind::Real: {
        double x = *a.asReal(), y = *b.asReal();
        return (std::isnan(x) && std::isnan(y)) || x == y;
    }
    case PropertyList::Kind::Array: {
        const auto& x = *a.asArray();
        const auto& y = *b.asArray();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!sameValue(x[i], y[i])) return false;
        return true;
    }
    case PropertyList::Kind::Dictionary: {
        const auto& x = *a.asDictionary();
        const auto& y = *b.asDictionary();
        if (x.size() != y.size()) return false;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i->first != j->first || !sameValue(i->second, j->second)) return false;
        return true;
    }
    default: return a == b;
    }
}

// The value as XML carries it: dates to the whole second, earlier.
inline PropertyList toWholeSeconds(const PropertyList& value)
{
    switch (value.kind()) {
    case PropertyList::Kind::Date:
        return PropertyList(Date(std::chrono::floor<std::chrono::seconds>(*value.asDate())));
    case PropertyList::Kind::Array: {
        PropertyList::Array items;
        for (const auto& item : *value.asArray()) items.push_back(toWholeSeconds(item));
        return PropertyList(std::move(items));
    }
    case PropertyList::Kind::Dictionary: {
        PropertyList::Dictionary entries;
        for (const auto& [key, item] : *value.asDictionary()) entries.emplace(key, toWholeSeconds(item));
        return PropertyList(std::move(entries));
    }
    default: return value;
    }
}

// A failed invariant: libFuzzer keeps the input as a crash.
[[noreturn]] inline void fail(const char* what, const PropertyList& a, const PropertyList& b)
{
    std::fprintf(stderr, "%s\n  first:  %s\n  second: %s\n", what, a.debugDescription().c_str(),
                 b.debugDescription().c_str());
    std::abort();
}

inline void expectSame(const char* what, const PropertyList& a, const PropertyList& b)
{
    if (!sameValue(a, b)) fail(what, a, b);
}

// A value of any kind built from the fuzzer's bytes, nested at most `depth` levels.
inline PropertyList makeValue(FuzzedDataProvider& in, int depth = 4)
{
    int kinds = depth > 0 ? 8 : 6;
    switch (in.ConsumeIntegralInRange(0, kinds - 1)) {
    case 0: return PropertyList(in.ConsumeRandomLengthString(64));
    case 1: return PropertyList(in.ConsumeIntegral<std::int64_t>());
    case 2: return PropertyList(in.ConsumeBool() ? static_cast<double>(in.ConsumeIntegral<std::int32_t>()) / 8
                                                 : in.ConsumeFloatingPoint<double>());
    case 3: return PropertyList(in.ConsumeBool());
    case 4: return PropertyList(in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 64)));
    case 5: {
        // Whole seconds: dates are written to the second.
        auto seconds = in.ConsumeIntegralInRange<std::int64_t>(-2'000'000'000LL, 8'000'000'000LL);
        return PropertyList(Date(std::chrono::seconds(seconds)));
    }
    case 6: {
        PropertyList::Array items;
        for (int n = in.ConsumeIntegralInRange(0, 4); n > 0 && in.remaining_bytes() > 0; --n)
            items.push_back(makeValue(in, depth - 1));
        return PropertyList(std::move(items));
    }
    default: {
        PropertyList::Dictionary dict;
        for (int n = in.ConsumeIntegralInRange(0, 4); n > 0 && in.remaining_bytes() > 0; --n) {
            std::string key = in.ConsumeRandomLengthString(16);
            dict.insert_or_assign(std::move(key), makeValue(in, depth - 1));
        }
        return PropertyList(std::move(dict));
    }
    }
}

} // namespace platform::fuzzing

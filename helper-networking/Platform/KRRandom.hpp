#pragma once

// Random integers in a range, a random element, and random or secure-random bytes.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kr {

// Raised when the system's secure generator fails; the program's entry points catch it.
class KRSecureRandomFailure : public std::runtime_error {
public:
    KRSecureRandomFailure() : std::runtime_error("secureRandomBytes failed due to SecRandomCopyBytes error") {}
    static constexpr const char* name = "secureRandomBytes failed";
};

class KRRandom {
public:
    KRRandom() = delete;

    // [0, n) over the low 32 bits of n; -1 for a negative n, 0 for 0.
    static std::int64_t randomInRange(std::int64_t n);
    // [start, stop); -1 when start is negative or stop is below start.
    static std::int64_t randomInRange(std::int64_t start, std::int64_t stop);
    template <typename T> static std::optional<T> randomObjectInArray(const std::vector<T>& list)
    {
        if (list.empty()) return std::nullopt;
        return list[static_cast<std::size_t>(randomInRange(static_cast<std::int64_t>(list.size())))];
    }
    static std::vector<std::uint8_t> randomBytes(std::int64_t count);
    // Throws KRSecureRandomFailure when the generator fails.
    static std::vector<std::uint8_t> secureRandomBytes(std::int64_t count);
};

} // namespace kr

/*
 * Draws integers and plain bytes from arc4random, and secure bytes from the core library's
 * generator, whose failure is logged and then thrown.
 */
#include "helper-networking/Platform/KRRandom.hpp"

#include "CorvantisCore/Core/SecureRandom.hpp"
#include "helper-networking/Buffer/KRLog.hpp"

#include <cstdlib>

namespace kr {

std::int64_t KRRandom::randomInRange(std::int64_t n)
{
    if (n < 0) return -1;
    // The cast keeps the low 32 bits, so a bound of 2^32 becomes 0 and takes the zero branch.
    const auto bound = static_cast<std::uint32_t>(n);
    return bound == 0 ? 0 : static_cast<std::int64_t>(arc4random_uniform(bound));
}

std::int64_t KRRandom::randomInRange(std::int64_t start, std::int64_t stop)
{
    if (start < 0 || stop < start) return -1;
    // The difference cannot be negative here; 3 and 7 draw 0 to 3, giving 3 to 6.
    return start + randomInRange(stop - start);
}

std::vector<std::uint8_t> KRRandom::randomBytes(std::int64_t count)
{
    std::vector<std::uint8_t> bytes(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (!bytes.empty()) arc4random_buf(bytes.data(), bytes.size());
    return bytes;
}

std::vector<std::uint8_t> KRRandom::secureRandomBytes(std::int64_t count)
{
    if (count <= 0) return {};
    auto bytes = corvantis::Random::secureRandomBytes(static_cast<std::size_t>(count));
    if (!bytes) {
        krLog(std::string(KRSecureRandomFailure::name));
        throw KRSecureRandomFailure();
    }
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

} // namespace kr

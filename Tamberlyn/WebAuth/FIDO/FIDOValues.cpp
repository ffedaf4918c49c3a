/*
 * Raw integers become enum values after a range check and give nothing outside it; the bounds must
 * follow the enums' last values.
 */
#include "Tamberlyn/WebAuth/FIDO/FIDOValues.hpp"

namespace tamberlyn {

std::optional<FIDOMode> fidoModeFromRawValue(int rawValue)
{
    if (rawValue < 0 || rawValue > 1) return std::nullopt;
    return static_cast<FIDOMode>(rawValue);
}

std::optional<FIDOStatus> fidoStatusFromRawValue(int rawValue)
{
    if (rawValue < 0 || rawValue > 9) return std::nullopt;
    return static_cast<FIDOStatus>(rawValue);
}

} // namespace tamberlyn

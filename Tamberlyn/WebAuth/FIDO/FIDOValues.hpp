// The small values the security-key code passes around: a request's mode, an operation's
// outcome and the answer it carries.
#pragma once

#include <optional>
#include <string>

namespace tamberlyn {

enum class FIDOMode : int {
    u2f = 0,   // U2F, CTAP1
    fido2 = 1, // FIDO2 and WebAuthn, CTAP2
};

std::optional<FIDOMode> fidoModeFromRawValue(int rawValue);

enum class FIDOStatus : int {
    ok = 0,
    transportError = 1,
    jsonError = 2,
    base64Error = 3,
    noDeviceError = 4,
    authenticationError = 5,
    timeoutError = 6,
    validationError = 7,
    trustedFacetDownloadError = 8,
    noAvailableCipherError = 9,
};

std::optional<FIDOStatus> fidoStatusFromRawValue(int rawValue);

// The answer's JSON is there exactly when the status is ok; the factories keep it so.
struct FIDOResponse {
    FIDOStatus status = FIDOStatus::ok;
    std::optional<std::string> json;

    static FIDOResponse success(std::string json) { return {FIDOStatus::ok, std::move(json)}; }
    static FIDOResponse failure(FIDOStatus status) { return {status, std::nullopt}; }
    bool operator==(const FIDOResponse&) const = default;
};

} // namespace tamberlyn

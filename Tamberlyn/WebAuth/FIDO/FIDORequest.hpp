// A VPN server's FIDO request, decoded: a registration or a sign request in U2F or FIDO2 mode,
// with the client data the key signs, the check that the origin may use the U2F application
// identity, and the builders that turn libfido2's results into the server's JSON answer.
//
//   auto request = FIDOAuthenticationRequest::create(FIDOMode::u2f, text, origin, user);
//   if (request && request->validateFacet() == FIDOStatus::ok) { ... hash request->clientData() ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fido.h>
#include <nlohmann/json.hpp>

#include "Tamberlyn/WebAuth/FIDO/CBORValues.hpp"
#include "Tamberlyn/WebAuth/FIDO/FIDOValues.hpp"
#include "Tamberlyn/WebAuth/FIDO/WebAuthnOptions.hpp"
#include "platform/foundation/URL.hpp"

namespace tamberlyn {

class FIDORequest {
public:
    // Inflated requests stop here: past it the request is refused.
    static constexpr std::size_t maximumInflatedLength = 1 << 20;
    // The largest trusted-facets document read.
    static constexpr std::size_t maximumFacetsLength = 1048576;

    // The server's text (standard Base64 of JSON, or of gzip-compressed JSON); nothing when
    // it does not decode.
    static std::shared_ptr<FIDORequest> create(FIDOMode mode, const std::string& requestData,
                                               const std::string& serverOrigin, const std::string& username);
    virtual ~FIDORequest() = default;
    FIDORequest(const FIDORequest&) = delete;
    FIDORequest& operator=(const FIDORequest&) = delete;

    // The client-data JSON bytes; the first success fixes them for every later call and thread.
    virtual std::optional<FIDOBytes> clientData();
    // ok, validationError or trustedFacetDownloadError; may block on a download (never call
    // it on the main thread).
    virtual FIDOStatus validateFacet();
    // The "ids" of the first trusted facet of the document at the URL; blocks.
    static std::optional<std::vector<std::string>> downloadTrustedFacets(const platform::URL& appID);

    FIDOMode mode = FIDOMode::u2f;
    nlohmann::json requestData;
    std::string serverOrigin;
    std::string username;
    std::optional<std::string> u2fVersion;
    std::optional<std::string> u2fAppID;
    std::optional<FIDOBytes> u2fChallenge;

protected:
    FIDORequest() = default;
    // The steps every kind shares; false when the text gives no request.
    bool decode(FIDOMode mode, const std::string& requestData, const std::string& serverOrigin, const std::string& username);
    // Under the lock: the cached bytes, or the object written and cached.
    std::optional<FIDOBytes> cachedClientData(const nlohmann::json& object);

private:
    std::optional<FIDOBytes> clientDataCache;
    std::mutex clientDataLock;
};

class FIDOAuthenticationRequest : public FIDORequest {
public:
    static std::shared_ptr<FIDOAuthenticationRequest> create(FIDOMode mode, const std::string& requestData,
                                                             const std::string& serverOrigin, const std::string& username);

    std::optional<FIDOBytes> clientData() override;
    // An assertion of one statement and the key handle it was made with.
    virtual FIDOResponse u2fResponse(const fido_assert_t* assertion, const FIDOBytes& keyHandle);
    virtual FIDOResponse webAuthnResponse(const fido_assert_t* assertion, const FIDOBytes& credentialID);

    std::vector<FIDOBytes> keyHandles; // U2F only, in the server's order
    std::optional<PublicKeyCredentialRequestOptions> pkRequestOptions; // FIDO2 only

private:
    FIDOAuthenticationRequest() = default;
};

class FIDORegistrationRequest : public FIDORequest {
public:
    static std::shared_ptr<FIDORegistrationRequest> create(FIDOMode mode, const std::string& requestData,
                                                           const std::string& serverOrigin, const std::string& username);

    std::optional<FIDOBytes> clientData() override;
    virtual FIDOResponse u2fResponse(const fido_cred_t* credential);
    virtual FIDOResponse webAuthnResponse(const fido_cred_t* credential);
    // Base64url of the CBOR attestation object; nothing for a format other than "packed" or
    // "fido-u2f", or a part missing.
    std::optional<std::string> attestationObject(const fido_cred_t* credential);
    std::unique_ptr<CBORMap> attestationStatement(const fido_cred_t* credential, const std::string& format);

    std::optional<PublicKeyCredentialCreationOptions> pkCreationOptions; // FIDO2 only

private:
    FIDORegistrationRequest() = default;
};

} // namespace tamberlyn

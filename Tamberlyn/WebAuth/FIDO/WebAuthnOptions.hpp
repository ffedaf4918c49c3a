// The WebAuthn options of a FIDO2 request, read leniently from the request's JSON object: a few
// members are required, every other one has a default, and unusable list entries are dropped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamberlyn {

using FIDOBytes = std::vector<std::uint8_t>;

enum class UserVerificationRequirement { required, preferred, discouraged };
std::optional<UserVerificationRequirement> userVerificationRequirement(std::string_view wireValue);

struct PublicKeyCredentialDescriptor {
    enum class PublicKeyCredentialType { publicKey };
    enum class AuthenticatorTransport { usb, nfc, ble, internalTransport, lightning };
    static std::optional<PublicKeyCredentialType> credentialType(std::string_view wireValue);
    static std::optional<AuthenticatorTransport> transport(std::string_view wireValue);

    PublicKeyCredentialType type = PublicKeyCredentialType::publicKey;
    FIDOBytes id;
    // An absent list and an empty one are different values, and operator== keeps them apart:
    // nullopt does not equal an empty vector.
    std::optional<std::vector<AuthenticatorTransport>> transports;

    static std::optional<PublicKeyCredentialDescriptor> fromDictionary(const nlohmann::json& dictionary);
    bool operator==(const PublicKeyCredentialDescriptor&) const = default;
};

struct PublicKeyCredentialRpEntity {
    std::string id;
    // May stay empty without making the entity unusable: the registration tests erase the name
    // from rp and expect the id to be passed to libfido2 in its place.
    std::optional<std::string> displayName;
    bool operator==(const PublicKeyCredentialRpEntity&) const = default;
};

struct PublicKeyCredentialUserEntity {
    FIDOBytes id;
    std::string name;
    std::string displayName;
    std::optional<std::string> icon;
    bool operator==(const PublicKeyCredentialUserEntity&) const = default;
};

// The type is kept as text so that an entry of another kind survives reading. A request holding
// just such entries is still created, and the registration then answers noAvailableCipherError.
struct PublicKeyCredentialParameters {
    // A COSE algorithm identifier.
    enum class PublicKeyAlgorithmIdentifier : std::int32_t { es256 = -7, eddsa = -8, ecdh_es256 = -25, rs256 = -257 };
    // Takes 64 bits because a JSON integer can exceed the enum's 32. Compare before narrowing:
    // 4294967289 cut to 32 bits would read as -7 and pass for es256.
    static std::optional<PublicKeyAlgorithmIdentifier> algorithmIdentifier(std::int64_t value);

    std::string type; // as the server sent it
    PublicKeyAlgorithmIdentifier algorithm = PublicKeyAlgorithmIdentifier::es256;
    bool operator==(const PublicKeyCredentialParameters&) const = default;
};

struct AuthenticatorSelectionCriteria {
    enum class AuthenticatorAttachment { platform, crossPlatform };
    static std::optional<AuthenticatorAttachment> attachment(std::string_view wireValue);

    std::optional<AuthenticatorAttachment> authenticatorAttachment;
    bool requireResidentKey = false;
    UserVerificationRequirement userVerification = UserVerificationRequirement::preferred;
    bool operator==(const AuthenticatorSelectionCriteria&) const = default;
};

struct PublicKeyCredentialCreationOptions {
    enum class AttestationConveyancePreference { none, indirect, direct };
    static std::optional<AttestationConveyancePreference> attestationPreference(std::string_view wireValue);

    PublicKeyCredentialRpEntity rp;
    PublicKeyCredentialUserEntity user;
    FIDOBytes challenge;
    // The order matters: registration takes the first acceptable entry, so sorting this list would
    // change the key type that is asked for.
    std::vector<PublicKeyCredentialParameters> pubKeyCredParameters;
    std::uint64_t timeout = 120000; // milliseconds
    std::optional<std::vector<PublicKeyCredentialDescriptor>> excludeCredentials;
    // Absent is not the same as present with defaults. On a key with user verification the tests
    // expect no option to be set when this is absent, but FIDO_OPT_OMIT when it says preferred.
    std::optional<AuthenticatorSelectionCriteria> authenticatorSelection;
    AttestationConveyancePreference attestation = AttestationConveyancePreference::none;
    std::optional<std::map<std::string, nlohmann::json>> extensions; // never read

    static std::optional<PublicKeyCredentialCreationOptions> fromDictionary(const nlohmann::json& dictionary);
};

struct PublicKeyCredentialRequestOptions {
    FIDOBytes challenge;
    std::string rpId;
    std::uint64_t timeout = 120000; // milliseconds
    // An empty allow list given to the key asks for a discoverable credential, so the credential
    // id is then known from the assertion and not from the request.
    std::optional<std::vector<PublicKeyCredentialDescriptor>> allowCredentials;
    UserVerificationRequirement userVerification = UserVerificationRequirement::preferred;
    std::optional<std::map<std::string, nlohmann::json>> extensions; // never read

    // The fallback relying party id comes from the caller, as it has no fixed default here in the
    // way timeout and userVerification have.
    static std::optional<PublicKeyCredentialRequestOptions> fromDictionary(const nlohmann::json& dictionary,
                                                                           const std::string& defaultRpId);
};

} // namespace tamberlyn

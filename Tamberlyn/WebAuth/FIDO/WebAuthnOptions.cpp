/*
 * Reads the WebAuthn option dictionaries of a parsed FIDO2 request into typed values. The two
 * options types are the entry points, and the helpers at the top and the wire-name lookups serve
 * both. A missing or unreadable required member refuses the whole dictionary, whereas an optional
 * one falls back to a default or stays unset. In lists, entries that cannot be used are skipped
 * and the rest keep the server's order, which carries its preference.
 */
#include "Tamberlyn/WebAuth/FIDO/WebAuthnOptions.hpp"

#include <algorithm>
#include <limits>

#include "CorvantisCore/Core/DataEncodings.hpp"
#include "Tamberlyn/WebAuth/FIDO/FIDOJSON.hpp"

namespace tamberlyn {

namespace {

using nlohmann::json;
using fido::textMember;

// The pointer leads into the object passed in, so it must not outlive that object. A key whose
// value is JSON null still gives a pointer, not nullptr.
const json* member(const json& object, const char* key)
{
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<FIDOBytes> base64URLMember(const json& object, const char* key)
{
    const auto* text = textMember(object, key);
    if (!text) return std::nullopt;
    return corvantis::fromBase64URLSafeEncoded(*text);
}

// A timeout that is missing, negative or not an integer counts as not sent: 30000 stays 30000,
// while -5 gives 120000. The upper limit is that of a signed 64-bit integer, so the cast to
// unsigned keeps the value.
std::uint64_t timeoutMember(const json& object)
{
    const auto* value = member(object, "timeout");
    if (value) {
        if (auto number = fido::exactInteger(*value, 0, std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::uint64_t>(*number);
        }
    }
    return 120000;
}

UserVerificationRequirement userVerificationMember(const json& object)
{
    const auto* text = textMember(object, "userVerification");
    if (!text) return UserVerificationRequirement::preferred;
    // An unknown word is treated like a missing one, so a value added to the standard later does
    // not refuse the request.
    return userVerificationRequirement(*text).value_or(UserVerificationRequirement::preferred);
}

// A non-empty list of objects gives the descriptors that read, in order; anything else none.
std::optional<std::vector<PublicKeyCredentialDescriptor>> descriptorsMember(const json& object, const char* key)
{
    const auto* list = member(object, key);
    if (!list || !fido::isListOfObjects(*list) || list->empty()) return std::nullopt;
    std::vector<PublicKeyCredentialDescriptor> descriptors;
    for (const auto& element : *list) {
        if (auto descriptor = PublicKeyCredentialDescriptor::fromDictionary(element)) descriptors.push_back(std::move(*descriptor));
    }
    // May be an empty list when no element could be read, which is distinct from the nothing
    // returned for an absent or malformed member.
    return descriptors;
}

} // namespace

std::optional<UserVerificationRequirement> userVerificationRequirement(std::string_view wireValue)
{
    if (wireValue == "required") return UserVerificationRequirement::required;
    if (wireValue == "preferred") return UserVerificationRequirement::preferred;
    if (wireValue == "discouraged") return UserVerificationRequirement::discouraged;
    return std::nullopt;
}

std::optional<PublicKeyCredentialDescriptor::PublicKeyCredentialType>
PublicKeyCredentialDescriptor::credentialType(std::string_view wireValue)
{
    if (wireValue == "public-key") return PublicKeyCredentialType::publicKey;
    return std::nullopt;
}

std::optional<PublicKeyCredentialDescriptor::AuthenticatorTransport>
PublicKeyCredentialDescriptor::transport(std::string_view wireValue)
{
    if (wireValue == "usb") return AuthenticatorTransport::usb;
    if (wireValue == "nfc") return AuthenticatorTransport::nfc;
    if (wireValue == "ble") return AuthenticatorTransport::ble;
    if (wireValue == "internal") return AuthenticatorTransport::internalTransport;
    if (wireValue == "lightning") return AuthenticatorTransport::lightning;
    return std::nullopt;
}

// Type and identifier are required, and a failure here costs only this descriptor, since
// descriptorsMember skips it and goes on.
std::optional<PublicKeyCredentialDescriptor> PublicKeyCredentialDescriptor::fromDictionary(const json& dictionary)
{
    if (!dictionary.is_object() || dictionary.empty()) return std::nullopt;
    const auto* type = textMember(dictionary, "type");
    if (!type || !credentialType(*type)) return std::nullopt;
    auto id = base64URLMember(dictionary, "id");
    if (!id) return std::nullopt;
    PublicKeyCredentialDescriptor descriptor;
    descriptor.type = *credentialType(*type);
    descriptor.id = std::move(*id);
    if (const auto* list = member(dictionary, "transports"); list && fido::isListOfTexts(*list)) {
        // Set before the loop, so a list with only unknown names gives an empty list of
        // transports, while an absent list leaves the member unset.
        descriptor.transports.emplace();
        for (const auto& name : *list) {
            if (auto known = transport(name.get_ref<const std::string&>())) descriptor.transports->push_back(*known);
        }
    }
    return descriptor;
}

std::optional<PublicKeyCredentialParameters::PublicKeyAlgorithmIdentifier>
PublicKeyCredentialParameters::algorithmIdentifier(std::int64_t value)
{
    // Casting an arbitrary number would produce an enum value without a name, so only these listed
    // ones reach the cast. A new enumerator needs its case here as well.
    switch (value) {
    case -7:
    case -8:
    case -25:
    case -257:
        return static_cast<PublicKeyAlgorithmIdentifier>(value);
    default:
        return std::nullopt;
    }
}

std::optional<AuthenticatorSelectionCriteria::AuthenticatorAttachment>
AuthenticatorSelectionCriteria::attachment(std::string_view wireValue)
{
    if (wireValue == "platform") return AuthenticatorAttachment::platform;
    if (wireValue == "cross-platform") return AuthenticatorAttachment::crossPlatform;
    return std::nullopt;
}

std::optional<PublicKeyCredentialCreationOptions::AttestationConveyancePreference>
PublicKeyCredentialCreationOptions::attestationPreference(std::string_view wireValue)
{
    if (wireValue == "none") return AttestationConveyancePreference::none;
    if (wireValue == "indirect") return AttestationConveyancePreference::indirect;
    if (wireValue == "direct") return AttestationConveyancePreference::direct;
    return std::nullopt;
}

// Reads the required parts first, in the order relying party, user, challenge, algorithms, and
// returns at the first that fails. What comes after the algorithms cannot refuse the request.
std::optional<PublicKeyCredentialCreationOptions> PublicKeyCredentialCreationOptions::fromDictionary(const json& dictionary)
{
    if (!dictionary.is_object() || dictionary.empty()) return std::nullopt;
    PublicKeyCredentialCreationOptions options;

    const auto* rp = member(dictionary, "rp");
    if (!rp || !rp->is_object() || rp->empty()) return std::nullopt;
    // Applies to every member, not just those read below: a relying party with a valid "id" and
    // one extra numeric member is refused.
    if (!std::all_of(rp->begin(), rp->end(), [](const json& value) { return value.is_string(); })) return std::nullopt;
    const auto* rpID = textMember(*rp, "id");
    if (!rpID) return std::nullopt;
    options.rp.id = *rpID;
    if (const auto* name = textMember(*rp, "name")) options.rp.displayName = *name;

    const auto* user = member(dictionary, "user");
    if (!user || !user->is_object() || user->empty()) return std::nullopt;
    auto userID = base64URLMember(*user, "id");
    const auto* userName = textMember(*user, "name");
    const auto* displayName = textMember(*user, "displayName");
    // All three are needed, unlike the icon, and are checked together before any is stored.
    if (!userID || !userName || !displayName) return std::nullopt;
    options.user.id = std::move(*userID);
    options.user.name = *userName;
    options.user.displayName = *displayName;
    if (const auto* icon = textMember(*user, "icon")) options.user.icon = *icon;

    auto challenge = base64URLMember(dictionary, "challenge");
    if (!challenge) return std::nullopt;
    options.challenge = std::move(*challenge);

    const auto* parameters = member(dictionary, "pubKeyCredParams");
    if (!parameters || !fido::isListOfObjects(*parameters) || parameters->empty()) return std::nullopt;
    for (const auto& element : *parameters) {
        // An unusable entry is passed over, not fatal: offered -7 and then -999, the result holds
        // -7 alone. The list can therefore end up empty although the server's was not.
        if (element.empty()) continue;
        const auto* type = textMember(element, "type");
        const auto* alg = member(element, "alg");
        if (!type || !alg) continue;
        // The range check comes before the lookup, so a fraction or an oversized number never
        // reaches it.
        const auto number = fido::exactInteger(*alg, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
        const auto algorithm = number ? PublicKeyCredentialParameters::algorithmIdentifier(*number) : std::nullopt;
        if (!algorithm) continue;
        // The type is kept as the server's text and not compared with the known credential types
        // here.
        options.pubKeyCredParameters.push_back({*type, *algorithm});
    }

    options.timeout = timeoutMember(dictionary);
    options.excludeCredentials = descriptorsMember(dictionary, "excludeCredentials");

    // An object here, even an empty one, gives criteria with user verification at "preferred".
    // Anything else leaves the whole member unset, so the two cases stay distinguishable.
    if (const auto* selection = member(dictionary, "authenticatorSelection"); selection && selection->is_object()) {
        AuthenticatorSelectionCriteria criteria;
        if (const auto* attachment = textMember(*selection, "authenticatorAttachment")) {
            // An unknown attachment name leaves this unset, the same as when the server states
            // none.
            criteria.authenticatorAttachment = AuthenticatorSelectionCriteria::attachment(*attachment);
        }
        if (const auto* resident = member(*selection, "requireResidentKey")) {
            // Accepts the number 1 as well as the boolean true; 0, 2 and other values count as
            // false.
            criteria.requireResidentKey = resident->is_boolean() ? resident->get<bool>() : fido::exactInteger(*resident, 1, 1).has_value();
        }
        criteria.userVerification = userVerificationMember(*selection);
        options.authenticatorSelection = criteria;
    }

    // An unknown word becomes none, while an absent member leaves the default the options type was
    // built with.
    if (const auto* attestation = textMember(dictionary, "attestation")) {
        options.attestation = attestationPreference(*attestation).value_or(AttestationConveyancePreference::none);
    }
    return options;
}

// The challenge is the only required member. The caller supplies the relying party identifier to
// use when the dictionary has none, and the sign request passes its server origin.
std::optional<PublicKeyCredentialRequestOptions> PublicKeyCredentialRequestOptions::fromDictionary(const json& dictionary,
                                                                                                 const std::string& defaultRpId)
{
    if (!dictionary.is_object() || dictionary.empty()) return std::nullopt;
    auto challenge = base64URLMember(dictionary, "challenge");
    if (!challenge) return std::nullopt;
    PublicKeyCredentialRequestOptions options;
    options.challenge = std::move(*challenge);
    const auto* rpId = textMember(dictionary, "rpId");
    options.rpId = rpId ? *rpId : defaultRpId;
    options.timeout = timeoutMember(dictionary);
    // Unset when the server names no credentials, so that case can be told from a list in which no
    // entry was readable.
    options.allowCredentials = descriptorsMember(dictionary, "allowCredentials");
    options.userVerification = userVerificationMember(dictionary);
    return options;
}

} // namespace tamberlyn

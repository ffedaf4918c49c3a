/*
 * Turns a server's Base64 text into a request object, and later turns libfido2's result for it
 * into the JSON text sent back. The create method of each derived class runs the shared decode
 * step, then reads what its own kind needs, and gives a null pointer when either refuses. The
 * caller checks the facet, hashes clientData for the key and hands the key's result to u2fResponse
 * or webAuthnResponse. Those two call clientData again, and the lock-guarded cache makes the bytes
 * in the answer the same ones that were hashed, which the server's signature check depends on.
 */
#include "Tamberlyn/WebAuth/FIDO/FIDORequest.hpp"

#include <algorithm>

#include "CorvantisCore/Core/DataEncodings.hpp"
#include "Tamberlyn/Shell/Gzip.hpp"
#include "Tamberlyn/WebAuth/FIDO/FIDOJSON.hpp"
#include "platform/dispatch/DispatchSemaphore.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/http/URLSession.hpp"

namespace tamberlyn {

namespace {

using nlohmann::json;
using corvantis::base64URLSafeEncodedString;

// Takes the pointer and length pairs libfido2 returns. The pointer must not be null, so callers
// test it before they come here.
std::string base64URL(const std::uint8_t* bytes, std::size_t length)
{
    return base64URLSafeEncodedString(FIDOBytes(bytes, bytes + length));
}

// Standard alphabet with padding and nothing else: the platform's reader also skips white space.
std::optional<FIDOBytes> strictBase64(const std::string& text)
{
    const auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    // The whole text is refused rather than cleaned: "YQ==" goes on to the reader, while the same
    // text with a line feed after it gives nothing.
    if (std::any_of(text.begin(), text.end(), isSpace)) return std::nullopt;
    return platform::base64Decode(text);
}

// Returns a copy, so the text can be moved into a field without touching the JSON object it came
// from.
std::optional<std::string> textOf(const json& object, const char* key)
{
    const auto* text = fido::textMember(object, key);
    if (!text) return std::nullopt;
    return *text;
}

// The last step of the four response builders: an object that cannot be written becomes jsonError,
// so no success goes out without its text.
FIDOResponse answer(const json& object)
{
    auto text = fido::writeJSON(object);
    if (!text) return FIDOResponse::failure(FIDOStatus::jsonError);
    return FIDOResponse::success(std::move(*text));
}

} // namespace

std::shared_ptr<FIDORequest> FIDORequest::create(FIDOMode mode, const std::string& requestData,
                                                 const std::string& serverOrigin, const std::string& username)
{
    // The constructor is protected, out of reach of std::make_shared, hence the plain new inside
    // this static member.
    std::shared_ptr<FIDORequest> request(new FIDORequest());
    if (!request->decode(mode, requestData, serverOrigin, username)) return nullptr;
    return request;
}

// Fills the object in two stages: the fields common to both modes, then the U2F ones. A refusal in
// the second stage leaves the first stage's fields set, so an object whose decode returned false
// must be dropped, as the create methods do.
bool FIDORequest::decode(FIDOMode requestMode, const std::string& text, const std::string& origin, const std::string& user)
{
    auto bytes = strictBase64(text);
    if (!bytes) return false;
    // These two bytes open every gzip stream. The length test comes first so that shorter data is
    // not indexed past its end.
    if (bytes->size() >= 2 && (*bytes)[0] == 0x1F && (*bytes)[1] == 0x8B) {
        if (auto inflated = gzipDecompress(*bytes, maximumInflatedLength)) {
            bytes = std::move(inflated);
        } else {
            return false; // not JSON either: the magic is no JSON text
        }
    }
    auto object = fido::parseJSON(*bytes);
    if (!object || !object->is_object()) return false;

    mode = requestMode;
    requestData = std::move(*object);
    serverOrigin = origin;
    username = user;
    // FIDO2 members are read by the options types in the derived create methods, so the U2F fields
    // stay unset in this mode.
    if (mode == FIDOMode::fido2) return true;

    if (requestData.empty()) return false;
    auto version = textOf(requestData, "version");
    auto challengeText = textOf(requestData, "challenge");
    if (!version || !challengeText) return false;
    auto appID = textOf(requestData, "appId");
    // A missing or empty application identity falls back to the origin itself, which validateFacet
    // then accepts at its first comparison, with no download.
    if (!appID || appID->empty()) appID = serverOrigin;
    auto challenge = corvantis::fromBase64URLSafeEncoded(*challengeText);
    if (!challenge) return false;
    // Stored only after every U2F member has been read, so these three fields are set together or
    // not at all.
    u2fVersion = std::move(version);
    u2fAppID = std::move(appID);
    u2fChallenge = std::move(challenge);
    return true;
}

// The base class has no ceremony type to put in the client data; the derived classes override this
// with theirs.
std::optional<FIDOBytes> FIDORequest::clientData()
{
    return std::nullopt;
}

std::optional<FIDOBytes> FIDORequest::cachedClientData(const json& object)
{
    // Held while the object is written as well as while it is stored, so two threads calling at
    // once cannot come away with different bytes.
    std::lock_guard lock(clientDataLock);
    if (clientDataCache) return clientDataCache;
    auto text = fido::writeJSON(object);
    // A failure is not cached, so a later call tries again.
    if (!text) return std::nullopt;
    clientDataCache = FIDOBytes(text->begin(), text->end());
    return clientDataCache;
}

// Goes from the cheapest test to the dearest: equal texts, then equal hosts, and only then a
// blocking download of the list the application identity publishes. FIDO2 requests pass at once,
// as they have no U2F application identity.
FIDOStatus FIDORequest::validateFacet()
{
    if (mode == FIDOMode::fido2) return FIDOStatus::ok;
    if (!u2fAppID) return FIDOStatus::validationError;
    if (*u2fAppID == serverOrigin) return FIDOStatus::ok;
    const auto appURL = platform::URL::parse(*u2fAppID);
    const auto originURL = platform::URL::parse(serverOrigin);
    if (!appURL || !originURL) return FIDOStatus::validationError;
    // Only scheme and host count here. An identity on port 443 and an origin on port 8443 of the
    // same host pass without a download.
    if (appURL->scheme() == "https" && originURL->scheme() == "https" && appURL->host() == originURL->host()) {
        return FIDOStatus::ok;
    }
    // From here on the identity's host differs from the origin's or one of the two is not https.
    // The list is fetched over https only, on the default port or an explicit 443.
    if (appURL->scheme() != "https") return FIDOStatus::validationError;
    if (appURL->port() && *appURL->port() != 443) return FIDOStatus::validationError;
    const auto facets = downloadTrustedFacets(*appURL);
    if (!facets) return FIDOStatus::trustedFacetDownloadError;
    // The comparison is by exact text: an origin listed with a trailing slash does not match the
    // same origin without one.
    const bool listed = std::find(facets->begin(), facets->end(), serverOrigin) != facets->end();
    return listed ? FIDOStatus::ok : FIDOStatus::validationError;
}

// Makes an asynchronous transfer synchronous: the completion stores the body and signals, and this
// thread waits for the signal before it parses. Every kind of failure, from transport to an
// unexpected JSON shape, gives nothing, which validateFacet reports as trustedFacetDownloadError.
std::optional<std::vector<std::string>> FIDORequest::downloadTrustedFacets(const platform::URL& appID)
{
    platform::URLRequest request(appID, platform::URLRequest::CachePolicy::useProtocolCachePolicy, 10);
    // A hostile identity's server could send any amount: the transfer stops past the limit.
    request.maximumBodyLength = maximumFacetsLength;
    // Shared with the completion, which may run after a cancelled wait.
    struct Result {
        // The body is written before the signal and read after the wait, so the semaphore also
        // orders the two threads and the body needs no lock.
        platform::DispatchSemaphore done;
        std::optional<FIDOBytes> body;
    };
    auto result = std::make_shared<Result>();
    auto task = platform::URLSession::shared()->dataTask(
        request, [result](std::optional<FIDOBytes> data, std::shared_ptr<platform::URLResponse> response,
                          std::optional<platform::URLError> error) {
            // A missing response or one that is not HTTP leaves this null, and the test below then
            // rejects the transfer.
            const auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response);
            if (data && !error && http && http->statusCode() == 200 && data->size() <= maximumFacetsLength &&
                http->value("Content-Type") == "application/fido.trusted-apps+json") {
                result->body = std::move(data);
            }
            // Signalled on the rejecting path too; without that the waiting thread would never
            // wake.
            result->done.signal();
        });
    task->resume();
    result->done.wait();
    if (!result->body) return std::nullopt;

    const auto document = fido::parseJSON(*result->body);
    if (!document || !document->is_object()) return std::nullopt;
    const auto facets = document->find("trustedFacets");
    if (facets == document->end() || !fido::isListOfObjects(*facets) || facets->empty()) return std::nullopt;
    // Later entries of the list are not read, so an origin that appears only in the second entry
    // counts as unlisted.
    const auto& first = facets->front();
    if (first.empty()) return std::nullopt;
    const auto ids = first.find("ids");
    if (ids == first.end() || !fido::isListOfTexts(*ids)) return std::nullopt;
    return ids->get<std::vector<std::string>>();
}

// --- sign requests -----------------------------------------------------------------------------

std::shared_ptr<FIDOAuthenticationRequest> FIDOAuthenticationRequest::create(FIDOMode mode, const std::string& requestData,
                                                                             const std::string& serverOrigin,
                                                                             const std::string& username)
{
    std::shared_ptr<FIDOAuthenticationRequest> request(new FIDOAuthenticationRequest());
    if (!request->decode(mode, requestData, serverOrigin, username)) return nullptr;
    if (mode == FIDOMode::fido2) {
        // The origin stands in as the relying party identifier when the server sends none.
        request->pkRequestOptions = PublicKeyCredentialRequestOptions::fromDictionary(request->requestData, serverOrigin);
        if (!request->pkRequestOptions) return nullptr;
        return request;
    }
    std::vector<std::string> handles;
    const auto list = request->requestData.find("keyHandles");
    // A usable "keyHandles" list wins over a single "keyHandle". An empty list is accepted and
    // gives a request with no handles; a missing or malformed list falls through to the single
    // member, and with neither the request is refused.
    if (list != request->requestData.end() && fido::isListOfTexts(*list)) {
        if (list->empty()) return request;
        handles = list->get<std::vector<std::string>>();
    } else if (auto single = textOf(request->requestData, "keyHandle")) {
        handles.push_back(std::move(*single));
    } else {
        return nullptr;
    }
    // One unreadable handle refuses the whole request: of three handles with a bad second one, the
    // caller gets a null pointer, not the two good ones.
    for (const auto& handle : handles) {
        auto bytes = corvantis::fromBase64URLSafeEncoded(handle);
        if (!bytes) return nullptr;
        request->keyHandles.push_back(std::move(*bytes));
    }
    return request;
}

// Builds the object anew on each call, but after the first success cachedClientData ignores it.
// Changing the challenge or origin after that has no effect on the bytes.
std::optional<FIDOBytes> FIDOAuthenticationRequest::clientData()
{
    json object;
    if (mode == FIDOMode::u2f) {
        // Encoded again from the decoded bytes, so the spelling here is this encoder's and not
        // necessarily the server's.
        object["challenge"] = base64URLSafeEncodedString(u2fChallenge.value_or(FIDOBytes{}));
        object["origin"] = serverOrigin;
        // U2F names this member "typ" where WebAuthn uses "type", and the server compares the
        // value with the ceremony it started.
        object["typ"] = "navigator.id.getAssertion";
    } else {
        object["type"] = "webauthn.get";
        object["challenge"] = base64URLSafeEncodedString(pkRequestOptions ? pkRequestOptions->challenge : FIDOBytes{});
        object["origin"] = serverOrigin;
    }
    return cachedClientData(object);
}

// Lays out U2F's raw signature message: one user-presence byte, the four-byte counter, then the
// signature. A 70-byte signature makes 75 bytes.
FIDOResponse FIDOAuthenticationRequest::u2fResponse(const fido_assert_t* assertion, const FIDOBytes& keyHandle)
{
    const auto* signature = fido_assert_sig_ptr(assertion, 0);
    const auto signatureLength = fido_assert_sig_len(assertion, 0);
    if (!signature || signatureLength < 1) return FIDOResponse::failure(FIDOStatus::authenticationError);
    const auto counter = fido_assert_sigcount(assertion, 0);
    // The counter goes out most significant byte first whatever the machine's own order: 258
    // becomes 00 00 01 02. The key signed these bytes, so another order would fail verification.
    FIDOBytes signatureData = {0x01, static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
                               static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
    signatureData.insert(signatureData.end(), signature, signature + signatureLength);
    const auto client = clientData();
    if (!client) return FIDOResponse::failure(FIDOStatus::jsonError);
    return answer({{"signatureData", base64URLSafeEncodedString(signatureData)},
                   {"clientData", base64URLSafeEncodedString(*client)},
                   {"keyHandle", base64URLSafeEncodedString(keyHandle)}});
}

// Collects the parts a WebAuthn server needs to verify the assertion. Missing authenticator data
// or a missing signature ends in authenticationError, while the user handle is optional.
FIDOResponse FIDOAuthenticationRequest::webAuthnResponse(const fido_assert_t* assertion, const FIDOBytes& credentialID)
{
    json response = json::object();
    const auto* authData = fido_assert_authdata_ptr(assertion, 0);
    const auto authDataLength = fido_assert_authdata_len(assertion, 0);
    if (!authData || authDataLength < 1) return FIDOResponse::failure(FIDOStatus::authenticationError);
    // libfido2 hands the authenticator data over as an encoded CBOR byte string.
    const auto decoded = CBORByteString::decode(authData, authDataLength);
    if (FIDOBytes contents; decoded.contents(contents)) response["authenticatorData"] = base64URLSafeEncodedString(contents);
    const auto client = clientData();
    if (!client) return FIDOResponse::failure(FIDOStatus::jsonError);
    response["clientDataJSON"] = base64URLSafeEncodedString(*client);
    const auto* signature = fido_assert_sig_ptr(assertion, 0);
    const auto signatureLength = fido_assert_sig_len(assertion, 0);
    if (!signature || signatureLength < 1) return FIDOResponse::failure(FIDOStatus::authenticationError);
    response["signature"] = base64URL(signature, signatureLength);
    const auto* userID = fido_assert_user_id_ptr(assertion, 0);
    const auto userIDLength = fido_assert_user_id_len(assertion, 0);
    // Left out rather than sent empty when the key returns no user identifier.
    if (userID && userIDLength > 0) response["userHandle"] = base64URL(userID, userIDLength);
    return answer({{"id", base64URLSafeEncodedString(credentialID)}, {"response", response}});
}

// --- registration requests ---------------------------------------------------------------------

std::shared_ptr<FIDORegistrationRequest> FIDORegistrationRequest::create(FIDOMode mode, const std::string& requestData,
                                                                         const std::string& serverOrigin,
                                                                         const std::string& username)
{
    std::shared_ptr<FIDORegistrationRequest> request(new FIDORegistrationRequest());
    if (!request->decode(mode, requestData, serverOrigin, username)) return nullptr;
    if (mode == FIDOMode::fido2) {
        request->pkCreationOptions = PublicKeyCredentialCreationOptions::fromDictionary(request->requestData);
        if (!request->pkCreationOptions) return nullptr;
    }
    return request;
}

// Same scheme as the sign request's client data, but with the registration ceremony's type values,
// so a signature made for one ceremony cannot serve as the other.
std::optional<FIDOBytes> FIDORegistrationRequest::clientData()
{
    json object;
    if (mode == FIDOMode::u2f) {
        object["challenge"] = base64URLSafeEncodedString(u2fChallenge.value_or(FIDOBytes{}));
        object["origin"] = serverOrigin;
        object["typ"] = "navigator.id.finishEnrollment";
    } else {
        object["type"] = "webauthn.create";
        object["challenge"] = base64URLSafeEncodedString(pkCreationOptions ? pkCreationOptions->challenge : FIDOBytes{});
        object["origin"] = serverOrigin;
    }
    return cachedClientData(object);
}

// Concatenates U2F's raw registration message: reserved byte, public key, handle length, handle,
// certificate, signature. Only the handle has a length in front of it; the certificate's end is
// found from its own DER encoding, so the order must stay as it is.
FIDOResponse FIDORegistrationRequest::u2fResponse(const fido_cred_t* credential)
{
    const auto* publicKey = fido_cred_pubkey_ptr(credential);
    const auto publicKeyLength = fido_cred_pubkey_len(credential);
    const auto* id = fido_cred_id_ptr(credential);
    const auto idLength = fido_cred_id_len(credential);
    const auto* certificate = fido_cred_x5c_ptr(credential);
    const auto certificateLength = fido_cred_x5c_len(credential);
    const auto* signature = fido_cred_sig_ptr(credential);
    const auto signatureLength = fido_cred_sig_len(credential);
    // A key in U2F mode has handles of at most 255 bytes; a longer one cannot be written.
    if (!publicKey || publicKeyLength < 1 || !id || idLength < 1 || idLength > 255 || !certificate ||
        certificateLength < 1 || !signature || signatureLength < 1) {
        return FIDOResponse::failure(FIDOStatus::authenticationError);
    }
    // 0x05 is the message's reserved first byte. 0x04 marks an uncompressed curve point and
    // belongs to the public key that follows, which libfido2 gives as bare coordinates.
    FIDOBytes registration = {0x05, 0x04};
    registration.insert(registration.end(), publicKey, publicKey + publicKeyLength);
    // The length has a single byte, so the 255 limit above must hold before this cast: 64 is
    // written as 0x40, but 256 would become 0.
    registration.push_back(static_cast<std::uint8_t>(idLength));
    registration.insert(registration.end(), id, id + idLength);
    registration.insert(registration.end(), certificate, certificate + certificateLength);
    registration.insert(registration.end(), signature, signature + signatureLength);
    const auto client = clientData();
    if (!client) return FIDOResponse::failure(FIDOStatus::jsonError);
    return answer({{"registrationData", base64URLSafeEncodedString(registration)},
                   {"clientData", base64URLSafeEncodedString(*client)}});
}

FIDOResponse FIDORegistrationRequest::webAuthnResponse(const fido_cred_t* credential)
{
    // A null object covers every way the attestation can fail, from an unsupported format to one
    // too large to serialize, and all of them report authenticationError.
    const auto object = attestationObject(credential);
    if (!object) return FIDOResponse::failure(FIDOStatus::authenticationError);
    const auto client = clientData();
    if (!client) return FIDOResponse::failure(FIDOStatus::jsonError);
    return answer({{"attestationObject", *object}, {"clientDataJSON", base64URLSafeEncodedString(*client)}});
}

std::optional<std::string> FIDORegistrationRequest::attestationObject(const fido_cred_t* credential)
{
    const char* format = fido_cred_fmt(credential);
    if (!format) return std::nullopt;
    const std::string formatName = format;
    if (formatName != "packed" && formatName != "fido-u2f") return std::nullopt;

    // Room for the three pairs added below: "fmt", "attStmt" and "authData".
    CBORMap map(3);
    if (!map.cborMap) return std::nullopt;
    map.add("fmt", cbor_build_stringn(formatName.data(), formatName.size()));
    auto statement = attestationStatement(credential, formatName);
    if (!statement) return std::nullopt;
    // The statement object still holds its pointer until this method ends, so the outer map is
    // given a reference of its own.
    map.add("attStmt", cbor_incref(statement->cborMap));
    const auto* authData = fido_cred_authdata_ptr(credential);
    const auto authDataLength = fido_cred_authdata_len(credential);
    if (!authData || authDataLength < 1) return std::nullopt;
    auto decoded = CBORByteString::decode(authData, authDataLength);
    // The item is moved out and the wrapper's pointer cleared, so it has one owner, the map,
    // afterwards.
    if (decoded.cborItem) map.add("authData", std::exchange(decoded.cborItem, nullptr));

    std::vector<unsigned char> buffer(10240);
    // cbor_serialize returns 0 when the buffer is too small, so an object above 10240 bytes gives
    // nothing instead of a cut-off text.
    const auto written = cbor_serialize(map.cborMap, buffer.data(), buffer.size());
    if (written == 0) return std::nullopt;
    return base64URL(buffer.data(), written);
}

// Both formats carry the signature and the certificate; "packed" also names the algorithm, so
// "fido-u2f" fills two of the three places.
std::unique_ptr<CBORMap> FIDORegistrationRequest::attestationStatement(const fido_cred_t* credential, const std::string& format)
{
    auto map = std::make_unique<CBORMap>(3);
    if (!map->cborMap) return nullptr;
    if (format == "packed") {
        // COSE identifiers are negative: CBOR writes -1 - n as n.
        const int algorithm = fido_cred_type(credential);
        if (algorithm < 0) {
            const auto n = static_cast<std::uint64_t>(-1 - static_cast<std::int64_t>(algorithm));
            // Algorithm -7 gives n = 6 and fits the one-byte form; -257 gives n = 256, the first
            // value that needs two bytes.
            map->add("alg", n < 256 ? cbor_build_negint8(static_cast<std::uint8_t>(n))
                                    : cbor_build_negint16(static_cast<std::uint16_t>(n)));
        }
    }
    const auto* signature = fido_cred_sig_ptr(credential);
    const auto signatureLength = fido_cred_sig_len(credential);
    if (!signature || signatureLength < 1) return nullptr;
    map->add("sig", cbor_build_bytestring(signature, signatureLength));
    const auto* certificate = fido_cred_x5c_ptr(credential);
    const auto certificateLength = fido_cred_x5c_len(credential);
    // A packed attestation without a certificate, as in self attestation, stops here, and the
    // registration ends in authenticationError.
    if (!certificate || certificateLength < 1) return nullptr;
    // "x5c" is an array in WebAuthn even for a single certificate, so the bytes are wrapped and
    // not added directly.
    map->addByteStringArray("x5c", certificate, certificateLength);
    return map;
}

} // namespace tamberlyn

/*
 * Checks how U2F and FIDO2 requests are read from a server's Base64 text and what the finished
 * requests then answer. Small builders give valid JSON objects, one helper replaces or removes a
 * single member, and another turns the result into server text, so that a case differs from a
 * working request just where its name says. The request tests pass that text to the create
 * functions, while most of the WebAuthn option tests hand JSON straight to fromDictionary. The
 * last tests take finished requests and check their client data, also from several threads, and
 * the facet checks that need no network.
 */
#include "Tamberlyn/WebAuth/FIDO/FIDORequest.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "CorvantisCore/Core/DataEncodings.hpp"
#include "Tamberlyn/Shell/Gzip.hpp"
#include "platform/foundation/Base64.hpp"

namespace tamberlyn {
namespace {

using nlohmann::json;
using Descriptor = PublicKeyCredentialDescriptor;
using Algorithm = PublicKeyCredentialParameters::PublicKeyAlgorithmIdentifier;

// Besides being the caller's origin, this is the value expected wherever a request has no usable
// appId or rpId of its own.
const std::string origin = "https://vpn.example.com";

FIDOBytes bytes(std::string_view text) { return FIDOBytes(text.begin(), text.end()); }
std::string text(const FIDOBytes& data) { return std::string(data.begin(), data.end()); }

// The server's text for a JSON object: Base64 of the JSON, or of its gzip member.
std::string encoded(const json& object, bool compressed = false)
{
    auto data = bytes(object.dump());
    if (compressed) data = *gzipCompress(data);
    return platform::base64Encode(data);
}

// A complete U2F sign request. The tests expect its challenge as the bytes AB CD EF and its key
// handle as 01 02 03.
json u2fSign() { return {{"version", "U2F_V2"}, {"challenge", "q83v"}, {"appId", "https://app.example.com"}, {"keyHandle", "AQID"}}; }

json creation()
{
    // Holds the required members and none of the optional ones, so the defaults can be read from
    // it directly. json::array is spelled out so that nlohmann's brace rules keep the single
    // parameter object as an element of a list.
    return {{"rp", {{"id", "example.com"}, {"name", "Example"}}},
            {"user", {{"id", "dXNlcg"}, {"name", "user"}, {"displayName", "User"}}},
            {"challenge", "q83v"},
            {"pubKeyCredParams", json::array({{{"type", "public-key"}, {"alg", -7}}})}};
}

// The challenge is the one member that request options cannot do without; everything else has a
// default or may be absent.
json requestOptions() { return {{"challenge", "q83v"}}; }

// A copy of `object` with `key` set, or removed when `value` is null.
json with(json object, const std::string& key, const json& value)
{
    // Null works as the sign for removal, so this helper cannot build a member that holds JSON
    // null: with(u2fSign(), "appId", nullptr) tests a missing appId.
    if (value.is_null()) {
        object.erase(key);
    } else {
        object[key] = value;
    }
    return object;
}

TEST(FIDOValues, RawValuesOutsideTheCasesGiveNone)
{
    EXPECT_EQ(fidoModeFromRawValue(0), FIDOMode::u2f);
    EXPECT_EQ(fidoModeFromRawValue(1), FIDOMode::fido2);
    EXPECT_FALSE(fidoModeFromRawValue(2));
    EXPECT_FALSE(fidoModeFromRawValue(-1));
    // 9 still converts and 10 is already outside the range. A status added at the end has to move
    // both checks.
    EXPECT_EQ(fidoStatusFromRawValue(9), FIDOStatus::noAvailableCipherError);
    EXPECT_FALSE(fidoStatusFromRawValue(10));
    EXPECT_FALSE(FIDOResponse::failure(FIDOStatus::jsonError).json);
}

TEST(FIDORequestDecoding, U2FSignRequests)
{
    // appID and handles are compared for the decoding cases alone; the rejected ones leave them
    // empty.
    struct Case {
        const char* name;
        std::string text;
        bool decodes;
        std::string appID;
        std::vector<FIDOBytes> handles;
    };
    const auto handles = json::array({"AQID", "BAUG"});
    // The rows fix how the members give way. An appId that is empty, missing or not a string
    // becomes the origin. A keyHandles list made of strings is used in its order and may be empty,
    // but a list holding a non-string is ignored in favour of keyHandle. One string that does not
    // decode rejects the whole request: ["AQID", "A*B"] does not fall back to the valid keyHandle
    // that is also present.
    const Case cases[] = {
        {"plain", encoded(u2fSign()), true, "https://app.example.com", {{1, 2, 3}}},
        {"gzip", encoded(u2fSign(), true), true, "https://app.example.com", {{1, 2, 3}}},
        {"empty appId", encoded(with(u2fSign(), "appId", "")), true, origin, {{1, 2, 3}}},
        {"missing appId", encoded(with(u2fSign(), "appId", nullptr)), true, origin, {{1, 2, 3}}},
        {"numeric appId", encoded(with(u2fSign(), "appId", 5)), true, origin, {{1, 2, 3}}},
        {"keyHandles []", encoded(with(with(u2fSign(), "keyHandle", nullptr), "keyHandles", json::array())), true,
         "https://app.example.com", {}},
        {"keyHandles in order", encoded(with(u2fSign(), "keyHandles", handles)), true, "https://app.example.com",
         {{1, 2, 3}, {4, 5, 6}}},
        {"keyHandles [1] falls back", encoded(with(u2fSign(), "keyHandles", json::array({1}))), true,
         "https://app.example.com", {{1, 2, 3}}},
        {"keyHandles [1] and no keyHandle", encoded(with(with(u2fSign(), "keyHandle", nullptr), "keyHandles", json::array({1}))),
         false, "", {}},
        {"bad second key handle", encoded(with(u2fSign(), "keyHandles", json::array({"AQID", "A*B"}))), false, "", {}},
        {"no key handle", encoded(with(u2fSign(), "keyHandle", nullptr)), false, "", {}},
        {"no version", encoded(with(u2fSign(), "version", nullptr)), false, "", {}},
        {"numeric challenge", encoded(with(u2fSign(), "challenge", 1)), false, "", {}},
        {"bad challenge", encoded(with(u2fSign(), "challenge", "q8 3v")), false, "", {}},
        {"empty object", encoded(json::object()), false, "", {}},
        {"array", encoded(json::array({u2fSign()})), false, "", {}},
        {"white space in Base64", " " + encoded(u2fSign()), false, "", {}},
        {"URL-safe Base64", corvantis::base64URLSafeEncodedString(bytes(u2fSign().dump() + "\xff\xfe")), false, "", {}},
        {"not JSON", platform::base64Encode(bytes("{\"version\":")), false, "", {}},
        {"gzip magic, not gzip", platform::base64Encode(FIDOBytes{0x1F, 0x8B, '{', '}'}), false, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = FIDOAuthenticationRequest::create(FIDOMode::u2f, c.text, origin, "user");
        // Comparing against the expected bool checks both directions, a request that should not
        // exist as well as one that is missing. Rejected cases then skip the member checks, as
        // there is no object to read.
        ASSERT_EQ(request != nullptr, c.decodes);
        if (!request) continue;
        EXPECT_EQ(request->u2fAppID, c.appID);
        // The same bytes are expected in each decoding row, because none of those rows touches the
        // challenge.
        EXPECT_EQ(request->u2fChallenge, (FIDOBytes{0xAB, 0xCD, 0xEF}));
        EXPECT_EQ(request->u2fVersion, "U2F_V2");
        EXPECT_EQ(request->keyHandles, c.handles);
        EXPECT_EQ(request->username, "user");
        // A U2F request leaves the WebAuthn options unset, so their presence also tells which mode
        // the request was read in.
        EXPECT_FALSE(request->pkRequestOptions);
    }
}

TEST(FIDORequestDecoding, InflatingStopsAtOneMebibyte)
{
    // A valid request padded with a member that makes the JSON just over or under the limit.
    const auto padded = [](std::size_t length) {
        auto object = u2fSign();
        object["padding"] = "";
        const auto base = object.dump().size();
        // base already counts the quotes of the empty padding, and each space adds one byte
        // unescaped. The empty-padding object is 105 bytes long, so a length of 1000 takes 895
        // spaces. length must not be below base, or the unsigned subtraction wraps around.
        object["padding"] = std::string(length - base, ' ');
        return encoded(object, true);
    };
    // The limit is inclusive: exactly maximumInflatedLength bytes still decode and one more gives
    // no request. Both texts are compressed, because the limit applies to the inflated JSON and
    // not to the short text that arrives.
    EXPECT_TRUE(FIDOAuthenticationRequest::create(FIDOMode::u2f, padded(FIDORequest::maximumInflatedLength), origin, "u"));
    EXPECT_FALSE(FIDOAuthenticationRequest::create(FIDOMode::u2f, padded(FIDORequest::maximumInflatedLength + 1), origin, "u"));
}

TEST(FIDORequestDecoding, RegistrationRequests)
{
    // Registering needs no key handle, where signing fails without one. The version and the
    // challenge are left in place.
    const auto u2f = with(u2fSign(), "keyHandle", nullptr);
    EXPECT_TRUE(FIDORegistrationRequest::create(FIDOMode::u2f, encoded(u2f), origin, "u"));
    EXPECT_FALSE(FIDORegistrationRequest::create(FIDOMode::u2f, encoded(with(u2f, "challenge", nullptr)), origin, "u"));
    // FIDO2 mode reads no U2F members.
    const auto fido2 = FIDORegistrationRequest::create(FIDOMode::fido2, encoded(creation()), origin, "u");
    ASSERT_TRUE(fido2);
    EXPECT_FALSE(fido2->u2fAppID);
    EXPECT_TRUE(fido2->pkCreationOptions);
    // This object has a readable challenge but no rp, user or pubKeyCredParams, so FIDO2 mode
    // finds no creation options and makes no request.
    EXPECT_FALSE(FIDORegistrationRequest::create(FIDOMode::fido2, encoded(u2f), origin, "u"));
}

TEST(WebAuthnOptions, CreationOptions)
{
    struct Case {
        const char* name;
        json object;
        bool reads;
    };
    const auto descriptor = json{{"type", "public-key"}, {"id", "AQID"}};
    // A broken required part rejects the whole object, while lists are treated in two ways. An
    // empty pubKeyCredParams or one with entries that are not objects fails, but one with the
    // unlisted algorithm -35 still reads. An excluded credential of a foreign type does not fail
    // the read either.
    const Case cases[] = {
        {"complete", creation(), true},
        {"empty", json::object(), false},
        {"numeric rp member", with(creation(), "rp", {{"id", "example.com"}, {"port", 443}}), false},
        {"rp without id", with(creation(), "rp", {{"name", "Example"}}), false},
        {"empty rp", with(creation(), "rp", json::object()), false},
        {"empty user", with(creation(), "user", json::object()), false},
        {"user id not Base64url", with(creation(), "user", {{"id", "!"}, {"name", "u"}, {"displayName", "U"}}), false},
        {"user without displayName", with(creation(), "user", {{"id", "AQID"}, {"name", "u"}}), false},
        {"no challenge", with(creation(), "challenge", nullptr), false},
        {"empty pubKeyCredParams", with(creation(), "pubKeyCredParams", json::array()), false},
        {"pubKeyCredParams not objects", with(creation(), "pubKeyCredParams", json::array({-7})), false},
        {"alg -35 only", with(creation(), "pubKeyCredParams", json::array({{{"type", "public-key"}, {"alg", -35}}})), true},
        {"excludeCredentials []", with(creation(), "excludeCredentials", json::array()), true},
        {"excludeCredentials of another type",
         with(creation(), "excludeCredentials", json::array({{{"type", "secret"}, {"id", "AQID"}}})), true},
        {"excludeCredentials one", with(creation(), "excludeCredentials", json::array({descriptor})), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PublicKeyCredentialCreationOptions::fromDictionary(c.object).has_value(), c.reads);
    }

    // The minimal object shows the defaults: a timeout of 120000, attestation none, and no value
    // for the optional members that were not sent.
    const auto complete = *PublicKeyCredentialCreationOptions::fromDictionary(creation());
    EXPECT_EQ(complete.rp, (PublicKeyCredentialRpEntity{"example.com", "Example"}));
    EXPECT_EQ(complete.user, (PublicKeyCredentialUserEntity{bytes("user"), "user", "User", std::nullopt}));
    EXPECT_EQ(complete.challenge, (FIDOBytes{0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(complete.pubKeyCredParameters, (std::vector<PublicKeyCredentialParameters>{{"public-key", Algorithm::es256}}));
    EXPECT_EQ(complete.timeout, 120000u);
    EXPECT_FALSE(complete.excludeCredentials);
    EXPECT_FALSE(complete.authenticatorSelection);
    EXPECT_EQ(complete.attestation, PublicKeyCredentialCreationOptions::AttestationConveyancePreference::none);
    EXPECT_FALSE(complete.extensions);

    // Changes one member of the valid object and reads it. The result is dereferenced unchecked,
    // so this is for values that fromDictionary accepts.
    const auto read = [](const char* key, const json& value) {
        return *PublicKeyCredentialCreationOptions::fromDictionary(with(creation(), key, value));
    };
    // The read succeeds with an empty parameter list, so a caller cannot conclude from a
    // successful read that there is an algorithm to offer the key.
    EXPECT_TRUE(read("pubKeyCredParams", json::array({{{"type", "public-key"}, {"alg", -35}}})).pubKeyCredParameters.empty());
    // Entries are judged one at a time and the usable ones keep their order. The first stays,
    // since the type may be any string and -257.0 is a whole number. The empty object, the numeric
    // type and the boolean alg drop out, and -8 becomes eddsa: five entries give two.
    const auto params = read("pubKeyCredParams", json::array({{{"type", "x"}, {"alg", -257.0}},
                                                                json::object(),
                                                                {{"type", 1}, {"alg", -7}},
                                                                {{"type", "public-key"}, {"alg", true}},
                                                                {{"type", "public-key"}, {"alg", -8}}}));
    EXPECT_EQ(params.pubKeyCredParameters,
              (std::vector<PublicKeyCredentialParameters>{{"x", Algorithm::rs256}, {"public-key", Algorithm::eddsa}}));
    // Two different results for "nothing excluded": an empty list reads as no value, but a list
    // whose only entry was skipped reads as a present, empty vector. Testing the optional alone
    // does not tell whether there are ids.
    EXPECT_FALSE(read("excludeCredentials", json::array()).excludeCredentials);
    EXPECT_EQ(read("excludeCredentials", json::array({{{"type", "secret"}, {"id", "AQID"}}})).excludeCredentials,
              std::vector<Descriptor>{});

    using Attachment = AuthenticatorSelectionCriteria::AuthenticatorAttachment;
    struct Selection {
        json value;
        std::optional<AuthenticatorSelectionCriteria> criteria;
    };
    // Texts match by exact case, so "Platform" gives no attachment and "REQUIRED" falls back to
    // preferred. For requireResidentKey the number 1 counts as true, while 2 and the text "true"
    // count as false. An empty object gives criteria with their defaults; a value that is not an
    // object gives no criteria at all.
    const Selection selections[] = {
        {json::object(), AuthenticatorSelectionCriteria{}},
        {{{"authenticatorAttachment", "cross-platform"}, {"requireResidentKey", true}, {"userVerification", "required"}},
         AuthenticatorSelectionCriteria{Attachment::crossPlatform, true, UserVerificationRequirement::required}},
        {{{"authenticatorAttachment", "Platform"}, {"requireResidentKey", 1}, {"userVerification", "REQUIRED"}},
         AuthenticatorSelectionCriteria{std::nullopt, true, UserVerificationRequirement::preferred}},
        {{{"requireResidentKey", "true"}, {"userVerification", 2}},
         AuthenticatorSelectionCriteria{std::nullopt, false, UserVerificationRequirement::preferred}},
        {{{"requireResidentKey", 2}, {"userVerification", "discouraged"}},
         AuthenticatorSelectionCriteria{std::nullopt, false, UserVerificationRequirement::discouraged}},
        {"not an object", std::nullopt},
    };
    for (const auto& s : selections) {
        SCOPED_TRACE(s.value.dump());
        EXPECT_EQ(read("authenticatorSelection", s.value).authenticatorSelection, s.criteria);
    }

    using Preference = PublicKeyCredentialCreationOptions::AttestationConveyancePreference;
    EXPECT_EQ(read("attestation", "direct").attestation, Preference::direct);
    EXPECT_EQ(read("attestation", "indirect").attestation, Preference::indirect);
    // A preference that is not known, or is written in another case, becomes none and does not
    // reject the options.
    EXPECT_EQ(read("attestation", "enterprise").attestation, Preference::none);
    EXPECT_EQ(read("attestation", "Direct").attestation, Preference::none);
}

TEST(WebAuthnOptions, NumbersConvertOnlyExactly)
{
    struct Case {
        json timeout;
        std::uint64_t expected;
    };
    // A number is taken when it converts to an unsigned 64-bit value without loss: 2.0 gives 2 and
    // 0 stays 0. Otherwise the default of 120000 applies: 1.5 has a fraction, -1 is negative,
    // 1e300 is too large, and true and "5" are not numbers. The last row stands for a missing
    // member.
    const Case cases[] = {{5000, 5000},   {2.0, 2},        {1.5, 120000}, {-1, 120000},    {-1.0, 120000},
                          {true, 120000}, {"5", 120000},   {0, 0},        {1e300, 120000}, {nullptr, 120000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout.dump());
        auto object = requestOptions();
        // Assigning null would add a member holding null. Leaving it out matches what the with
        // helper does for the creation options two lines further on, so both readers see the same
        // case.
        if (!c.timeout.is_null()) object["timeout"] = c.timeout;
        EXPECT_EQ(PublicKeyCredentialRequestOptions::fromDictionary(object, origin)->timeout, c.expected);
        EXPECT_EQ(PublicKeyCredentialCreationOptions::fromDictionary(with(creation(), "timeout", c.timeout))->timeout, c.expected);
    }
}

TEST(WebAuthnOptions, RequestOptions)
{
    // Three ways to have no usable challenge: an empty object, another member alone, and a text
    // that does not decode. Each gives no options.
    EXPECT_FALSE(PublicKeyCredentialRequestOptions::fromDictionary(json::object(), origin));
    EXPECT_FALSE(PublicKeyCredentialRequestOptions::fromDictionary({{"rpId", "example.com"}}, origin));
    EXPECT_FALSE(PublicKeyCredentialRequestOptions::fromDictionary({{"challenge", "%%"}}, origin));

    const auto defaults = *PublicKeyCredentialRequestOptions::fromDictionary(requestOptions(), origin);
    // The fallback is the origin as passed in, with its scheme, and not just its host name. A
    // wrongly typed rpId, such as the 7 below, leads to the same value.
    EXPECT_EQ(defaults.rpId, origin);
    EXPECT_EQ(defaults.userVerification, UserVerificationRequirement::preferred);
    EXPECT_FALSE(defaults.allowCredentials);
    EXPECT_EQ(PublicKeyCredentialRequestOptions::fromDictionary(with(requestOptions(), "rpId", 7), origin)->rpId, origin);
    EXPECT_EQ(PublicKeyCredentialRequestOptions::fromDictionary(with(requestOptions(), "rpId", "example.com"), origin)->rpId,
              "example.com");
    EXPECT_EQ(PublicKeyCredentialRequestOptions::fromDictionary(with(requestOptions(), "userVerification", "Required"), origin)
                  ->userVerification,
              UserVerificationRequirement::preferred);
    EXPECT_FALSE(PublicKeyCredentialRequestOptions::fromDictionary(with(requestOptions(), "allowCredentials", json::array()), origin)
                     ->allowCredentials);
    // A list with an entry that is not an object counts as not sent, just like the empty list
    // above, and the options still read.
    EXPECT_FALSE(
        PublicKeyCredentialRequestOptions::fromDictionary(with(requestOptions(), "allowCredentials", json::array({1})), origin)
            ->allowCredentials);

    // The second id does not decode. Inside a list of objects that drops this one descriptor and
    // keeps the first, unlike U2F, where one bad key handle rejects the request.
    const auto sign = FIDOAuthenticationRequest::create(
        FIDOMode::fido2,
        encoded(with(requestOptions(), "allowCredentials",
                     json::array({{{"type", "public-key"}, {"id", "AQID"}}, {{"type", "public-key"}, {"id", "*"}}}))),
        origin, "u");
    ASSERT_TRUE(sign);
    // In FIDO2 mode the credentials are found in allowCredentials; the U2F list of key handles
    // stays empty even though an id was sent.
    EXPECT_TRUE(sign->keyHandles.empty());
    EXPECT_EQ(sign->pkRequestOptions->allowCredentials, (std::vector<Descriptor>{{Descriptor::PublicKeyCredentialType::publicKey,
                                                                                 {1, 2, 3}, std::nullopt}}));
    EXPECT_FALSE(FIDOAuthenticationRequest::create(FIDOMode::fido2, encoded(json{{"rpId", "x"}}), origin, "u"));
}

TEST(WebAuthnOptions, Descriptors)
{
    using Transport = Descriptor::AuthenticatorTransport;
    struct Case {
        const char* name;
        json object;
        std::optional<std::vector<Transport>> transports;
        bool reads;
    };
    const json base = {{"type", "public-key"}, {"id", "AQID"}};
    // Unknown transports are skipped and the rest keep their order, so usb, carrier-pigeon, nfc
    // becomes usb, nfc. Case counts: "USB" is dropped. If one entry is not a string, the whole
    // transport list is ignored, but the descriptor still reads. The type and the id are strict: a
    // type in another case or an undecodable id gives no descriptor.
    const Case cases[] = {
        {"plain", base, std::nullopt, true},
        {"transports order", with(base, "transports", json::array({"usb", "carrier-pigeon", "nfc"})),
         std::vector{Transport::usb, Transport::nfc}, true},
        {"every transport", with(base, "transports", json::array({"lightning", "internal", "ble", "USB"})),
         std::vector{Transport::lightning, Transport::internalTransport, Transport::ble}, true},
        {"transports not texts", with(base, "transports", json::array({"usb", 1})), std::nullopt, true},
        {"empty", json::object(), std::nullopt, false},
        {"other type", with(base, "type", "Public-Key"), std::nullopt, false},
        {"no id", with(base, "id", nullptr), std::nullopt, false},
        {"bad id", with(base, "id", "A=B"), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto descriptor = Descriptor::fromDictionary(c.object);
        ASSERT_EQ(descriptor.has_value(), c.reads);
        if (!descriptor) continue;
        EXPECT_EQ(descriptor->id, (FIDOBytes{1, 2, 3}));
        EXPECT_EQ(descriptor->transports, c.transports);
    }
}

TEST(FIDOClientData, MembersByKindAndMode)
{
    // The path after the host is there on purpose: it gives the escaping check a solidus beyond
    // the two of the scheme, and shows that the origin is written in full.
    const auto u2fOrigin = std::string("https://vpn.example.com/login");
    // The challenge has both characters that are special to URL-safe Base64, - and _, and the
    // client data must show them unchanged.
    const auto sign = FIDOAuthenticationRequest::create(FIDOMode::u2f, encoded(with(u2fSign(), "challenge", "q83v-_8")), u2fOrigin, "u");
    const auto registration = FIDORegistrationRequest::create(FIDOMode::u2f, encoded(u2fSign()), u2fOrigin, "u");
    const auto get = FIDOAuthenticationRequest::create(FIDOMode::fido2, encoded(requestOptions()), u2fOrigin, "u");
    const auto create = FIDORegistrationRequest::create(FIDOMode::fido2, encoded(creation()), u2fOrigin, "u");
    ASSERT_TRUE(sign && registration && get && create);
    struct Case {
        std::shared_ptr<FIDORequest> request;
        json members;
    };
    // U2F names the kind of call in typ and FIDO2 in type. The comparison covers the whole object,
    // so an additional member would fail it as well.
    const Case cases[] = {
        {sign, {{"challenge", "q83v-_8"}, {"origin", u2fOrigin}, {"typ", "navigator.id.getAssertion"}}},
        {registration, {{"challenge", "q83v"}, {"origin", u2fOrigin}, {"typ", "navigator.id.finishEnrollment"}}},
        {get, {{"type", "webauthn.get"}, {"challenge", "q83v"}, {"origin", u2fOrigin}}},
        {create, {{"type", "webauthn.create"}, {"challenge", "q83v"}, {"origin", u2fOrigin}}},
    };
    for (const auto& c : cases) {
        const auto data = c.request->clientData();
        ASSERT_TRUE(data);
        const auto written = text(*data);
        SCOPED_TRACE(written);
        // Compared after parsing, which makes the order of the members irrelevant and undoes the
        // escaping. What the raw text looks like is therefore checked separately below.
        EXPECT_EQ(json::parse(written), c.members);
        // Compact, and every solidus escaped.
        EXPECT_EQ(written.find(' '), std::string::npos);
        // In the bytes themselves this reads https:\/\/vpn.example.com\/login; the doubled
        // backslashes belong to the C++ literal.
        EXPECT_NE(written.find("https:\\/\\/vpn.example.com\\/login"), std::string::npos);
        // A second call must return the same bytes. The key signs a hash of this text, so a server
        // could not verify the signature against a text that was written differently.
        EXPECT_EQ(c.request->clientData(), data);
    }
}

TEST(FIDOClientData, OneTextForEveryThread)
{
    const auto request = FIDOAuthenticationRequest::create(FIDOMode::u2f, encoded(u2fSign()), origin, "u");
    ASSERT_TRUE(request);
    // Sized before the threads start, so the references handed to them stay valid. Each thread
    // writes its own slot, and the joins come before the first read, so the vector needs no lock.
    std::vector<std::optional<FIDOBytes>> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&request, &slot] { slot = request->clientData(); });
    for (auto& thread : threads) thread.join();
    for (const auto& data : seen) {
        ASSERT_TRUE(data);
        EXPECT_EQ(data, seen.front());
    }
    EXPECT_EQ(request->clientData(), seen.front());
}

TEST(FIDOClientData, AnOriginThatIsNotUTF8GivesNone)
{
    // The byte FF never occurs in UTF-8, so the origin cannot be put into JSON text. Creating the
    // request still succeeds; the failure appears first when the client data is asked for, which
    // is why callers have to check that result.
    const auto request = FIDOAuthenticationRequest::create(FIDOMode::u2f, encoded(u2fSign()), "https://\xff", "u");
    ASSERT_TRUE(request);
    EXPECT_FALSE(request->clientData());
}

TEST(FIDOFacets, ChecksThatNeedNoDownload)
{
    struct Case {
        FIDOMode mode;
        std::string appID;
        std::string origin;
        FIDOStatus status;
    };
    // FIDO2 requests pass without a look at the origin. For U2F the same host over https is
    // enough, whatever the path, and the port 8443 does not matter either. An http appID, another
    // host with a port, and a URL that does not parse on either side end in validationError.
    const Case cases[] = {
        {FIDOMode::fido2, "", "anything", FIDOStatus::ok},
        {FIDOMode::u2f, "https://vpn.example.com", "https://vpn.example.com", FIDOStatus::ok},
        {FIDOMode::u2f, "https://vpn.example.com/app-id.json", "https://vpn.example.com", FIDOStatus::ok},
        {FIDOMode::u2f, "https://vpn.example.com:8443/x", "https://vpn.example.com", FIDOStatus::ok},
        {FIDOMode::u2f, "http://vpn.example.com/x", "https://vpn.example.com", FIDOStatus::validationError},
        {FIDOMode::u2f, "https://other.example.com:8443/x", "https://vpn.example.com", FIDOStatus::validationError},
        {FIDOMode::u2f, "https://[other/x", "https://vpn.example.com", FIDOStatus::validationError},
        {FIDOMode::u2f, "https://other.example.com/x", "https://vpn.example.com/%zz", FIDOStatus::validationError},
    };
    for (const auto& c : cases) {
        // The guard below keeps the table honest: an expected failure must have a URL that does
        // not parse, an appID without https, or a port in it. Its search for a colon starts at
        // index 6 to step over the one at index 5 of "https:".
        SCOPED_TRACE(c.appID + " for " + c.origin);
        // None of these may fetch anything: only one of the two that parse needs a host at all.
        if (c.status != FIDOStatus::ok) ASSERT_FALSE(platform::URL::parse(c.appID) && platform::URL::parse(c.origin) &&
                                                      c.appID.rfind("https://", 0) == 0 && c.appID.find(':', 6) == std::string::npos);
        // The appID of a row reaches U2F requests only. The FIDO2 row sends plain request options,
        // so its appID shows up in the trace alone.
        auto object = u2fSign();
        object["appId"] = c.appID;
        const auto request = FIDOAuthenticationRequest::create(
            c.mode, encoded(c.mode == FIDOMode::u2f ? object : requestOptions()), c.origin, "u");
        ASSERT_TRUE(request);
        EXPECT_EQ(request->validateFacet(), c.status);
    }
}

} // namespace
} // namespace tamberlyn

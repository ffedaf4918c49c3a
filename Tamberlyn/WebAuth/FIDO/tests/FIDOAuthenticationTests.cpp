// Registration on every attached key and sign on the found key, on software keys, with the
// libfido2 calls recorded.
#include "Tamberlyn/WebAuth/FIDO/FIDOAuthentication.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <openssl/evp.h>

#include "CorvantisCore/Core/DataEncodings.hpp"
#include "Tamberlyn/WebAuth/FIDO/FIDOCalls.hpp"
#include "Tamberlyn/WebAuth/FIDO/tests/softkey/FIDOTestValues.hpp"
#include "Tamberlyn/WebAuth/FIDO/tests/softkey/RecordedFIDOCalls.hpp"
#include "Tamberlyn/WebAuth/FIDO/tests/softkey/SoftwareSecurityKey.hpp"
#include "platform/foundation/Base64.hpp"

namespace tamberlyn {
namespace {

using nlohmann::json;
using test::SoftwareSecurityKey;
using namespace std::chrono_literals;

using test::appID;
using test::encoded;
using test::origin;
using test::sha256;

std::string url64(const FIDOBytes& bytes) { return corvantis::base64URLSafeEncodedString(bytes); }

json u2fRegistration() { return {{"version", "U2F_V2"}, {"challenge", "q83vEjRWeJA"}, {"appId", appID}}; }

// The default offers es256 alone; tests about the choice of algorithm pass their own list, whose
// order is kept.
json creation(json parameters = json::array({{{"type", "public-key"}, {"alg", -7}}}))
{
    return {{"rp", {{"id", "example.com"}, {"name", "Example"}}},
            {"user", {{"id", "AQIDBA"}, {"name", "user"}, {"displayName", "User"}}},
            {"challenge", "q83vEjRWeJA"},
            {"pubKeyCredParams", std::move(parameters)}};
}

// Gives null when create refuses the request, so tests that dereference the result assert it
// first.
std::shared_ptr<FIDORegistrationRequest> registration(FIDOMode mode, const json& object)
{
    return FIDORegistrationRequest::create(mode, encoded(object), origin, "user");
}

// The calls from the registration's own credential on: the key's open and listing left out.
std::vector<std::string> fromCredential(const std::vector<std::string>& names)
{
    // When no credential was made, find returns the end and the result is empty, so the comparison
    // with the expected order fails cleanly.
    const auto first = std::find(names.begin(), names.end(), "fido_cred_new");
    return {first, names.end()};
}

// Wraps one entry of the installed table to see its arguments.
template <class Entry, class Spy>
void spyOn(Entry FIDOCalls::*entry, Spy spy)
{
    // Copies the installed table, swaps one entry and installs the copy. The spy gets the former
    // entry and forwards to it, so the recording underneath still sees the call. Spies capture the
    // test's local vectors by reference and must not be called after those are gone.
    FIDOCalls calls = fidoCalls();
    calls.*entry = spy(calls.*entry);
    setFIDOCalls(std::move(calls));
}

// Holds the call recorder, so each test starts with its own record. Tests that check exact counts
// or orders in several steps clear it between them.
struct FIDOAuthenticationTest : ::testing::Test {
    // Tries 100 times with 20 ms between, about 2 seconds in all, and returns null if the single
    // instance is still held after that. Callers assert the result.
    std::shared_ptr<FIDOAuthentication> acquire()
    {
        // An instance of an earlier test may still be ending with its work items.
        for (int tries = 0; tries < 100; ++tries) {
            if (auto instance = FIDOAuthentication::acquire({})) return instance;
            std::this_thread::sleep_for(20ms);
        }
        return nullptr;
    }
    test::RecordedFIDOCalls calls;
};

TEST_F(FIDOAuthenticationTest, RegistrationFirstTouchWinsAndTheOtherKeysCallIsStopped)
{
    for (const auto mode : {FIDOMode::u2f, FIDOMode::fido2}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // The counts below are exact, so the calls of the U2F round must not carry over into the
        // FIDO2 one.
        calls.clear();
        SoftwareSecurityKey touched({.name = "touched", .touchDelay = 200ms});
        // Without a touch delay value this key is not touched at all: its call ends only by being
        // stopped, which is what the test needs to observe.
        SoftwareSecurityKey untouched({.name = "untouched", .touchDelay = std::nullopt});
        test::installSoftwareKeys({&touched, &untouched});
        auto fido = acquire();
        ASSERT_TRUE(fido);
        const auto request = registration(mode, mode == FIDOMode::u2f ? u2fRegistration() : creation());
        ASSERT_TRUE(request);

        const auto started = std::chrono::steady_clock::now();
        const auto answer = fido->registerOnEveryKey(request);
        EXPECT_EQ(answer.status, FIDOStatus::ok);
        ASSERT_TRUE(answer.json);
        // The first touch comes after 200 ms. The 5 seconds leave room for a slow machine and
        // still show that the answer did not wait for the untouched key.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        // The untouched key's call was stopped: the instance goes once its work item has ended.
        fido.reset();
        // Also a barrier: the counts that follow are read after the stopped work item has ended
        // and closed its key. The acquired instance is a temporary and is released at the end of
        // the statement, ready for the next mode.
        EXPECT_TRUE(acquire());
        EXPECT_EQ(calls.count("fido_dev_make_cred"), 2u);
        EXPECT_GE(calls.count("fido_dev_cancel"), 1u);
        EXPECT_GE(calls.count("fido_dev_interrupt"), 1u);
        // Equal counts mean that each opened handle was closed, on the winning key as well as on
        // the stopped one.
        EXPECT_EQ(calls.count("fido_dev_open_with_info"), calls.count("fido_dev_close"));
        const auto keyCalls = untouched.calls();
        // libfido2 sends CTAPHID_CANCEL only on a FIDO2 handle; the U2F one the interrupt ended.
        EXPECT_EQ(std::count(keyCalls.begin(), keyCalls.end(), "CANCEL") > 0, mode == FIDOMode::fido2);
    }
}

// A key that refuses at once must not end the wait while another key still waits for a touch.
TEST_F(FIDOAuthenticationTest, RegistrationWaitsForTheLastKeyWhenOneRefusesEarly)
{
    SoftwareSecurityKey refusing({.name = "refusing"});
    SoftwareSecurityKey touched({.name = "touched", .touchDelay = 300ms});
    // The credential lies under the relying party of creation(), so listing its id as excluded
    // makes this key refuse while the other one does not know it.
    const auto held = refusing.addCredential(sha256("example.com"));
    test::installSoftwareKeys({&refusing, &touched});
    auto object = creation();
    object["excludeCredentials"] = json::array({{{"type", "public-key"}, {"id", url64(held)}}});
    const auto request = registration(FIDOMode::fido2, object);
    ASSERT_TRUE(request);
    auto fido = acquire();
    ASSERT_TRUE(fido);
    const auto answer = fido->registerOnEveryKey(request);
    // The refusal comes well before the 300 ms touch. Taking the first result of any kind as the
    // answer would give an error here.
    EXPECT_EQ(answer.status, FIDOStatus::ok);
}

TEST_F(FIDOAuthenticationTest, RegistrationWithoutAnAcceptingKeyAnswersNoDevice)
{
    auto fido = acquire();
    ASSERT_TRUE(fido);
    // No key: at once, no work item.
    test::installSoftwareKeys({});
    EXPECT_EQ(fido->registerOnEveryKey(registration(FIDOMode::u2f, u2fRegistration())).status, FIDOStatus::noDeviceError);
    // With an empty listing the registration answers before it builds a credential.
    EXPECT_EQ(calls.count("fido_cred_new"), 0u);

    // Every key refuses, each holding an excluded credential: no device, not time-out.
    SoftwareSecurityKey first({.name = "first"});
    SoftwareSecurityKey second({.name = "second"});
    test::installSoftwareKeys({&first, &second});
    auto object = creation();
    // The credentials are added while the list is built, so both keys hold theirs before the
    // registration starts. Each key refuses because of its own entry.
    object["excludeCredentials"] =
        json::array({{{"type", "public-key"}, {"id", url64(first.addCredential(sha256("example.com")))}},
                     {{"type", "public-key"}, {"id", url64(second.addCredential(sha256("example.com")))}}});
    const auto request = registration(FIDOMode::fido2, object);
    ASSERT_TRUE(request);
    EXPECT_EQ(fido->registerOnEveryKey(request).status, FIDOStatus::noDeviceError);
    // Both keys were really asked. The earlier call without keys made no such call, so the record
    // needs no clearing for this count.
    EXPECT_EQ(calls.count("fido_dev_make_cred"), 2u);

    // A failing facet check answers before any key is opened.
    calls.clear();
    auto foreign = u2fRegistration();
    // Another host and plain http, against the https origin that registration() passes, so the
    // application id cannot be a facet match.
    foreign["appId"] = "http://elsewhere.example.net/app-id.json";
    EXPECT_EQ(fido->registerOnEveryKey(registration(FIDOMode::u2f, foreign)).status, FIDOStatus::validationError);
    EXPECT_EQ(calls.count("fido_dev_open_with_info"), 0u);
}

TEST_F(FIDOAuthenticationTest, RegistrationCallOrderPerMode)
{
    SoftwareSecurityKey key({.name = "key"});
    test::installSoftwareKeys({&key});
    auto fido = acquire();
    ASSERT_TRUE(fido);

    ASSERT_EQ(fido->registerOnEveryKey(registration(FIDOMode::u2f, u2fRegistration())).status, FIDOStatus::ok);
    // For U2F the handle is forced to that protocol before the credential is filled, and no user
    // or exclusion is set. The device is closed and freed before the credential is.
    EXPECT_EQ(fromCredential(calls.names()),
              (std::vector<std::string>{"fido_cred_new", "fido_dev_force_u2f", "fido_cred_set_type",
                                        "fido_cred_set_clientdata_hash", "fido_cred_set_rp", "fido_dev_make_cred",
                                        "fido_dev_close", "fido_dev_free", "fido_cred_free"}));

    calls.clear();
    auto object = creation();
    // Two ids the key does not hold: the registration still succeeds, and the order shows one
    // fido_cred_exclude for each of them.
    object["excludeCredentials"] = json::array({{{"type", "public-key"}, {"id", url64(FIDOBytes(16, 1))}},
                                                {{"type", "public-key"}, {"id", url64(FIDOBytes(16, 2))}}});
    ASSERT_EQ(fido->registerOnEveryKey(registration(FIDOMode::fido2, object)).status, FIDOStatus::ok);
    // FIDO2 drops fido_dev_force_u2f and adds the user and the exclusions, all set before
    // fido_dev_make_cred, since the key sees only what the credential holds at that moment.
    EXPECT_EQ(fromCredential(calls.names()),
              (std::vector<std::string>{"fido_cred_new", "fido_cred_set_type", "fido_cred_set_clientdata_hash",
                                        "fido_cred_set_rp", "fido_cred_set_user", "fido_cred_exclude",
                                        "fido_cred_exclude", "fido_dev_make_cred", "fido_dev_close", "fido_dev_free",
                                        "fido_cred_free"}));
}

TEST_F(FIDOAuthenticationTest, RegistrationAlgorithmAndRelyingParty)
{
    SoftwareSecurityKey key({.name = "key"});
    test::installSoftwareKeys({&key});
    auto fido = acquire();
    ASSERT_TRUE(fido);
    std::vector<int> types;
    std::vector<std::pair<std::string, std::string>> parties;
    spyOn(&FIDOCalls::cred_set_type, [&](auto inner) {
        return [&types, inner](fido_cred_t* cred, int type) {
            types.push_back(type);
            return inner(cred, type);
        };
    });
    spyOn(&FIDOCalls::cred_set_rp, [&](auto inner) {
        // Both texts are copied into the vector, because the pointers need not stay valid after
        // the call.
        return [&parties, inner](fido_cred_t* cred, const char* id, const char* name) {
            parties.emplace_back(id, name);
            return inner(cred, id, name);
        };
    });

    // The first acceptable entry, not the strongest; no name: the identifier.
    auto object = creation(json::array({{{"type", "other"}, {"alg", -257}},
                                        {{"type", "public-key"}, {"alg", -8}},
                                        {{"type", "public-key"}, {"alg", -7}}}));
    object["rp"].erase("name");
    EXPECT_EQ(fido->registerOnEveryKey(registration(FIDOMode::fido2, object)).status, FIDOStatus::ok);
    // The first entry is skipped for its type even though -257 is a known algorithm. The second,
    // -8, is taken, and the -7 after it is not considered.
    EXPECT_EQ(types, std::vector<int>{COSE_EDDSA});
    EXPECT_EQ(parties, (std::vector<std::pair<std::string, std::string>>{{"example.com", "example.com"}}));

    // No "public-key" entry: the key is closed again without a key call.
    calls.clear();
    // The request is still created: an unusable algorithm list shows up at the registration and
    // not at parsing.
    const auto none = registration(FIDOMode::fido2, creation(json::array({{{"type", "other"}, {"alg", -7}}})));
    ASSERT_TRUE(none);
    const auto device = FIDODevice::availableDevices(FIDOMode::fido2);
    ASSERT_EQ(device.size(), 1u);
    // Drops whatever the listing recorded, so that the counts below belong to registerOnDevice
    // alone.
    calls.clear();
    // Called on one device directly, and not through registerOnEveryKey, so the test sees the
    // precise status and can look at the device afterwards.
    EXPECT_EQ(fido->registerOnDevice(*none, device[0]).status, FIDOStatus::noAvailableCipherError);
    EXPECT_EQ(calls.count("fido_dev_make_cred"), 0u);
    EXPECT_EQ(calls.count("fido_dev_open_with_info"), 1u);
    EXPECT_EQ(calls.count("fido_dev_close"), 1u);
    // The handle is cleared with the close, so a later use of this device does not meet a closed
    // handle.
    EXPECT_EQ(device[0]->handle(), nullptr);
}

TEST_F(FIDOAuthenticationTest, RegistrationUserVerificationOnlyOnAKeyWithUV)
{
    // For keyUV, nullopt is a key that does not report user verification and false is one that
    // reports having none. For expected, nullopt means that fido_cred_set_uv is not called, which
    // differs from a call with FIDO_OPT_OMIT.
    struct Case {
        const char* requirement; // none: no authenticatorSelection
        std::optional<bool> keyUV;
        std::optional<fido_opt_t> expected;
    };
    // The requirement counts only when the key reports user verification as true: required then
    // gives TRUE, preferred OMIT and discouraged FALSE. On the other keys even required sets
    // nothing.
    const Case cases[] = {
        {"required", std::nullopt, std::nullopt},   {"required", false, std::nullopt},
        {"required", true, FIDO_OPT_TRUE},          {"preferred", true, FIDO_OPT_OMIT},
        {"discouraged", true, FIDO_OPT_FALSE},      {nullptr, true, std::nullopt},
    };
    auto fido = acquire();
    ASSERT_TRUE(fido);
    std::vector<fido_opt_t> set;
    // Installed once for all cases; the vector is cleared at the start of each round instead, so
    // spies do not pile up.
    spyOn(&FIDOCalls::cred_set_uv, [&](auto inner) {
        return [&set, inner](fido_cred_t* cred, fido_opt_t value) {
            set.push_back(value);
            return inner(cred, value);
        };
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.requirement ? c.requirement : "none") + " " +
                     (c.keyUV ? (*c.keyUV ? "uv" : "no uv") : "uv unknown"));
        set.clear();
        SoftwareSecurityKey key({.name = "key", .uv = c.keyUV});
        test::installSoftwareKeys({&key});
        auto object = creation();
        if (c.requirement) object["authenticatorSelection"] = {{"userVerification", c.requirement}};
        // The status is left unread, as the case is about the option that was set and not about
        // whether the key then accepts it.
        fido->registerOnEveryKey(registration(FIDOMode::fido2, object));
        // The whole vector is compared, so setting the option twice would fail as well.
        if (c.expected)
            EXPECT_EQ(set, std::vector<fido_opt_t>{*c.expected});
        else
            EXPECT_TRUE(set.empty());
    }
}

TEST_F(FIDOAuthenticationTest, SignAsksForPresenceWithTheOneFoundHandle)
{
    SoftwareSecurityKey key({.name = "key", .cbor = false});
    const auto handle = key.addCredential(sha256(appID));
    test::installSoftwareKeys({&key});
    // The handle the key does not know comes first, so a search that simply took the first entry
    // would fail the comparison with handle.
    const json object = {{"version", "U2F_V2"}, {"challenge", "q83vEjRWeJA"}, {"appId", appID},
                         {"keyHandles", {url64(FIDOBytes(64, 9)), url64(handle)}}};
    const auto request = FIDOAuthenticationRequest::create(FIDOMode::u2f, encoded(object), origin, "user");
    ASSERT_TRUE(request);
    const auto found = FIDODevice::findCredentialDevice(*request);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->second, handle);

    auto fido = acquire();
    ASSERT_TRUE(fido);
    std::vector<fido_opt_t> presence;
    // Installed after the search, which may make assertions of its own, so presence records just
    // what authenticate sets.
    spyOn(&FIDOCalls::assert_set_up, [&](auto inner) {
        return [&presence, inner](fido_assert_t* assertion, fido_opt_t value) {
            presence.push_back(value);
            return inner(assertion, value);
        };
    });
    calls.clear();
    const auto answer = fido->authenticate(*request, found->second, found->first);
    EXPECT_EQ(answer.status, FIDOStatus::ok);
    EXPECT_EQ(presence, std::vector<fido_opt_t>{FIDO_OPT_TRUE});
    // The argument narrows the record to these names. The single fido_assert_allow_cred shows that
    // the found handle alone is passed, although the request listed two. Unlike registration, the
    // protocol is forced before the assertion is created.
    EXPECT_EQ(calls.names({"fido_assert_new", "fido_dev_force_u2f", "fido_assert_allow_cred", "fido_dev_get_assert",
                           "fido_dev_close", "fido_assert_free"}),
              (std::vector<std::string>{"fido_dev_force_u2f", "fido_assert_new", "fido_assert_allow_cred",
                                        "fido_dev_get_assert", "fido_dev_close", "fido_assert_free"}));
    EXPECT_EQ(found->first->handle(), nullptr);
}

TEST_F(FIDOAuthenticationTest, OneInstanceAtATime)
{
    auto first = acquire();
    ASSERT_TRUE(first);
    // Calls the class directly, because the fixture's acquire would retry for about 2 seconds
    // before giving up.
    EXPECT_FALSE(FIDOAuthentication::acquire({}));
    first.reset();
    // No registration was started, so no work item keeps the instance alive and one attempt is
    // enough after the reset.
    EXPECT_TRUE(FIDOAuthentication::acquire({}));
}

} // namespace
} // namespace tamberlyn

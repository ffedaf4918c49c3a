// The attached keys on software keys: listing, probing, opening, the key search and stopping a
// waiting key call.
#include "Tamberlyn/WebAuth/FIDO/FIDODevice.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <openssl/evp.h>

#include "CorvantisCore/Core/DataEncodings.hpp"
#include "Tamberlyn/WebAuth/FIDO/FIDOCalls.hpp"
#include "Tamberlyn/WebAuth/FIDO/FIDODeviceManifest.hpp"
#include "Tamberlyn/WebAuth/FIDO/tests/softkey/FIDOTestValues.hpp"
#include "Tamberlyn/WebAuth/FIDO/tests/softkey/RecordedFIDOCalls.hpp"
#include "Tamberlyn/WebAuth/FIDO/tests/softkey/SoftwareSecurityKey.hpp"
#include "platform/foundation/Base64.hpp"

namespace tamberlyn {
namespace {

using nlohmann::json;
using test::SoftwareKeyOptions;
using test::SoftwareSecurityKey;
using namespace std::chrono_literals;

using test::appID;
using test::encoded;
using test::origin;
using test::sha256;

// Every libfido2 call recorded; opened and closed handles counted from the record.
struct FIDODeviceTest : ::testing::Test {
    std::size_t opened() const { return calls.count("fido_dev_open_with_info"); }
    std::size_t closed() const { return calls.count("fido_dev_close"); }
    test::RecordedFIDOCalls calls;
};


TEST_F(FIDODeviceTest, ListingKeepsAU2FOnlyKeyOnlyInU2FMode)
{
    SoftwareSecurityKey both({.name = "both"});
    SoftwareSecurityKey u2fOnly({.name = "u2f-only", .cbor = false});
    // The order given here is the order of the listing below: both comes first, so in U2F mode the
    // key without CBOR sits at index 1.
    test::installSoftwareKeys({&both, &u2fOnly});

    const auto fido2 = FIDODevice::availableDevices(FIDOMode::fido2);
    ASSERT_EQ(fido2.size(), 1u);
    EXPECT_EQ(fido2[0]->path, both.path());
    EXPECT_TRUE(fido2[0]->supportsFIDO2);

    // U2F mode takes in the FIDO2 key as well, since such a key can also answer U2F. The
    // supportsFIDO2 flag then tells the two apart.
    const auto u2f = FIDODevice::availableDevices(FIDOMode::u2f);
    ASSERT_EQ(u2f.size(), 2u);
    EXPECT_EQ(u2f[1]->path, u2fOnly.path());
    EXPECT_FALSE(u2f[1]->supportsFIDO2);
    // Each listing probes every key and closes it again.
    EXPECT_EQ(opened(), 4u);
    // The key left out of the FIDO2 listing counts too: two listings over two keys make 2 x 2 = 4
    // opens, although the first listing returned one device.
    EXPECT_EQ(closed(), 4u);
    for (const auto& device : u2f) EXPECT_EQ(device->handle(), nullptr);

    test::installSoftwareKeys({});
    EXPECT_TRUE(FIDODevice::availableDevices(FIDOMode::u2f).empty());
}

TEST_F(FIDODeviceTest, OptionsAndExtensionsAsTheKeyReportsThem)
{
    SoftwareSecurityKey withOptions({.name = "options", .up = true, .rk = false, .uv = true, .extensions = {"credProtect"}});
    SoftwareSecurityKey u2fOnly({.name = "u2f-only", .cbor = false});
    // An option set to nullopt is not reported at all, which differs from reporting it as false.
    // With up and rk left out, this key sends an option list with nothing in it.
    SoftwareSecurityKey noOptions({.name = "no-options", .up = std::nullopt, .rk = std::nullopt});
    test::installSoftwareKeys({&withOptions, &u2fOnly, &noOptions});
    const auto devices = FIDODevice::availableDevices(FIDOMode::u2f);
    ASSERT_EQ(devices.size(), 3u);
    // An empty option list is an empty map, not none.
    EXPECT_EQ(devices[2]->options, (std::map<std::string, bool>{}));
    // Extensions do not follow the options here: a key without extensions gives nullopt, not an
    // empty vector. Code that reads them must handle both forms of "nothing".
    EXPECT_EQ(devices[2]->extensions, std::nullopt);
    EXPECT_EQ(devices[0]->options, (std::map<std::string, bool>{{"rk", false}, {"up", true}, {"uv", true}}));
    EXPECT_EQ(devices[0]->extensions, std::vector<std::string>{"credProtect"});
    // A key without CBOR has no option list to report, so the field stays nullopt. That is how it
    // differs from devices[2], whose list exists but is empty.
    EXPECT_EQ(devices[1]->options, std::nullopt);
    EXPECT_EQ(devices[1]->extensions, std::nullopt);
    // Two closed devices: both without handle.
    EXPECT_TRUE(*devices[0] == *devices[1]);
    // Opening gives devices[0] a handle, and that alone turns the comparison false. The different
    // options of the two keys did not keep them from being equal while both were closed.
    ASSERT_TRUE(devices[0]->open());
    EXPECT_FALSE(*devices[0] == *devices[1]);
    devices[0]->close();
}

TEST_F(FIDODeviceTest, KeyGoneAfterListingOpensWithoutHandleAndItsCallLeavesMinusOne)
{
    SoftwareSecurityKey key({.name = "gone"});
    test::installSoftwareKeys({&key});
    const auto devices = FIDODevice::availableDevices(FIDOMode::fido2);
    ASSERT_EQ(devices.size(), 1u);

    // Another key takes the place of the listed one, so the system still has a device list but no
    // entry with the path that devices[0] remembers.
    SoftwareSecurityKey other({.name = "other"});
    test::installSoftwareKeys({&other});
    // A true result does not promise a handle: the open succeeds because there was a list to look
    // through. Callers have to check handle() too before they count on the key.
    EXPECT_TRUE(devices[0]->open());
    EXPECT_EQ(devices[0]->handle(), nullptr);
    fido_cred_t* credential = fido_cred_new();
    // Set beforehand because makeCredential reports through this argument and returns nothing
    // here. Without a handle the caller must still find -1 and not FIDO_OK, which is 0.
    int result = -1;
    devices[0]->makeCredential(credential, std::nullopt, result);
    EXPECT_EQ(result, -1);
    fido_cred_free(&credential);

    // No list at all: the open fails.
    test::installSoftwareKeys({});
    EXPECT_FALSE(devices[0]->open());
}

TEST_F(FIDODeviceTest, KeySearchAnswersTheLastHeldHandleAndClosesEveryKey)
{
    // No touch ever comes on either key, so the search has to finish with probes that do not wait
    // for one. A probe that asked for presence would hang this test.
    SoftwareSecurityKey first({.name = "first", .cbor = false, .touchDelay = std::nullopt});
    SoftwareSecurityKey second({.name = "second", .cbor = false, .touchDelay = std::nullopt});
    const auto appHash = sha256(appID);
    const auto onFirst = first.addCredential(appHash);
    const auto onSecond = second.addCredential(appHash);
    test::installSoftwareKeys({&first, &second});

    // Both handles belong to the same appId, one on each key, so each key recognizes exactly one
    // of the two and the search has two possible answers.
    const json object = {{"version", "U2F_V2"},
                         {"challenge", "q83vEjRWeJA"},
                         {"appId", appID},
                         {"keyHandles", {corvantis::base64URLSafeEncodedString(onFirst), corvantis::base64URLSafeEncodedString(onSecond)}}};
    const auto request = FIDOAuthenticationRequest::create(FIDOMode::u2f, encoded(object), origin, "user");
    ASSERT_TRUE(request);
    ASSERT_EQ(request->keyHandles.size(), 2u);

    const auto found = FIDODevice::findCredentialDevice(*request);
    ASSERT_TRUE(found);
    // The first key already matches onFirst, yet the answer is the second key with onSecond: a
    // later match replaces an earlier one. Stopping at the first match would change which key is
    // asked to sign.
    EXPECT_EQ(found->first->path, second.path());
    EXPECT_EQ(found->second, onSecond);
    EXPECT_EQ(found->first->handle(), nullptr);
    EXPECT_EQ(opened(), closed());

    // A handle no key holds: none, every key closed again.
    auto unknown = object;
    // 64 bytes of value 7, a handle that neither key created. The request itself still decodes, so
    // the empty answer comes from the search and not from the decoding.
    unknown["keyHandles"] = {corvantis::base64URLSafeEncodedString(FIDOBytes(64, 7))};
    const auto stranger = FIDOAuthenticationRequest::create(FIDOMode::u2f, encoded(unknown), origin, "user");
    ASSERT_TRUE(stranger);
    EXPECT_FALSE(FIDODevice::findCredentialDevice(*stranger));
    EXPECT_EQ(opened(), closed());
}

// A U2F register polls the key until it is touched, and libfido2 1.12's cancel refuses a U2F
// handle: only the interrupt ends the call. One sent before the call waits (the device has just
// entered the active list) ends it too; none is left over for the call after.
TEST_F(FIDODeviceTest, InterruptEndsAWaitingU2FCallAndAnEarlyOneTheNextWait)
{
    SoftwareSecurityKey key({.name = "untouched", .touchDelay = std::nullopt});
    test::installSoftwareKeys({&key});
    const auto devices = FIDODevice::availableDevices(FIDOMode::u2f);
    ASSERT_EQ(devices.size(), 1u);
    const auto& device = devices[0];
    // Each round starts from a fresh handle. The key also speaks FIDO2, so U2F is forced again
    // after each open; otherwise the register would go out as a CTAP2 command, which a plain
    // cancel can end.
    auto reopen = [&] {
        device->close();
        ASSERT_TRUE(device->open());
        ASSERT_NE(device->handle(), nullptr);
        device->forceU2F();
    };

    const auto hash = sha256("client data");
    // Makes one register call with a credential of its own and hands back the libfido2 code. It
    // runs on another thread, so the test thread stays free to cancel while makeCredential blocks.
    auto run = [&] {
        fido_cred_t* credential = fido_cred_new();
        // ES256 is the one algorithm libfido2 accepts for a U2F register; with another type the
        // call would fail at once instead of waiting for a touch.
        fido_cred_set_type(credential, COSE_ES256);
        fido_cred_set_clientdata_hash(credential, hash.data(), hash.size());
        fido_cred_set_rp(credential, appID.c_str(), appID.c_str());
        int result = -1;
        device->makeCredential(credential, std::nullopt, result);
        fido_cred_free(&credential);
        return result;
    };
    reopen();
    auto waiting = std::async(std::launch::async, run);
    // Still running after 300 ms means that the call really waits. std::launch::async matters for
    // this: a deferred call would not have started and would report another status.
    ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    auto start = std::chrono::steady_clock::now();
    device->cancelCall();
    // Checked before get(), which would otherwise block for as long as the call does. The 5 s are
    // the outer limit; the tighter bound of 2 s is measured from the cancel.
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_NE(waiting.get(), FIDO_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // One cancelCall makes exactly these two calls in this order: the ordinary cancel first, then
    // the interrupt that reaches a U2F wait.
    EXPECT_EQ(calls.names({"fido_dev_cancel", "fido_dev_interrupt"}),
              (std::vector<std::string>{"fido_dev_cancel", "fido_dev_interrupt"}));

    reopen();
    start = std::chrono::steady_clock::now();
    // Sent while the handle is open but no call is running. The register started on the next line
    // has to find this interrupt and end by itself, as no second cancel follows.
    device->cancelCall();
    auto early = std::async(std::launch::async, run);
    ASSERT_EQ(early.wait_for(5s), std::future_status::ready);
    EXPECT_NE(early.get(), FIDO_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    reopen();
    // Had an interrupt from the earlier rounds been left over, this call would end early. It must
    // still be waiting after 300 ms and end only with its own cancel.
    auto next = std::async(std::launch::async, run);
    EXPECT_EQ(next.wait_for(300ms), std::future_status::timeout);
    device->cancelCall();
    ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
    EXPECT_NE(next.get(), FIDO_OK);
    device->close();
}

} // namespace
} // namespace tamberlyn

// The software keys themselves, through libfido2: what the answer tests and the operations'
// tests rely on.
#include "Tamberlyn/WebAuth/FIDO/tests/softkey/SoftwareSecurityKey.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <openssl/evp.h>

#include "Tamberlyn/WebAuth/FIDO/FIDODeviceManifest.hpp"

namespace tamberlyn::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

KeyBytes sha256(std::string_view text)
{
    // Sized to the 32 bytes of a SHA-256 digest in advance, because EVP_Digest writes into the
    // buffer and cannot enlarge it.
    KeyBytes out(32);
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr);
    return out;
}

const KeyBytes clientDataHash = sha256("client data");

// An open libfido2 device on one software key, listed through the manifest seam.
struct OpenKey {
    // Nothing is thrown when a step fails: opened just stays false and the destructor releases
    // what exists by then. A test therefore asserts opened before it uses the device.
    explicit OpenKey(SoftwareKeyOptions options) : key(options)
    {
        installSoftwareKeys({&key});
        // Room for two entries although one key is installed, so a second, unexpected entry would
        // show up in found and fail the check for exactly one.
        list = fido_dev_info_new(2);
        std::size_t found = 0;
        if (fidoDeviceManifest(list, 2, &found) != FIDO_OK || found != 1) return;
        // The device keeps the path from this list entry, and fido_dev_open_with_info relies on
        // it. A device made with plain fido_dev_new could not be opened that way.
        device = fido_dev_new_with_info(fido_dev_info_ptr(list, 0));
        opened = device && fido_dev_open_with_info(device) == FIDO_OK;
    }
    ~OpenKey()
    {
        // Closing comes before freeing, and only for a device that did open. The key is a member
        // and is destroyed after this body, so it still exists while the device closes.
        if (opened) fido_dev_close(device);
        fido_dev_free(&device);
        // The count must match the 2 passed to fido_dev_info_new, since the list does not carry
        // its own length.
        fido_dev_info_free(&list, 2);
        setFIDODeviceManifest(nullptr);
    }

    // Runs one registration for example.com and returns the libfido2 code. With out set, the
    // credential goes to the caller, who must free it even when the call failed; without it, the
    // credential is freed here.
    int makeCredential(int type, std::vector<KeyBytes> exclude = {}, fido_cred_t** out = nullptr)
    {
        fido_cred_t* credential = fido_cred_new();
        const KeyBytes user = {1, 2, 3};
        fido_cred_set_type(credential, type);
        fido_cred_set_clientdata_hash(credential, clientDataHash.data(), clientDataHash.size());
        fido_cred_set_rp(credential, "example.com", nullptr);
        fido_cred_set_user(credential, user.data(), user.size(), "user", nullptr, nullptr);
        for (const auto& id : exclude) fido_cred_exclude(credential, id.data(), id.size());
        const int result = fido_dev_make_cred(device, credential, nullptr);
        if (out) {
            *out = credential;
        } else {
            fido_cred_free(&credential);
        }
        return result;
    }

    // Asks for a signature with one of the allowed ids and returns just the code. Presence left at
    // omit makes the key wait for a touch; FIDO_OPT_FALSE asks without one.
    int getAssertion(const std::string& rp, const std::vector<KeyBytes>& allowed, fido_opt_t presence = FIDO_OPT_OMIT)
    {
        fido_assert_t* assertion = fido_assert_new();
        fido_assert_set_clientdata_hash(assertion, clientDataHash.data(), clientDataHash.size());
        fido_assert_set_rp(assertion, rp.c_str());
        fido_assert_set_up(assertion, presence);
        for (const auto& id : allowed) fido_assert_allow_cred(assertion, id.data(), id.size());
        const int result = fido_dev_get_assert(device, assertion, nullptr);
        fido_assert_free(&assertion);
        return result;
    }

    SoftwareSecurityKey key;
    fido_dev_info_t* list = nullptr;
    fido_dev_t* device = nullptr;
    bool opened = false;
};

TEST(SoftwareSecurityKey, GetInfoReportsTheOptionsAsSet)
{
    struct Case {
        std::optional<bool> up, rk, uv;
    };
    // nullopt and false are different answers: the last row must report uv as false and say
    // nothing of up and rk, so the expected map has one entry.
    const Case cases[] = {{true, false, std::nullopt}, {false, true, true}, {std::nullopt, std::nullopt, false}};
    for (const auto& c : cases) {
        OpenKey open({.up = c.up, .rk = c.rk, .uv = c.uv, .extensions = {"credProtect"}});
        ASSERT_TRUE(open.opened);
        fido_cbor_info_t* info = fido_cbor_info_new();
        ASSERT_EQ(fido_dev_get_cbor_info(open.device, info), FIDO_OK);
        std::map<std::string, bool> reported;
        for (std::size_t i = 0; i < fido_cbor_info_options_len(info); ++i) {
            // Names and values are two parallel arrays in libfido2, so the same index joins an
            // option with its value.
            reported[fido_cbor_info_options_name_ptr(info)[i]] = fido_cbor_info_options_value_ptr(info)[i];
        }
        std::map<std::string, bool> expected;
        if (c.up) expected["up"] = *c.up;
        if (c.rk) expected["rk"] = *c.rk;
        if (c.uv) expected["uv"] = *c.uv;
        EXPECT_EQ(reported, expected);
        ASSERT_EQ(fido_cbor_info_extensions_len(info), 1u);
        EXPECT_STREQ(fido_cbor_info_extensions_ptr(info)[0], "credProtect");
        fido_cbor_info_free(&info);
    }
}

TEST(SoftwareSecurityKey, MakesCredentialsOfEachAlgorithmAndFormat)
{
    struct Case {
        int type;
        SoftwareKeyAttestation attestation;
        const char* format;
    };
    // The packed formats run with all three algorithms. The U2F format has ES256 alone, because
    // U2F knows no other kind of key.
    const Case cases[] = {
        {COSE_ES256, SoftwareKeyAttestation::packedWithCertificate, "packed"},
        {COSE_EDDSA, SoftwareKeyAttestation::packedWithCertificate, "packed"},
        {COSE_RS256, SoftwareKeyAttestation::packedWithCertificate, "packed"},
        {COSE_ES256, SoftwareKeyAttestation::packedSelf, "packed"},
        {COSE_EDDSA, SoftwareKeyAttestation::packedSelf, "packed"},
        {COSE_RS256, SoftwareKeyAttestation::packedSelf, "packed"},
        {COSE_ES256, SoftwareKeyAttestation::fidoU2F, "fido-u2f"},
        {COSE_ES256, SoftwareKeyAttestation::none, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.format);
        // A new key and device for each row, released at the end of the pass, so no credential or
        // attestation setting carries over to the next one.
        OpenKey open({.attestation = c.attestation});
        ASSERT_TRUE(open.opened);
        fido_cred_t* credential = nullptr;
        ASSERT_EQ(open.makeCredential(c.type, {}, &credential), FIDO_OK);
        EXPECT_STREQ(fido_cred_fmt(credential), c.format);
        EXPECT_EQ(fido_cred_type(credential), c.type);
        // The check has to fit the format. Self attestation is signed with the new credential's
        // own key, the other signed formats with the key of an attached certificate, and none
        // carries no signature that could be verified.
        if (c.attestation == SoftwareKeyAttestation::packedSelf) {
            EXPECT_EQ(fido_cred_verify_self(credential), FIDO_OK);
        } else if (c.attestation != SoftwareKeyAttestation::none) {
            EXPECT_EQ(fido_cred_verify(credential), FIDO_OK);
        }
        fido_cred_free(&credential);
    }
}

TEST(SoftwareSecurityKey, RefusesExcludedAndUnknownCredentials)
{
    OpenKey open({});
    ASSERT_TRUE(open.opened);
    // The credential is bound to the hash of the relying party's id. That is why the same id is
    // refused for other.example.com below and accepted for example.com.
    const auto known = open.key.addCredential(sha256("example.com"));
    EXPECT_EQ(open.makeCredential(COSE_ES256, {known}), FIDO_ERR_CREDENTIAL_EXCLUDED);
    // An excluded id that the key does not hold has no effect, so the registration goes through as
    // usual.
    EXPECT_EQ(open.makeCredential(COSE_ES256, {KeyBytes(16, 7)}), FIDO_OK);
    EXPECT_EQ(open.getAssertion("example.com", {KeyBytes(16, 7)}), FIDO_ERR_NO_CREDENTIALS);
    EXPECT_EQ(open.getAssertion("other.example.com", {known}), FIDO_ERR_NO_CREDENTIALS);
    EXPECT_EQ(open.getAssertion("example.com", {known}), FIDO_OK);
}

TEST(SoftwareSecurityKey, TouchesComeAsTheTestSays)
{
    OpenKey open({.touchDelay = milliseconds(300)});
    ASSERT_TRUE(open.opened);
    const auto known = open.key.addCredential(sha256("example.com"));
    auto start = Clock::now();
    EXPECT_EQ(open.getAssertion("example.com", {known}), FIDO_OK);
    // The lower bound shows that the key really held back its answer until the touch; FIDO_OK
    // alone would also fit a key that answered at once.
    EXPECT_GE(Clock::now() - start, milliseconds(300));
    // Presence off: answered at once, even when no touch ever comes.
    open.key.setTouchDelay(std::nullopt);
    start = Clock::now();
    EXPECT_EQ(open.getAssertion("example.com", {known}, FIDO_OPT_FALSE), FIDO_OK);
    EXPECT_LT(Clock::now() - start, milliseconds(300));
}

TEST(SoftwareSecurityKey, ACancelEndsAWaitForATouch)
{
    OpenKey open({.touchDelay = std::nullopt});
    ASSERT_TRUE(open.opened);
    const auto known = open.key.addCredential(sha256("example.com"));
    // fido_dev_cancel has to come from a second thread, as this one is blocked in the assertion.
    // The pause of 300 ms lets the call reach its wait before it is cancelled.
    std::thread canceller([&] {
        std::this_thread::sleep_for(milliseconds(300));
        fido_dev_cancel(open.device);
    });
    EXPECT_EQ(open.getAssertion("example.com", {known}), FIDO_ERR_KEEPALIVE_CANCEL);
    // The thread uses open.device, so it must have ended before the calls are read and before open
    // closes the device.
    canceller.join();
    const auto calls = open.key.calls();
    EXPECT_EQ(calls.back(), "CANCEL");
}

// An empty handler is needed because the default action of SIGUSR2 ends the process, and an
// ignored signal would not interrupt a blocking read.
void ignoreSignal(int) {}

TEST(SoftwareSecurityKey, ASignalTheDeviceMaskLetsThroughEndsAWaitingRead)
{
    OpenKey open({.touchDelay = std::nullopt});
    ASSERT_TRUE(open.opened);
    const auto known = open.key.addCredential(sha256("example.com"));
    struct sigaction action {};
    // The struct is zeroed, so SA_RESTART is not set. With it, the system could resume an
    // interrupted read and the wait would go on.
    action.sa_handler = ignoreSignal;
    struct sigaction previous {};
    sigaction(SIGUSR2, &action, &previous);

    // A plain int is enough: the waiter writes it and this thread reads it after the join. The
    // started flag is polled while both threads run, so it has to be atomic.
    int result = 0;
    std::atomic<bool> started{false};
    std::thread waiter([&] {
        // Blocked on the thread, let through only while the device's reads wait.
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        sigset_t during;
        // With a null new set this call changes nothing and just reads the current mask. during
        // then becomes that mask without SIGUSR2, so the device's wait blocks the same signals as
        // the thread except this one.
        pthread_sigmask(SIG_BLOCK, nullptr, &during);
        sigdelset(&during, SIGUSR2);
        const int masked = setSoftwareKeySignalMask(open.device, during);
        // Set before the assertion, which returns from the thread when it fails. The other way
        // round, a failed mask call would leave the loop below waiting for started forever.
        started = true;
        ASSERT_EQ(masked, FIDO_OK);
        result = open.getAssertion("example.com", {known});
    });
    while (!started) std::this_thread::sleep_for(milliseconds(10));
    // libfido2 1.12 keeps its own mask setter for its own hidraw read.
    sigset_t any;
    sigemptyset(&any);
    EXPECT_EQ(fido_dev_set_sigmask(open.device, &any), FIDO_ERR_INVALID_ARGUMENT);
    // Gives the waiter time to get from the flag into its read, so that the signal meets a call
    // that is already waiting.
    std::this_thread::sleep_for(milliseconds(300));
    const auto sent = Clock::now();
    // Directed at the waiter's thread. A signal sent to the whole process could be delivered to
    // another thread, and the read would not notice it.
    pthread_kill(waiter.native_handle(), SIGUSR2);
    waiter.join();
    EXPECT_LT(Clock::now() - sent, milliseconds(1000));
    // The interrupted read reaches the caller as a receive error and not as a cancel, since no
    // cancel was sent to the key.
    EXPECT_EQ(result, FIDO_ERR_RX);
    // The old action comes back after the join, when the signal has done its work and cannot meet
    // the default action any more.
    sigaction(SIGUSR2, &previous, nullptr);
}

TEST(SoftwareSecurityKey, U2FKeysAnswerAsTokensDo)
{
    OpenKey open({.cbor = false, .touchDelay = milliseconds(300)});
    ASSERT_TRUE(open.opened);
    EXPECT_FALSE(fido_dev_is_fido2(open.device));
    // For a U2F key the application id takes the place of the relying party's id, so the
    // credential is bound to the hash of the whole https text.
    const auto known = open.key.addCredential(sha256("https://vpn.example.com"));
    // A presence-off probe: the check-only answer 0x6985 for a known handle.
    EXPECT_EQ(open.getAssertion("https://vpn.example.com", {known}, FIDO_OPT_FALSE), FIDO_ERR_USER_PRESENCE_REQUIRED);
    // Neither probe returns FIDO_OK, but the two codes differ: presence required means that the
    // key holds the handle, no credentials means that it does not. Both answers come without a
    // touch.
    EXPECT_EQ(open.getAssertion("https://vpn.example.com", {KeyBytes(32, 1)}, FIDO_OPT_FALSE), FIDO_ERR_NO_CREDENTIALS);
    // Enforced: pending until the touch.
    const auto start = Clock::now();
    EXPECT_EQ(open.getAssertion("https://vpn.example.com", {known}), FIDO_OK);
    EXPECT_GE(Clock::now() - start, milliseconds(300));
    const auto calls = open.key.calls();
    // A key that does not announce CBOR must never be asked for its info. The two checks after
    // this one show that the probe and the enforced request went out as U2F messages instead.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "CBOR getInfo"), 0);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "MSG authenticate check-only"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "MSG authenticate"), calls.end());
}

} // namespace
} // namespace tamberlyn::test

/*
 * Registers and signs with FIDO keys through libfido2, for one active instance per process. A
 * registration starts a worker for each key on a concurrent queue and blocks its caller until one
 * key succeeds or all have ended; the first success cancels the other keys' calls. Authentication
 * talks to a single given device on the calling thread. Devices are listed as active only during
 * the blocking call, so that a cancel can reach them. Separate locks guard the process-wide
 * instance, the active devices and the registration's result.
 */
#include "Tamberlyn/WebAuth/FIDO/FIDOAuthentication.hpp"

#include <algorithm>

#include "CorvantisCrypto/Certificates/Digest.hpp"
#include "Tamberlyn/WebAuth/FIDO/FIDOCalls.hpp"
#include "platform/dispatch/DispatchSemaphore.hpp"

namespace tamberlyn {

namespace {

// Guards the two variables below, which belong to the process and not to an instance.
std::mutex instanceLock;
bool instanceActive = false;
std::weak_ptr<FIDOAuthenticationOwner> owner;

// A preferred check is left out of the request, which leaves the choice to the authenticator; only
// required and discouraged send an explicit value.
fido_opt_t optionValue(UserVerificationRequirement requirement)
{
    switch (requirement) {
    case UserVerificationRequirement::required: return FIDO_OPT_TRUE;
    case UserVerificationRequirement::preferred: return FIDO_OPT_OMIT;
    case UserVerificationRequirement::discouraged: return FIDO_OPT_FALSE;
    }
    return FIDO_OPT_OMIT;
}

// Needs a "uv" option that is present and true; a key that lists it as false has the feature but
// is not set up for it.
bool verifiesUser(const FIDODevice& device)
{
    if (!device.options || device.options->empty()) return false;
    const auto found = device.options->find("uv");
    return found != device.options->end() && found->second;
}

} // namespace

// One registration's wake-up: the waiter sleeps until the first success or until the last
// running work item has ended, so a key that fails early cannot end the wait while others run.
struct FIDOAuthentication::Registration {
    platform::DispatchSemaphore semaphore{0};
    // Set to the number of keys before any worker starts, and lowered once by each worker as it
    // ends.
    std::size_t running = 0; // under responseLock
};

std::shared_ptr<FIDOAuthentication> FIDOAuthentication::acquire(std::weak_ptr<FIDOAuthenticationOwner> newOwner)
{
    std::lock_guard lock(instanceLock);
    // A second caller gets null until the current instance is destroyed. Queued workers hold the
    // instance too, so that can be later than the return of registerOnEveryKey.
    if (instanceActive) return nullptr;
    instanceActive = true;
    owner = std::move(newOwner);
    std::shared_ptr<FIDOAuthentication> instance(new FIDOAuthentication());
    fidoCalls().init(0);
    return instance;
}

std::weak_ptr<FIDOAuthenticationOwner> FIDOAuthentication::activeOwner()
{
    std::lock_guard lock(instanceLock);
    return owner;
}

FIDOAuthentication::FIDOAuthentication()
    : registerQueue(platform::DispatchQueue::create("com.corvantis.Tamberlyn.fido.registerQueue",
                                                    platform::DispatchQueue::Attributes::concurrent))
{
}

FIDOAuthentication::~FIDOAuthentication()
{
    cancelActiveDevices();
    std::lock_guard lock(instanceLock);
    instanceActive = false;
}

void FIDOAuthentication::cancelActiveDevices()
{
    std::lock_guard lock(activeDevicesLock);
    // Called under the lock, so no device can enter or leave the list during the pass.
    for (const auto& device : activeDevices) device->cancelCall();
}

void FIDOAuthentication::enter(const std::shared_ptr<FIDODevice>& device)
{
    std::lock_guard lock(activeDevicesLock);
    activeDevices.push_back(device);
}

void FIDOAuthentication::leave(const std::shared_ptr<FIDODevice>& device)
{
    std::lock_guard lock(activeDevicesLock);
    // Matches by device equality and not by pointer, and removes one entry at most; a device
    // already cleared from the list is no error.
    const auto found = std::find_if(activeDevices.begin(), activeDevices.end(),
                                    [&](const auto& active) { return *active == *device; });
    if (found != activeDevices.end()) activeDevices.erase(found);
}

FIDOResponse FIDOAuthentication::registerOnEveryKey(const std::shared_ptr<FIDORegistrationRequest>& request)
{
    if (const auto status = request->validateFacet(); status != FIDOStatus::ok) return FIDOResponse::failure(status);
    {
        std::lock_guard lock(responseLock);
        registerResponse.reset();
    }
    {
        std::lock_guard lock(activeDevicesLock);
        activeDevices.clear();
    }
    const auto devices = FIDODevice::availableDevices(request->mode);
    if (devices.empty()) return FIDOResponse::failure(FIDOStatus::noDeviceError);

    auto registration = std::make_shared<Registration>();
    {
        std::lock_guard lock(responseLock);
        // The full count must stand before the first worker is queued: counting up as they start
        // could let a quick failure reach zero and wake the waiter early.
        registration->running = devices.size();
    }
    for (const auto& device : devices) {
        // The captured pointers keep this object, the request and the semaphore alive for workers
        // that end after the waiter has returned.
        registerQueue->async([self = shared_from_this(), request, device, registration] {
            self->registerWorker(request, device, registration);
        });
    }
    // Blocks the calling thread, with no time limit of its own.
    registration->semaphore.wait();
    std::lock_guard lock(responseLock);
    // Without a success the caller gets noDeviceError, whatever status the single keys gave.
    return registerResponse ? *registerResponse : FIDOResponse::failure(FIDOStatus::noDeviceError);
}

void FIDOAuthentication::registerWorker(const std::shared_ptr<FIDORegistrationRequest>& request,
                                        const std::shared_ptr<FIDODevice>& device,
                                        const std::shared_ptr<Registration>& registration)
{
    const FIDOResponse response = registerOnDevice(*request, device);
    if (response.status == FIDOStatus::ok) {
        // Cancelled before responseLock is taken, so the two locks are not held together. The
        // winner has already left the active list.
        cancelActiveDevices();
        std::lock_guard lock(responseLock);
        // Only the first success is stored and signals; a second key that finishes at nearly the
        // same time is ignored.
        if (!registerResponse) {
            registerResponse = response;
            registration->semaphore.signal();
        }
    }
    std::lock_guard lock(responseLock);
    // Signals only if the last worker ends with no response stored. With three keys that all fail,
    // the count goes 2, 1, 0 and the third wakes the waiter.
    if (--registration->running == 0 && !registerResponse) registration->semaphore.signal();
}

FIDOResponse FIDOAuthentication::registerOnDevice(FIDORegistrationRequest& request,
                                                  const std::shared_ptr<FIDODevice>& device)
{
    if (!device->open()) return FIDOResponse::failure(FIDOStatus::noDeviceError);
    const FIDOCalls calls = fidoCalls();
    fido_cred_t* cred = calls.cred_new();
    // Shared exit for failures after open(): closes the device, frees the credential if there is
    // one and wraps the status.
    auto giveUp = [&](FIDOStatus status) {
        device->close();
        if (cred) calls.cred_free(&cred);
        return FIDOResponse::failure(status);
    };
    if (!cred) return giveUp(FIDOStatus::transportError);

    const bool u2f = request.mode == FIDOMode::u2f;
    int algorithm = COSE_ES256;
    if (u2f) {
        device->forceU2F();
    } else {
        const auto& parameters = request.pkCreationOptions->pubKeyCredParameters;
        // Takes the first entry of type "public-key", in the request's order of preference,
        // without trying later ones. U2F skips this and keeps ES256.
        const auto accepted = std::find_if(parameters.begin(), parameters.end(),
                                           [](const auto& entry) { return entry.type == "public-key"; });
        if (accepted == parameters.end()) return giveUp(FIDOStatus::noAvailableCipherError);
        algorithm = static_cast<int>(accepted->algorithm);
    }
    if (calls.cred_set_type(cred, algorithm) != FIDO_OK) return giveUp(FIDOStatus::transportError);
    const auto clientData = request.clientData();
    if (!clientData) return giveUp(FIDOStatus::transportError);
    const auto hash = corvantis::crypto::sha256Digest(*clientData);
    if (calls.cred_set_clientdata_hash(cred, hash.data(), hash.size()) != FIDO_OK)
        return giveUp(FIDOStatus::transportError);

    if (u2f) {
        // U2F has no relying party ID, so the app ID serves as both ID and name.
        const std::string appID = request.u2fAppID.value_or("");
        if (calls.cred_set_rp(cred, appID.c_str(), appID.c_str()) != FIDO_OK) return giveUp(FIDOStatus::transportError);
    } else {
        const auto& options = *request.pkCreationOptions;
        const std::string name = options.rp.displayName.value_or(options.rp.id);
        if (calls.cred_set_rp(cred, options.rp.id.c_str(), name.c_str()) != FIDO_OK)
            return giveUp(FIDOStatus::transportError);
        if (calls.cred_set_user(cred, options.user.id.data(), options.user.id.size(), options.user.displayName.c_str(),
                                nullptr, nullptr) != FIDO_OK)
            return giveUp(FIDOStatus::transportError);
        // User verification is set only for a key that reports it as ready; for others the request
        // carries no such option, even when it is required.
        if (options.authenticatorSelection && verifiesUser(*device) &&
            calls.cred_set_uv(cred, optionValue(options.authenticatorSelection->userVerification)) != FIDO_OK)
            return giveUp(FIDOStatus::transportError);
        for (const auto& excluded : options.excludeCredentials.value_or(std::vector<PublicKeyCredentialDescriptor>{}))
            calls.cred_exclude(cred, excluded.id.data(), excluded.id.size());
    }

    enter(device);
    // Starts as a value other than FIDO_OK, so a call that leaves it untouched counts as a
    // failure.
    int result = -1;
    device->makeCredential(cred, std::nullopt, result);
    leave(device);
    // Every failure of the call becomes timeoutError, including a cancel after another key has
    // won.
    if (result != FIDO_OK) return giveUp(FIDOStatus::timeoutError);

    device->close();
    // The response is read from the credential, so the device can be closed first, but the
    // credential must not be freed until afterwards.
    const FIDOResponse response = u2f ? request.u2fResponse(cred) : request.webAuthnResponse(cred);
    calls.cred_free(&cred);
    return response;
}

FIDOResponse FIDOAuthentication::authenticate(FIDOAuthenticationRequest& request, const FIDOBytes& keyHandle,
                                              const std::shared_ptr<FIDODevice>& device)
{
    if (const auto status = request.validateFacet(); status != FIDOStatus::ok) return FIDOResponse::failure(status);
    {
        std::lock_guard lock(activeDevicesLock);
        activeDevices.clear();
    }
    if (!device->open()) return FIDOResponse::failure(FIDOStatus::noDeviceError);
    const bool u2f = request.mode == FIDOMode::u2f;
    if (u2f) device->forceU2F();
    const FIDOCalls calls = fidoCalls();
    fido_assert_t* assertion = calls.assert_new();
    // Like its counterpart in registerOnDevice, this closes the device and frees the assertion on
    // every failure after open().
    auto giveUp = [&](FIDOStatus status) {
        device->close();
        if (assertion) calls.assert_free(&assertion);
        return FIDOResponse::failure(status);
    };
    if (!assertion) return giveUp(FIDOStatus::transportError);
    if (calls.assert_allow_cred(assertion, keyHandle.data(), keyHandle.size()) != FIDO_OK)
        return giveUp(FIDOStatus::transportError);
    // User presence is always asked for, whatever the request says about user verification.
    if (calls.assert_set_up(assertion, FIDO_OPT_TRUE) != FIDO_OK) return giveUp(FIDOStatus::transportError);
    const auto clientData = request.clientData();
    if (!clientData) return giveUp(FIDOStatus::transportError);
    const auto hash = corvantis::crypto::sha256Digest(*clientData);
    if (calls.assert_set_clientdata_hash(assertion, hash.data(), hash.size()) != FIDO_OK)
        return giveUp(FIDOStatus::transportError);
    // U2F signs for the app ID and WebAuthn for the relying party ID; a missing value becomes an
    // empty string.
    const std::string rp = u2f ? request.u2fAppID.value_or("")
                               : (request.pkRequestOptions ? request.pkRequestOptions->rpId : std::string());
    if (calls.assert_set_rp(assertion, rp.c_str()) != FIDO_OK) return giveUp(FIDOStatus::transportError);
    if (!u2f && request.pkRequestOptions && verifiesUser(*device) &&
        calls.assert_set_uv(assertion, optionValue(request.pkRequestOptions->userVerification)) != FIDO_OK)
        return giveUp(FIDOStatus::transportError);

    enter(device);
    // Stays a failure unless the call writes FIDO_OK. The device is in the active list only around
    // this call, which is when cancelActiveDevices can interrupt it.
    int result = -1;
    device->getAssertion(assertion, std::nullopt, result);
    leave(device);
    if (result != FIDO_OK) return giveUp(FIDOStatus::timeoutError);

    device->close();
    // The key handle is passed along with the assertion to build the response, and the assertion
    // is freed only after that.
    const FIDOResponse response =
        u2f ? request.u2fResponse(assertion, keyHandle) : request.webAuthnResponse(assertion, keyHandle);
    calls.assert_free(&assertion);
    return response;
}

} // namespace tamberlyn

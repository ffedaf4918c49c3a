/*
 * Gives each security key a thread of its own and runs the work on its libfido2 handle there.
 * Listing probes a key by opening it, reading what it supports and closing it again, so a later
 * open() lists the keys anew and matches by path. The handle is published under a lock, which lets
 * cancelCall reach a blocked call from another thread. findCredentialDevice combines these steps
 * to try a request's credentials on the listed keys without asking for a touch.
 */
#include "Tamberlyn/WebAuth/FIDO/FIDODevice.hpp"

#include "CorvantisCrypto/Certificates/Digest.hpp"
#include "Tamberlyn/WebAuth/FIDO/FIDOCalls.hpp"

namespace tamberlyn {

namespace {

std::optional<std::string> text(const char* value)
{
    if (!value) return std::nullopt;
    return std::string(value);
}

// A filled device list, freed on every path out.
struct DeviceList {
    // One copy of the table serves the list for its whole life, so the table that made the list
    // also frees it, even if setFIDOCalls runs in between.
    FIDOCalls calls = fidoCalls();
    fido_dev_info_t* list = nullptr;
    std::size_t found = 0;

    bool fill()
    {
        list = calls.dev_info_new(FIDODevice::maximumDevices);
        if (!list) return false;
        return calls.dev_info_manifest(list, FIDODevice::maximumDevices, &found) == FIDO_OK && found > 0;
    }
    ~DeviceList()
    {
        // Takes the capacity given to dev_info_new, not the number of keys found.
        if (list) calls.dev_info_free(&list, FIDODevice::maximumDevices);
    }
};

} // namespace

FIDODevice::FIDODevice() : deviceThread(DispatchThread::dispatchThread())
{
    // Has to be the thread's first block: an interrupt that arrives outside a wait must stay
    // pending, not be consumed by the empty handler.
    deviceThread->sync(blockFIDOInterrupt);
}

FIDODevice::~FIDODevice()
{
    // close() runs its block on the device thread, so the thread may be stopped only afterwards.
    close();
    deviceThread->stopDispatch();
}

void FIDODevice::onThread(const DispatchThread::Block& block)
{
    // Blocks nest, since make calls open() and readOptions() from inside its own block. sync
    // therefore has to run a block in place when already on the device thread.
    deviceThread->sync(block);
}

fido_dev_t* FIDODevice::handle() const
{
    // The lock covers just the read. The pointer stays valid on the device thread, where close()
    // frees it; other threads go through cancelCall.
    std::lock_guard lock(handleLock);
    return device;
}

std::vector<std::shared_ptr<FIDODevice>> FIDODevice::availableDevices(FIDOMode mode)
{
    DeviceList entries;
    if (!entries.fill()) return {};
    std::vector<std::shared_ptr<FIDODevice>> devices;
    for (std::size_t index = 0; index < entries.found; ++index) {
        auto device = make(entries.calls.dev_info_ptr(entries.list, index), true);
        if (!device) continue;
        if (mode == FIDOMode::fido2 && !device->supportsFIDO2) continue;
        devices.push_back(std::move(device));
    }
    return devices;
}

std::shared_ptr<FIDODevice> FIDODevice::make(const fido_dev_info_t* info, bool closeAfterProbe)
{
    std::shared_ptr<FIDODevice> device(new FIDODevice());
    bool probed = false;
    device->onThread([&] {
        const FIDOCalls calls = fidoCalls();
        calls.init(0);
        device->path = text(calls.dev_info_path(info));
        device->vendorId = calls.dev_info_vendor(info);
        device->productId = calls.dev_info_product(info);
        device->manufacturer = text(calls.dev_info_manufacturer_string(info));
        device->product = text(calls.dev_info_product_string(info));
        // open() also answers true when the key was not found or refused to open, hence the second
        // check.
        if (!device->open() || !device->handle()) return;
        device->supportsFIDO2 = calls.dev_is_fido2(device->handle());
        device->options = device->readOptions();
        device->extensions = device->readExtensions();
        if (closeAfterProbe) device->close();
        probed = true;
    });
    return probed ? device : nullptr;
}

bool FIDODevice::open()
{
    bool answer = false;
    onThread([&] {
        if (handle()) {
            answer = true;
            return;
        }
        DeviceList entries;
        if (!entries.fill()) return;
        fido_dev_t* kept = nullptr;
        for (std::size_t index = 0; path && index < entries.found; ++index) {
            const fido_dev_info_t* entry = entries.calls.dev_info_ptr(entries.list, index);
            const char* entryPath = entries.calls.dev_info_path(entry);
            if (!entryPath || *path != entryPath) continue;
            fido_dev_t* candidate = entries.calls.dev_new_with_info(entry);
            if (!candidate) continue;
            if (entries.calls.dev_open_with_info(candidate) == FIDO_OK) {
                kept = candidate;
                break;
            }
            entries.calls.dev_close(candidate);
            entries.calls.dev_free(&candidate);
        }
        if (kept) {
            // The interrupt reaches this thread's waits on the key.
            const sigset_t mask = fidoWaitMask();
            entries.calls.dev_set_sigmask(kept, &mask);
            // Registered before the handle is published below, so a cancelCall that sees the
            // handle also finds its thread.
            registerFIDOHandleThread(kept);
        }
        {
            std::lock_guard lock(handleLock);
            device = kept;
        }
        answer = true;
    });
    return answer;
}

void FIDODevice::close()
{
    onThread([&] {
        fido_dev_t* open = nullptr;
        {
            std::lock_guard lock(handleLock);
            // From here on cancelCall finds no handle. Taking the lock also waits for a cancelCall
            // in progress.
            std::swap(open, device);
        }
        if (!open) return;
        // Forgotten before it is freed, because a later handle may get the same address. No
        // interrupt is sent for it after this, so the clearing at the end catches the last one.
        forgetFIDOHandleThread(open);
        const FIDOCalls calls = fidoCalls();
        calls.dev_close(open);
        calls.dev_free(&open);
        clearPendingFIDOInterrupt();
    });
}

std::optional<std::map<std::string, bool>> FIDODevice::readOptions()
{
    std::optional<std::map<std::string, bool>> answer;
    onThread([&] {
        fido_dev_t* open = handle();
        if (!open) return;
        const FIDOCalls calls = fidoCalls();
        fido_cbor_info_t* info = calls.cbor_info_new();
        if (!info) return;
        calls.dev_get_cbor_info(open, info);
        char** names = calls.cbor_info_options_name_ptr(info);
        const bool* values = calls.cbor_info_options_value_ptr(info);
        // Without both arrays there is no answer, which differs from an empty map. A repeated name
        // keeps its first value, because emplace does not overwrite.
        if (names && values) {
            std::map<std::string, bool> map;
            const std::size_t count = calls.cbor_info_options_len(info);
            for (std::size_t index = 0; index < count; ++index)
                map.emplace(names[index] ? names[index] : "", values[index]);
            answer = std::move(map);
        }
        calls.cbor_info_free(&info);
    });
    return answer;
}

std::optional<std::vector<std::string>> FIDODevice::readExtensions()
{
    std::optional<std::vector<std::string>> answer;
    onThread([&] {
        fido_dev_t* open = handle();
        if (!open) return;
        const FIDOCalls calls = fidoCalls();
        fido_cbor_info_t* info = calls.cbor_info_new();
        if (!info) return;
        calls.dev_get_cbor_info(open, info);
        char** names = calls.cbor_info_extensions_ptr(info);
        const std::size_t count = calls.cbor_info_extensions_len(info);
        if (names && count >= 1) {
            std::vector<std::string> list;
            for (std::size_t index = 0; index < count; ++index) list.emplace_back(names[index] ? names[index] : "");
            answer = std::move(list);
        }
        calls.cbor_info_free(&info);
    });
    return answer;
}

// The setting belongs to the handle, so it has to be repeated after each open().
void FIDODevice::forceU2F()
{
    onThread([&] {
        if (fido_dev_t* open = handle()) fidoCalls().dev_force_u2f(open);
    });
}

void FIDODevice::runKeyCall(const std::function<int(fido_dev_t*)>& call, int& result)
{
    onThread([&] {
        fido_dev_t* open = handle();
        if (!open) return;
        result = call(open);
        // An interrupt sent as the call ended must not stop the next one.
        clearPendingFIDOInterrupt();
    });
}

void FIDODevice::makeCredential(fido_cred_t* credential, const std::optional<std::string>& pin, int& result)
{
    const FIDOCalls calls = fidoCalls();
    runKeyCall([&](fido_dev_t* open) { return calls.dev_make_cred(open, credential, pin ? pin->c_str() : nullptr); },
               result);
}

void FIDODevice::getAssertion(fido_assert_t* assertion, const std::optional<std::string>& pin, int& result)
{
    const FIDOCalls calls = fidoCalls();
    runKeyCall([&](fido_dev_t* open) { return calls.dev_get_assert(open, assertion, pin ? pin->c_str() : nullptr); },
               result);
}

void FIDODevice::cancelCall()
{
    // Under the handle lock, so close cannot free the handle between the two calls.
    std::lock_guard lock(handleLock);
    if (!device) return;
    const FIDOCalls calls = fidoCalls();
    calls.dev_cancel(device);
    // emulatedInterrupt takes the thread table's lock while the device lock is held. open and
    // close change that table without holding the device lock; nesting the two the other way round
    // could deadlock.
    calls.dev_interrupt(device);
}

// Tries the candidates on the listed keys with a sign that asks for no touch. A FIDO2 key that
// holds the credential can answer FIDO_OK, while a U2F key answers
// FIDO_ERR_USER_PRESENCE_REQUIRED: it knows the key handle and lacks only the touch. With 2
// candidates and 3 keys there are at most 6 tries, each with its own open and close.
std::optional<std::pair<std::shared_ptr<FIDODevice>, FIDOBytes>>
FIDODevice::findCredentialDevice(FIDOAuthenticationRequest& request)
{
    std::vector<FIDOBytes> candidates;
    if (request.mode == FIDOMode::u2f) {
        candidates = request.keyHandles;
    } else if (request.pkRequestOptions && request.pkRequestOptions->allowCredentials) {
        for (const auto& descriptor : *request.pkRequestOptions->allowCredentials) candidates.push_back(descriptor.id);
    }
    if (candidates.empty()) return std::nullopt;
    const auto devices = availableDevices(request.mode);
    if (devices.empty()) return std::nullopt;

    // In FIDO2 mode the candidates came from pkRequestOptions, so it is present here. In U2F mode
    // a missing app ID leaves rp unset, and ready turns false before c_str is reached.
    const std::optional<std::string> rp =
        request.mode == FIDOMode::u2f ? request.u2fAppID
                                      : std::optional<std::string>(request.pkRequestOptions ? request.pkRequestOptions->rpId : "");
    const FIDOCalls calls = fidoCalls();
    std::optional<std::pair<std::shared_ptr<FIDODevice>, FIDOBytes>> found;
    for (const auto& candidate : candidates) {
        for (const auto& device : devices) {
            if (!device->open()) continue;
            if (request.mode == FIDOMode::u2f) device->forceU2F();
            fido_assert_t* assertion = calls.assert_new();
            if (!assertion) {
                device->close();
                continue;
            }
            const auto clientData = request.clientData();
            bool ready = calls.assert_allow_cred(assertion, candidate.data(), candidate.size()) == FIDO_OK &&
                         calls.assert_set_up(assertion, FIDO_OPT_FALSE) == FIDO_OK && clientData;
            if (ready) {
                const auto hash = corvantis::crypto::sha256Digest(*clientData);
                ready = calls.assert_set_clientdata_hash(assertion, hash.data(), hash.size()) == FIDO_OK && rp &&
                        calls.assert_set_rp(assertion, rp->c_str()) == FIDO_OK;
            }
            // Neither accepted code is -1, so a key that open() left without a handle does not
            // count as a match: getAssertion then leaves the value alone.
            int result = -1;
            if (ready) device->getAssertion(assertion, std::nullopt, result);
            device->close();
            calls.assert_free(&assertion);
            if (ready && (result == FIDO_OK || result == FIDO_ERR_USER_PRESENCE_REQUIRED)) {
                found = std::make_pair(device, candidate);
                break;
            }
        }
    }
    return found;
}

} // namespace tamberlyn

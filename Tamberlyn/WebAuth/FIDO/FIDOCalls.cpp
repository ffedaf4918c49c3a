/*
 * Holds the process-wide table of libfido2 functions and the signal that makes a blocked key call
 * return. A device thread first blocks the signal, then opens its handle with a wait mask that
 * lets the signal through, and registers the handle. emulatedInterrupt looks that thread up and
 * signals it from elsewhere, and the device thread drops leftover signals once the call is over.
 * One lock guards the table, another the map from handles to threads.
 */
#include "Tamberlyn/WebAuth/FIDO/FIDOCalls.hpp"

#include <map>
#include <mutex>
#include <pthread.h>
#include <time.h>

#include "Tamberlyn/WebAuth/FIDO/FIDODeviceManifest.hpp"

namespace tamberlyn {

namespace {

std::mutex tableLock;
FIDOCalls* installedTable = nullptr;

std::mutex handleLock;
std::map<fido_dev_t*, pthread_t> handleThreads;

void ignoreInterrupt(int) {}

// The lock stays held across pthread_kill. A device forgets its handle before its thread is
// stopped, so a thread found here still exists when it is signalled.
int emulatedInterrupt(fido_dev_t* handle)
{
    std::lock_guard lock(handleLock);
    const auto found = handleThreads.find(handle);
    if (found == handleThreads.end()) return FIDO_ERR_INVALID_ARGUMENT;
    // Blocked outside a wait, the signal stays pending and ends the next one.
    return pthread_kill(found->second, fidoInterruptSignal()) == 0 ? FIDO_OK : FIDO_ERR_INTERNAL;
}

} // namespace

FIDOCalls FIDOCalls::libfido2()
{
    FIDOCalls c;
    c.init = fido_init;
    c.dev_info_new = fido_dev_info_new;
    c.dev_info_manifest = fidoDeviceManifest;
    c.dev_info_ptr = fido_dev_info_ptr;
    c.dev_info_free = fido_dev_info_free;
    c.dev_info_path = fido_dev_info_path;
    c.dev_info_vendor = fido_dev_info_vendor;
    c.dev_info_product = fido_dev_info_product;
    c.dev_info_manufacturer_string = fido_dev_info_manufacturer_string;
    c.dev_info_product_string = fido_dev_info_product_string;
    c.dev_new_with_info = fido_dev_new_with_info;
    c.dev_open_with_info = fido_dev_open_with_info;
    c.dev_close = fido_dev_close;
    c.dev_free = fido_dev_free;
    c.dev_is_fido2 = fido_dev_is_fido2;
    c.dev_set_sigmask = [](fido_dev_t* dev, const sigset_t* mask) { return fido_dev_set_sigmask(dev, mask); };
    c.dev_force_u2f = fido_dev_force_u2f;
    c.dev_make_cred = fido_dev_make_cred;
    c.dev_get_assert = fido_dev_get_assert;
    c.dev_cancel = fido_dev_cancel;
    c.dev_interrupt = emulatedInterrupt;
    c.cbor_info_new = fido_cbor_info_new;
    c.dev_get_cbor_info = fido_dev_get_cbor_info;
    c.cbor_info_free = fido_cbor_info_free;
    c.cbor_info_options_name_ptr = fido_cbor_info_options_name_ptr;
    c.cbor_info_options_value_ptr = fido_cbor_info_options_value_ptr;
    c.cbor_info_options_len = fido_cbor_info_options_len;
    c.cbor_info_extensions_ptr = fido_cbor_info_extensions_ptr;
    c.cbor_info_extensions_len = fido_cbor_info_extensions_len;
    c.cred_new = fido_cred_new;
    c.cred_set_type = fido_cred_set_type;
    c.cred_set_clientdata_hash = fido_cred_set_clientdata_hash;
    c.cred_set_rp = fido_cred_set_rp;
    c.cred_set_user = fido_cred_set_user;
    c.cred_set_uv = fido_cred_set_uv;
    c.cred_exclude = fido_cred_exclude;
    c.cred_free = fido_cred_free;
    c.assert_new = fido_assert_new;
    c.assert_allow_cred = fido_assert_allow_cred;
    c.assert_set_up = fido_assert_set_up;
    c.assert_set_uv = fido_assert_set_uv;
    c.assert_set_clientdata_hash = fido_assert_set_clientdata_hash;
    c.assert_set_rp = fido_assert_set_rp;
    c.assert_free = fido_assert_free;
    return c;
}

// The lock covers only the copying, so it is free while a key call blocks. A later setFIDOCalls
// does not change a copy already taken.
FIDOCalls fidoCalls()
{
    std::lock_guard lock(tableLock);
    if (!installedTable) installedTable = new FIDOCalls(FIDOCalls::libfido2());
    return *installedTable;
}

void setFIDOCalls(FIDOCalls calls)
{
    std::lock_guard lock(tableLock);
    if (!installedTable) installedTable = new FIDOCalls(std::move(calls));
    else *installedTable = std::move(calls);
}

int fidoInterruptSignal()
{
    // The static is initialized once even when several threads call, so the handler is in place
    // before anyone gets the number. Without a handler, the default action of a real-time signal
    // would end the process.
    static const int signal = [] {
        const int chosen = SIGRTMIN + 3;
        // A handler without SA_RESTART, so the delivered signal ends the key's wait with EINTR.
        struct sigaction action {};
        action.sa_handler = ignoreInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(chosen, &action, nullptr);
        return chosen;
    }();
    return signal;
}

void blockFIDOInterrupt()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, fidoInterruptSignal());
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

sigset_t fidoWaitMask()
{
    sigset_t mask;
    // A null set changes nothing and only reads the calling thread's mask, which is why this must
    // run on the device thread.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigdelset(&mask, fidoInterruptSignal());
    return mask;
}

void registerFIDOHandleThread(fido_dev_t* handle)
{
    std::lock_guard lock(handleLock);
    handleThreads[handle] = pthread_self();
}

void forgetFIDOHandleThread(fido_dev_t* handle)
{
    std::lock_guard lock(handleLock);
    handleThreads.erase(handle);
}

void clearPendingFIDOInterrupt()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, fidoInterruptSignal());
    const timespec none{0, 0};
    // Real-time signals queue, so two late interrupts leave two pending entries and one wait would
    // take just one. With the zero timeout sigtimedwait returns -1 at once when none is left,
    // which ends the loop.
    while (sigtimedwait(&set, nullptr, &none) > 0) {
    }
}

} // namespace tamberlyn

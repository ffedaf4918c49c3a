// Every libfido2 call of the security-key code goes through this table, so that tests can
// record the order of calls. The device listing is FIDODeviceManifest's seam.
//
// Debian's libfido2 1.12 has no fido_dev_interrupt, and its fido_dev_cancel refuses a U2F
// handle, so a U2F call would poll the key until touched. The `interrupt` entry sends a
// real-time signal to the thread running the handle's call; device threads keep it blocked and
// each opened handle's mask lets it through while the call waits for the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <signal.h>

#include <fido.h>

namespace tamberlyn {

struct FIDOCalls {
    std::function<void(int)> init;
    std::function<fido_dev_info_t*(std::size_t)> dev_info_new;
    std::function<int(fido_dev_info_t*, std::size_t, std::size_t*)> dev_info_manifest;
    std::function<const fido_dev_info_t*(const fido_dev_info_t*, std::size_t)> dev_info_ptr;
    std::function<void(fido_dev_info_t**, std::size_t)> dev_info_free;
    std::function<const char*(const fido_dev_info_t*)> dev_info_path;
    std::function<std::int16_t(const fido_dev_info_t*)> dev_info_vendor;
    std::function<std::int16_t(const fido_dev_info_t*)> dev_info_product;
    std::function<const char*(const fido_dev_info_t*)> dev_info_manufacturer_string;
    std::function<const char*(const fido_dev_info_t*)> dev_info_product_string;
    std::function<fido_dev_t*(const fido_dev_info_t*)> dev_new_with_info;
    std::function<int(fido_dev_t*)> dev_open_with_info;
    std::function<int(fido_dev_t*)> dev_close;
    std::function<void(fido_dev_t**)> dev_free;
    std::function<bool(const fido_dev_t*)> dev_is_fido2;
    std::function<int(fido_dev_t*, const sigset_t*)> dev_set_sigmask;
    std::function<void(fido_dev_t*)> dev_force_u2f;
    std::function<int(fido_dev_t*, fido_cred_t*, const char*)> dev_make_cred;
    std::function<int(fido_dev_t*, fido_assert_t*, const char*)> dev_get_assert;
    std::function<int(fido_dev_t*)> dev_cancel;
    std::function<int(fido_dev_t*)> dev_interrupt;
    std::function<fido_cbor_info_t*()> cbor_info_new;
    std::function<int(fido_dev_t*, fido_cbor_info_t*)> dev_get_cbor_info;
    std::function<void(fido_cbor_info_t**)> cbor_info_free;
    std::function<char**(const fido_cbor_info_t*)> cbor_info_options_name_ptr;
    std::function<const bool*(const fido_cbor_info_t*)> cbor_info_options_value_ptr;
    std::function<std::size_t(const fido_cbor_info_t*)> cbor_info_options_len;
    std::function<char**(const fido_cbor_info_t*)> cbor_info_extensions_ptr;
    std::function<std::size_t(const fido_cbor_info_t*)> cbor_info_extensions_len;
    std::function<fido_cred_t*()> cred_new;
    std::function<int(fido_cred_t*, int)> cred_set_type;
    std::function<int(fido_cred_t*, const unsigned char*, std::size_t)> cred_set_clientdata_hash;
    std::function<int(fido_cred_t*, const char*, const char*)> cred_set_rp;
    std::function<int(fido_cred_t*, const unsigned char*, std::size_t, const char*, const char*, const char*)>
        cred_set_user;
    std::function<int(fido_cred_t*, fido_opt_t)> cred_set_uv;
    std::function<int(fido_cred_t*, const unsigned char*, std::size_t)> cred_exclude;
    std::function<void(fido_cred_t**)> cred_free;
    std::function<fido_assert_t*()> assert_new;
    std::function<int(fido_assert_t*, const unsigned char*, std::size_t)> assert_allow_cred;
    std::function<int(fido_assert_t*, fido_opt_t)> assert_set_up;
    std::function<int(fido_assert_t*, fido_opt_t)> assert_set_uv;
    std::function<int(fido_assert_t*, const unsigned char*, std::size_t)> assert_set_clientdata_hash;
    std::function<int(fido_assert_t*, const char*)> assert_set_rp;
    std::function<void(fido_assert_t**)> assert_free;

    // libfido2 itself, the listing through fidoDeviceManifest, the interrupt emulated.
    static FIDOCalls libfido2();
};

// The table in use; a copy, so a test can wrap it while calls run.
FIDOCalls fidoCalls();
void setFIDOCalls(FIDOCalls calls);

// The signal that stops a waiting key call.
int fidoInterruptSignal();
// On a device thread, once: keeps the interrupt blocked except inside a key wait.
void blockFIDOInterrupt();
// The mask a handle opened on this thread waits under: this thread's, the interrupt let through.
sigset_t fidoWaitMask();
// The handle's calls run on the calling thread from now on until forgotten.
void registerFIDOHandleThread(fido_dev_t* handle);
void forgetFIDOHandleThread(fido_dev_t* handle);
// Drops an interrupt that arrived after the call had stopped waiting.
void clearPendingFIDOInterrupt();

} // namespace tamberlyn

/*
 * Wraps the entries of libfido2's call table so that each notes its name before calling through,
 * and keeps that table installed for the lifetime of the object. The constructor starts from the
 * plain table, swaps in the software keys' signal-mask call, wraps the entries and installs the
 * result; the destructor puts the plain table back and empties the device list. The wrappers hold
 * a bare pointer to the recorder, so no wrapped call may still run once it is destroyed. One mutex
 * guards the names and the hook.
 */
#include "Tamberlyn/WebAuth/FIDO/tests/softkey/RecordedFIDOCalls.hpp"

#include <algorithm>

#include "Tamberlyn/WebAuth/FIDO/FIDODeviceManifest.hpp"
#include "Tamberlyn/WebAuth/FIDO/tests/softkey/SoftwareSecurityKey.hpp"

namespace tamberlyn::test {

namespace {

// The signature is deduced from the table entry, so one template fits them all. The name is
// recorded before the inner call, so a call that blocks or fails is in the list too.
template <class R, class... Arguments>
std::function<R(Arguments...)> recorded(RecordedFIDOCalls* calls, const char* name, std::function<R(Arguments...)> inner)
{
    return [calls, name, inner = std::move(inner)](Arguments... arguments) -> R {
        calls->record(name);
        return inner(arguments...);
    };
}

} // namespace

RecordedFIDOCalls::RecordedFIDOCalls()
{
    FIDOCalls c = FIDOCalls::libfido2();
    // Replaced before the wrapping below, so the recorded entry calls this version. The mask is
    // dereferenced and must not be null.
    c.dev_set_sigmask = [](fido_dev_t* device, const sigset_t* mask) {
        return setSoftwareKeySignalMask(device, *mask);
    };
// Pastes the prefix onto the entry's name: init is recorded as "fido_init". The original function
// is moved into its own wrapper.
#define TAMBERLYN_RECORD(entry) c.entry = recorded(this, "fido_" #entry, std::move(c.entry))
    TAMBERLYN_RECORD(init);
    TAMBERLYN_RECORD(dev_info_new);
    TAMBERLYN_RECORD(dev_info_manifest);
    TAMBERLYN_RECORD(dev_info_free);
    TAMBERLYN_RECORD(dev_new_with_info);
    TAMBERLYN_RECORD(dev_open_with_info);
    TAMBERLYN_RECORD(dev_close);
    TAMBERLYN_RECORD(dev_free);
    TAMBERLYN_RECORD(dev_is_fido2);
    TAMBERLYN_RECORD(dev_set_sigmask);
    TAMBERLYN_RECORD(dev_force_u2f);
    TAMBERLYN_RECORD(dev_make_cred);
    TAMBERLYN_RECORD(dev_get_assert);
    TAMBERLYN_RECORD(dev_cancel);
    TAMBERLYN_RECORD(dev_interrupt);
    TAMBERLYN_RECORD(cbor_info_new);
    TAMBERLYN_RECORD(dev_get_cbor_info);
    TAMBERLYN_RECORD(cbor_info_free);
    TAMBERLYN_RECORD(cred_new);
    TAMBERLYN_RECORD(cred_set_type);
    TAMBERLYN_RECORD(cred_set_clientdata_hash);
    TAMBERLYN_RECORD(cred_set_rp);
    TAMBERLYN_RECORD(cred_set_user);
    TAMBERLYN_RECORD(cred_set_uv);
    TAMBERLYN_RECORD(cred_exclude);
    TAMBERLYN_RECORD(cred_free);
    TAMBERLYN_RECORD(assert_new);
    TAMBERLYN_RECORD(assert_allow_cred);
    TAMBERLYN_RECORD(assert_set_up);
    TAMBERLYN_RECORD(assert_set_uv);
    TAMBERLYN_RECORD(assert_set_clientdata_hash);
    TAMBERLYN_RECORD(assert_set_rp);
    TAMBERLYN_RECORD(assert_free);
#undef TAMBERLYN_RECORD
    setFIDOCalls(std::move(c));
}

RecordedFIDOCalls::~RecordedFIDOCalls()
{
    setFIDOCalls(FIDOCalls::libfido2());
    installSoftwareKeys({});
}

void RecordedFIDOCalls::record(const char* name)
{
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard guard(lock_);
        names_.emplace_back(name);
        // The hook is copied under the lock and run after it is released, so it can call names(),
        // count() or setBeforeCall() without deadlocking on the mutex. The list it sees already
        // holds the current call.
        hook = before_;
    }
    if (hook) hook(name);
}

std::vector<std::string> RecordedFIDOCalls::names(const std::set<std::string>& only) const
{
    std::lock_guard guard(lock_);
    if (only.empty()) return names_;
    std::vector<std::string> kept;
    // Order and repeats are kept, so a test can compare the result with an exact sequence.
    std::copy_if(names_.begin(), names_.end(), std::back_inserter(kept), [&](const auto& name) { return only.contains(name); });
    return kept;
}

std::size_t RecordedFIDOCalls::count(const std::string& name) const
{
    std::lock_guard guard(lock_);
    return static_cast<std::size_t>(std::count(names_.begin(), names_.end(), name));
}

void RecordedFIDOCalls::clear()
{
    std::lock_guard guard(lock_);
    names_.clear();
}

void RecordedFIDOCalls::setBeforeCall(std::function<void(const std::string&)> hook)
{
    std::lock_guard guard(lock_);
    before_ = std::move(hook);
}

} // namespace tamberlyn::test

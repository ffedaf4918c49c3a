// One attached security key reached through libfido2: the listing of usable keys, opening and
// closing, and the key calls. Every call that uses the handle runs on the key's own thread.
//
//   auto devices = FIDODevice::availableDevices(FIDOMode::fido2);   // probed and closed
//   devices[0]->open(); int result = -1; devices[0]->makeCredential(cred, std::nullopt, result);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fido.h>

#include "Tamberlyn/Shell/DispatchThread.hpp"
#include "Tamberlyn/WebAuth/FIDO/FIDORequest.hpp"
#include "Tamberlyn/WebAuth/FIDO/FIDOValues.hpp"

namespace tamberlyn {

class FIDODevice {
public:
    // libfido2 is asked for at most this many keys.
    static constexpr std::size_t maximumDevices = 64;

    static std::vector<std::shared_ptr<FIDODevice>> availableDevices(FIDOMode mode);
    // A probed key, or none when it cannot be opened.
    static std::shared_ptr<FIDODevice> make(const fido_dev_info_t* info, bool closeAfterProbe);
    // The key that holds one of the request's credentials, answered closed, and that credential.
    static std::optional<std::pair<std::shared_ptr<FIDODevice>, FIDOBytes>>
    findCredentialDevice(FIDOAuthenticationRequest& request);

    virtual ~FIDODevice();
    FIDODevice(const FIDODevice&) = delete;
    FIDODevice& operator=(const FIDODevice&) = delete;

    // False only when the device list cannot be read; afterwards `device` is there exactly when open.
    bool open();
    void close();
    virtual std::optional<std::map<std::string, bool>> readOptions();
    virtual std::optional<std::vector<std::string>> readExtensions();
    void forceU2F();
    // The result cell keeps its value without a handle.
    void makeCredential(fido_cred_t* credential, const std::optional<std::string>& pin, int& result);
    void getAssertion(fido_assert_t* assertion, const std::optional<std::string>& pin, int& result);
    // From any thread: stops a running key call (cancel, then the interrupt).
    void cancelCall();

    bool operator==(const FIDODevice& other) const { return handle() == other.handle(); }

    fido_dev_t* handle() const;
    std::optional<std::string> path;
    std::optional<std::int16_t> vendorId;
    std::optional<std::int16_t> productId;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::map<std::string, bool>> options;
    std::optional<std::vector<std::string>> extensions;
    bool supportsFIDO2 = true;

protected:
    FIDODevice();

private:
    void onThread(const DispatchThread::Block& block);
    void runKeyCall(const std::function<int(fido_dev_t*)>& call, int& result);

    std::shared_ptr<DispatchThread> deviceThread;
    // Read by cancelCall from other threads; written on the device thread.
    mutable std::mutex handleLock;
    fido_dev_t* device = nullptr;
};

} // namespace tamberlyn

// The libfido2 work of one security-key request: a registration tried on every attached key at
// once (the first touch wins, the others are stopped), or a sign on the key the window found.
// One instance exists in the process at a time.
//
//   if (auto fido = FIDOAuthentication::acquire(window)) { auto answer = fido->registerOnEveryKey(request); }
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "Tamberlyn/WebAuth/FIDO/FIDODevice.hpp"
#include "Tamberlyn/WebAuth/FIDO/FIDORequest.hpp"
#include "Tamberlyn/WebAuth/FIDO/FIDOValues.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

namespace tamberlyn {

// Whoever makes an instance: the security-key window.
class FIDOAuthenticationOwner {
public:
    virtual ~FIDOAuthenticationOwner() = default;
};

class FIDOAuthentication : public std::enable_shared_from_this<FIDOAuthentication> {
public:
    // None while another instance exists.
    static std::shared_ptr<FIDOAuthentication> acquire(std::weak_ptr<FIDOAuthenticationOwner> owner);
    // The window that made the current (or last) instance.
    static std::weak_ptr<FIDOAuthenticationOwner> activeOwner();

    virtual ~FIDOAuthentication();
    FIDOAuthentication(const FIDOAuthentication&) = delete;
    FIDOAuthentication& operator=(const FIDOAuthentication&) = delete;

    // The whole registration on one key.
    virtual FIDOResponse registerOnDevice(FIDORegistrationRequest& request, const std::shared_ptr<FIDODevice>& device);
    // Blocks until one key has succeeded or every key has given up.
    virtual FIDOResponse registerOnEveryKey(const std::shared_ptr<FIDORegistrationRequest>& request);
    // Blocks until the key has answered.
    virtual FIDOResponse authenticate(FIDOAuthenticationRequest& request, const FIDOBytes& keyHandle,
                                      const std::shared_ptr<FIDODevice>& device);
    // From any thread: stops every running key call.
    void cancelActiveDevices();

protected:
    FIDOAuthentication();

private:
    struct Registration;
    void registerWorker(const std::shared_ptr<FIDORegistrationRequest>& request,
                        const std::shared_ptr<FIDODevice>& device, const std::shared_ptr<Registration>& registration);
    void enter(const std::shared_ptr<FIDODevice>& device);
    void leave(const std::shared_ptr<FIDODevice>& device);

    std::shared_ptr<platform::DispatchQueue> registerQueue;
    std::mutex activeDevicesLock;
    std::mutex responseLock;
    std::vector<std::shared_ptr<FIDODevice>> activeDevices;
    std::optional<FIDOResponse> registerResponse;
};

} // namespace tamberlyn

// The application's side of the content-filter extension: it answers the extension's
// activation request, enables the filter configuration once the extension is activated, then
// opens the command channel to the extension's service and sends it a first "test". It reports
// through the system log and standard output only.
//
// Nothing in the application submits the activation request or calls enableFilter() yet: the
// extension is started by hand, and this is its control once it runs.
#pragma once

#include "CorvantisCore/Sockets/TamberlynIPCDelegate.hpp"

#include <memory>
#include <string>

namespace platform {
class FilterManager;
}

namespace tamberlyn {

class NetworkFilter : public corvantis::TamberlynIPCDelegate, public std::enable_shared_from_this<NetworkFilter> {
public:
    enum class Status { stopped, indeterminate, running };
    // The activation request's result and the answer to a replacement, as the system numbers them.
    enum class RequestResult { completed = 0, willCompleteAfterReboot = 1 };
    enum class ReplacementAction { cancel = 0, replace = 1 };

    // The maker's team, a dot, and the app group.
    static constexpr const char* serviceName = "Q5HN2WK8ZT.com.corvantis.app-group.TamberlynNetworkExtension";
    // Only the extension itself, running as root, is spoken to on that name.
    static constexpr const char* extensionRequirement =
        "anchor apple generic and identifier \"com.tamberlynvpn.Tamberlyn.TamberlynNetworkExtension\" and "
        "certificate leaf[subject.OU] = \"T4MB3RLYN0\"";

    // The shared filter manager unless a test hands its own.
    explicit NetworkFilter(platform::FilterManager* manager = nullptr);

    void enableFilter();
    void registerWithProvider();

    // The activation request's delegate.
    void requestDidFinish(RequestResult result);
    void requestDidFail(const std::string& error);
    void requestNeedsUserApproval(const std::string& identifier);
    ReplacementAction actionForReplacingExtension(const std::string& identifier, const std::string& existingVersion,
                                                  const std::string& newVersion);

    // The command channel's delegate, as its client end.
    bool validateCommand(const std::string& command, const corvantis::IPCDictionary& data) override;
    std::optional<corvantis::IPCDictionary> processCommand(const std::string& command,
                                                           const corvantis::IPCDictionary& data,
                                                           const std::shared_ptr<corvantis::TamberlynIPCConnection>& sender) override;
    void clientConnected(const std::shared_ptr<corvantis::TamberlynIPCConnection>& connection) override;
    void clientDisconnected(const std::shared_ptr<corvantis::TamberlynIPCConnection>& connection) override;

    std::shared_ptr<corvantis::TamberlynIPCConnection> ipcConnection;
    Status status = Status::stopped;

private:
    // On the main queue, once the preferences are loaded (or failed to load).
    void configureFilter(bool loaded);

    platform::FilterManager& manager_;
};

} // namespace tamberlyn

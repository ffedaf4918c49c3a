#include "com_corvantis_TamberlynHelper/Shared/TamberlynAuthorization.hpp"

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/ipc/XPCConnection.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace tamberlyn::helper {

namespace {

std::once_flag registration;
std::atomic<bool> registered{false};

// Strict Base64: the standard alphabet, padding only at the end, nothing ignored, not empty.
std::optional<std::vector<std::uint8_t>> strictBase64Decoded(const std::string& text)
{
    if (text.empty()) return std::nullopt;
    return platform::base64Decode(text, {platform::Base64Alphabet::standard, platform::Base64Padding::required,
                                         platform::Base64Skipping::nothing});
}

} // namespace

const char* rawValue(TamberlynAuthorizationRight right)
{
    switch (right) {
    case TamberlynAuthorizationRight::admin: return "com.corvantis.Tamberlyn.rights.admin";
    }
    return "";
}

void TamberlynAuthorization::registerRights()
{
    platform::AuthorizationRef temporary;
    if (platform::AuthorizationCreate({}, platform::kAuthorizationFlagDefaults, &temporary) !=
        platform::errAuthorizationSuccess)
        return;
    for (auto right : {TamberlynAuthorizationRight::admin})
        if (platform::AuthorizationRightGet(rawValue(right)) == platform::errAuthorizationDenied)
            platform::AuthorizationRightSet(temporary, rawValue(right), "authenticate-admin", adminRightPrompt);
    platform::AuthorizationFree(temporary, platform::kAuthorizationFlagDestroyRights);
}

bool TamberlynAuthorization::rightsRegistered() { return registered.load(); }

std::unique_ptr<TamberlynAuthorization> TamberlynAuthorization::fromExternalForm(const std::optional<std::string>& externalForm)
{
    std::call_once(registration, [] {
        registerRights();
        registered = true;
    });
    platform::AuthorizationRef reference;
    if (!externalForm) {
        platform::OSStatus status = platform::errAuthorizationInternal;
        corvantis::syncOnMain([&] {
            status = platform::AuthorizationCreate({rawValue(TamberlynAuthorizationRight::admin)},
                                                   platform::kAuthorizationFlagInteractionAllowed |
                                                       platform::kAuthorizationFlagExtendRights |
                                                       platform::kAuthorizationFlagPreAuthorize,
                                                   &reference);
        });
        if (status != platform::errAuthorizationSuccess || !reference) return nullptr;
        return std::unique_ptr<TamberlynAuthorization>(new TamberlynAuthorization(std::move(reference)));
    }
    auto bytes = strictBase64Decoded(*externalForm);
    if (!bytes || bytes->size() != platform::kAuthorizationExternalFormLength) return nullptr;
    platform::AuthorizationExternalForm form{};
    std::copy(bytes->begin(), bytes->end(), form.begin());
    if (platform::AuthorizationCreateFromExternalForm(form, &reference) != platform::errAuthorizationSuccess)
        return nullptr;
    return std::unique_ptr<TamberlynAuthorization>(new TamberlynAuthorization(std::move(reference)));
}

TamberlynAuthorization::~TamberlynAuthorization()
{
    if (authRef_) platform::AuthorizationFree(authRef_, platform::kAuthorizationFlagDefaults);
}

std::string TamberlynAuthorization::externalFormText() const
{
    platform::AuthorizationExternalForm form{};
    if (platform::AuthorizationMakeExternalForm(authRef_, &form) != platform::errAuthorizationSuccess) return "";
    return platform::base64Encode(form);
}

bool TamberlynAuthorization::checkRight(const std::optional<platform::AuthorizationSubject>& presenter) const
{
    return platform::AuthorizationCopyRights(authRef_, rawValue(right_),
                                             platform::kAuthorizationFlagInteractionAllowed |
                                                 platform::kAuthorizationFlagExtendRights,
                                             presenter) == platform::errAuthorizationSuccess;
}

std::optional<platform::AuthorizationSubject> presenterOf(const std::shared_ptr<corvantis::TamberlynIPCConnection>& sender)
{
    if (!sender || !sender->connection()) return std::nullopt;
    auto token = sender->connection()->auditToken();
    if (!token || token->pidfd < 0) return std::nullopt;
    auto subject = platform::AuthorizationSubject::ofProcess(token->pid, token->euid);
    // The pid names the peer only while the peer lives.
    if (::syscall(SYS_pidfd_send_signal, token->pidfd, 0, nullptr, 0) != 0) return std::nullopt;
    return subject;
}

bool authorizationGranted(const std::string& externalForm, const std::shared_ptr<corvantis::TamberlynIPCConnection>& sender)
{
    auto authorization = TamberlynAuthorization::fromExternalForm(externalForm);
    return authorization && authorization->checkRight(presenterOf(sender));
}

} // namespace tamberlyn::helper

#pragma once

// An administrator authorization, carried by the application and the helper alike: the
// application asks the user for it and hands the helper its external form (Base64 text of 32
// bytes); the helper rebuilds it from the table of forms it issued and checks it.

#include "platform/security/Authorization.hpp"

#include <memory>
#include <optional>
#include <string>

namespace corvantis {
class TamberlynIPCConnection;
}

namespace tamberlyn::helper {

enum class TamberlynAuthorizationRight { admin };
const char* rawValue(TamberlynAuthorizationRight right);  // "com.corvantis.Tamberlyn.rights.admin"

class TamberlynAuthorization {
public:
    static constexpr const char* adminRightPrompt = "Admin rights are required to perform this action";

    // Without a form, asks for the right for this process (on the main queue, interaction
    // allowed); nothing when it is refused or cannot be asked. With one, nothing unless the
    // text is strict Base64 of exactly 32 bytes that name a form this helper issued and that
    // has not expired. The first call in a process makes sure the right is defined.
    static std::unique_ptr<TamberlynAuthorization> fromExternalForm(const std::optional<std::string>& externalForm);
    // Defines every right that is missing from the rights database; once per process.
    static void registerRights();

    // True when `presenter` is the process the form was issued to and polkit grants it the
    // right (interaction allowed, rights extended).
    bool checkRight(const std::optional<platform::AuthorizationSubject>& presenter) const;

    // The Base64 text (no line breaks) of the external form; "" when it cannot be made.
    std::string externalFormText() const;

    const platform::AuthorizationRef& authRef() const { return authRef_; }
    TamberlynAuthorizationRight right() const { return right_; }

    // Whether registerRights has run in this process (for tests).
    static bool rightsRegistered();

    ~TamberlynAuthorization();

private:
    explicit TamberlynAuthorization(platform::AuthorizationRef authRef) : authRef_(std::move(authRef)) {}
    platform::AuthorizationRef authRef_;
    TamberlynAuthorizationRight right_ = TamberlynAuthorizationRight::admin;
};

// The process on the other end of a command-channel connection, pinned by the pidfd the
// channel took at accept; nothing when the peer is gone or unknown.
std::optional<platform::AuthorizationSubject> presenterOf(const std::shared_ptr<corvantis::TamberlynIPCConnection>& sender);

// The check every authorized command makes: a form that can be rebuilt and whose right holds
// for the sender.
bool authorizationGranted(const std::string& externalForm, const std::shared_ptr<corvantis::TamberlynIPCConnection>& sender);

} // namespace tamberlyn::helper

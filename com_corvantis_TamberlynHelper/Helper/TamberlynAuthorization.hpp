#pragma once

// An administrator authorization handed to the helper in its external form (Base64 text of
// 32 bytes), rebuilt here from the table of forms this helper issued.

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

    // Nothing unless the text is strict Base64 of exactly 32 bytes that name a form this
    // helper issued and that has not expired. The first call in a process makes sure the
    // right is defined.
    static std::unique_ptr<TamberlynAuthorization> fromExternalForm(const std::string& externalForm);
    // Defines every right that is missing from the rights database; once per process.
    static void registerRights();

    // True when `presenter` is the process the form was issued to and polkit grants it the
    // right (interaction allowed, rights extended).
    bool checkRight(const std::optional<platform::AuthorizationSubject>& presenter) const;

    const platform::AuthorizationRef& authRef() const { return authRef_; }
    TamberlynAuthorizationRight right() const { return right_; }

    // Whether registerRights has run in this process (for tests).
    static bool rightsRegistered();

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

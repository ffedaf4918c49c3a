#pragma once

// Administrator rights. polkit decides whether a process holds a right; the helper issues
// the 32-byte external forms that stand for such a decision and keeps them in a table, each
// bound to the process it was issued to and to an expiry. A form is worth nothing in any
// other process, and nothing once it has expired.
//
//   application                                  helper (root)
//   AuthorizationCreate(right, interaction) ---> AuthorizationServer: polkit asks the user,
//                                          <---  the table issues a form for the caller
//   AuthorizationMakeExternalForm, Base64  ---> AuthorizationCreateFromExternalForm (table)
//                                               AuthorizationCopyRights(presenter): polkit again

#include "platform/foundation/PropertyList.hpp"

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform {

using OSStatus = std::int32_t;
constexpr OSStatus errAuthorizationSuccess = 0;
constexpr OSStatus errAuthorizationInvalidSet = -60001;
constexpr OSStatus errAuthorizationInvalidRef = -60002;
constexpr OSStatus errAuthorizationDenied = -60005;
constexpr OSStatus errAuthorizationCanceled = -60006;
constexpr OSStatus errAuthorizationInteractionNotAllowed = -60007;
constexpr OSStatus errAuthorizationInternal = -60008;
constexpr OSStatus errAuthorizationExternalizeNotAllowed = -60009;

using AuthorizationFlags = std::uint32_t;
constexpr AuthorizationFlags kAuthorizationFlagDefaults = 0;
constexpr AuthorizationFlags kAuthorizationFlagInteractionAllowed = 1;
constexpr AuthorizationFlags kAuthorizationFlagExtendRights = 2;
constexpr AuthorizationFlags kAuthorizationFlagPartialRights = 4;
constexpr AuthorizationFlags kAuthorizationFlagDestroyRights = 8;
constexpr AuthorizationFlags kAuthorizationFlagPreAuthorize = 16;

constexpr std::size_t kAuthorizationExternalFormLength = 32;
using AuthorizationExternalForm = std::array<std::uint8_t, kAuthorizationExternalFormLength>;

// One process as polkit knows it: pid, the process's start time (so that a later process
// with the same pid is another subject) and its user.
struct AuthorizationSubject {
    pid_t pid = -1;
    uid_t uid = 0;
    std::uint64_t startTime = 0;

    // Nothing when the process is gone or its start time cannot be read.
    static std::optional<AuthorizationSubject> ofProcess(pid_t pid, uid_t uid);
    friend bool operator==(const AuthorizationSubject&, const AuthorizationSubject&) = default;
};

// Decides whether a subject holds a right (a polkit action id).
class AuthorizationAuthority {
public:
    virtual ~AuthorizationAuthority() = default;
    virtual bool checkAuthorization(const AuthorizationSubject& subject, const std::string& right,
                                    bool allowUserInteraction) = 0;
};

// Asks polkit through pkcheck, naming the process by pid, start time and uid.
class PolkitAuthority final : public AuthorizationAuthority {
public:
    explicit PolkitAuthority(std::filesystem::path pkcheck = "/usr/bin/pkcheck") : pkcheck_(std::move(pkcheck)) {}
    bool checkAuthorization(const AuthorizationSubject& subject, const std::string& right,
                            bool allowUserInteraction) override;

private:
    std::filesystem::path pkcheck_;
};

// The process's authority; polkit unless a test put another in its place (nullptr: polkit).
std::shared_ptr<AuthorizationAuthority> authorizationAuthority();
void setAuthorizationAuthority(std::shared_ptr<AuthorizationAuthority> authority);

// The forms this process has issued. Expired forms are forgotten.
class AuthorizationTable {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds defaultLifetime{300};

    explicit AuthorizationTable(std::chrono::seconds lifetime = defaultLifetime, Clock clock = {});
    // The helper's one table.
    static AuthorizationTable& shared();

    // Nothing only when the system's random generator fails.
    std::optional<AuthorizationExternalForm> issue(const AuthorizationSubject& subject);
    // The subject the form was issued to, while it has not expired.
    std::optional<AuthorizationSubject> subjectOf(const AuthorizationExternalForm& form);
    void revoke(const AuthorizationExternalForm& form);
    std::size_t count();

    void setClockForTesting(Clock clock);

private:
    struct Issued {
        AuthorizationSubject subject;
        std::chrono::steady_clock::time_point expiry;
    };
    std::chrono::steady_clock::time_point now() const;
    void forgetExpired(std::chrono::steady_clock::time_point now);  // under mutex_

    std::mutex mutex_;
    std::chrono::seconds lifetime_;
    Clock clock_;
    std::map<AuthorizationExternalForm, Issued> issued_;
};

// An authorization: in the application the form the helper issued to it; in the helper the
// subject a form was issued to. An empty one (no rights asked for) has neither.
struct AuthorizationData {
    std::optional<AuthorizationExternalForm> form;
    std::optional<AuthorizationSubject> subject;
};
using AuthorizationRef = std::shared_ptr<AuthorizationData>;

// Application side. With rights and interaction allowed, asks the helper's authorization
// service, which asks polkit (and so the user) for the calling process. Without rights, an
// empty authorization. Returns errAuthorizationDenied or errAuthorizationCanceled when polkit
// says no, errAuthorizationInternal when the service cannot be reached.
OSStatus AuthorizationCreate(const std::vector<std::string>& rights, AuthorizationFlags flags, AuthorizationRef* authorization);
// Where no service manager starts the helper when its service is asked for, the application
// says how it starts the helper. AuthorizationCreate calls it when the service is not there,
// then waits a while for the service to appear.
void setAuthorizationServiceStarter(std::function<bool()> starter);
OSStatus AuthorizationFree(const AuthorizationRef& authorization, AuthorizationFlags flags);
OSStatus AuthorizationMakeExternalForm(const AuthorizationRef& authorization, AuthorizationExternalForm* form);

// Helper side: a form this process issued and that has not expired.
OSStatus AuthorizationCreateFromExternalForm(const AuthorizationExternalForm& form, AuthorizationRef* authorization,
                                            AuthorizationTable& table = AuthorizationTable::shared());
// Helper side: success when the presenter is the process the form was issued to and polkit
// grants it the right now (with auth_admin_keep a recent authentication answers without a
// second prompt).
OSStatus AuthorizationCopyRights(const AuthorizationRef& authorization, const std::string& right,
                                 AuthorizationFlags flags, const std::optional<AuthorizationSubject>& presenter);

// The rights database is polkit's folder of action files, which the installation fills (our
// right comes as resources/TamberlynHelper/com.corvantis.Tamberlyn.rights.admin.policy).
// Get answers errAuthorizationDenied when the right is not defined there. Set cannot define a
// right at run time: files under /usr/share belong to the installation, so it answers
// errAuthorizationDenied and the right stays as installed.
OSStatus AuthorizationRightGet(const std::string& right);
OSStatus AuthorizationRightSet(const AuthorizationRef& authorization, const std::string& right, const std::string& rule,
                               const std::string& descriptionKey);
std::filesystem::path authorizationPolicyDirectory();
void setAuthorizationPolicyDirectoryForTesting(std::optional<std::filesystem::path> directory);

// The helper's authorization service: one request per connection ("<right>\n"), answered
// "OK <base64 form>\n" or "DENIED\n" after polkit has decided for the connecting process.
class AuthorizationServer {
public:
    static constexpr const char* serviceName = "com.corvantis.TamberlynHelper.authorization";
    // $TAMBERLYN_RUN_DIR/<serviceName>.socket
    static std::filesystem::path socketPath();

    // Nothing when the socket cannot be made.
    static std::shared_ptr<AuthorizationServer> start(std::filesystem::path path = socketPath(),
                                                      AuthorizationTable& table = AuthorizationTable::shared());
    // Serves a listening socket made by someone else (the service manager's), which stays
    // theirs: its file is never removed. Takes the descriptor over.
    static std::shared_ptr<AuthorizationServer> fromListeningSocket(int listeningSocket,
                                                                    AuthorizationTable& table = AuthorizationTable::shared());
    ~AuthorizationServer();
    void stop();

private:
    AuthorizationServer(int listener, std::filesystem::path path, AuthorizationTable& table);
    void acceptLoop();
    void serve(int fd);

    int listener_;
    int wake_[2]{-1, -1};
    std::filesystem::path path_;
    AuthorizationTable& table_;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // At most this many requests wait on polkit at once; more are refused.
    static constexpr std::size_t maximumWorkers = 16;

    std::mutex mutex_;
    std::vector<Worker> workers_;
    std::thread acceptThread_;
};

} // namespace platform

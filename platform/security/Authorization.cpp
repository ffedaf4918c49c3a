/*
 * Lets an application obtain an administrator right from a root helper, with polkit deciding.
 * AuthorizationCreate sends the right's name over a Unix socket to AuthorizationServer, whose
 * worker identifies the peer from kernel credentials, asks the current authority and, if granted,
 * has AuthorizationTable issue a random form. The application hands that form back in a call of
 * its own, where AuthorizationCreateFromExternalForm looks up its subject and
 * AuthorizationCopyRights compares that with the presenter before asking the authority again. The
 * table, the authority, the service starter and the policy directory are process-wide state, each
 * behind its own mutex.
 */
#include "platform/security/Authorization.hpp"

#include "platform/foundation/Paths.hpp"
#include "platform/foundation/Spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

std::mutex authorityMutex;
// Null until the first call of authorizationAuthority(), and again after null has been set; both
// lead to a new PolkitAuthority.
std::shared_ptr<AuthorizationAuthority> currentAuthority;

std::mutex policyMutex;
std::optional<std::filesystem::path> policyDirectoryOverride;

// Three bytes become four characters, the last group padded: 32 bytes give 4 * ((32 + 2) / 3) = 4
// * 11 = 44. EVP_EncodeBlock also writes a terminating NUL after them, which lands on the string's
// own terminator.
std::string base64(const AuthorizationExternalForm& form)
{
    std::string text(4 * ((form.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), form.data(), int(form.size()));
    text.resize(n > 0 ? std::size_t(n) : 0);
    return text;
}

// The inverse of base64(), accepting nothing but the encoding of exactly 32 bytes. EVP_DecodeBlock
// counts padding as zero bytes, so 44 characters yield 11 * 3 = 33 bytes, and the buffer and the
// comparison use 33, not 32.
std::optional<AuthorizationExternalForm> formFromBase64(const std::string& text)
{
    if (text.size() != 44) return std::nullopt;
    unsigned char out[33];
    if (EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), int(text.size())) != 33)
        return std::nullopt;
    // 32 bytes are ten full groups and two bytes over, so a valid text ends in exactly one '='. No
    // padding would mean 33 bytes and two signs 31, yet the decoder reports 33 for all three.
    if (text[43] != '=' || text[42] == '=') return std::nullopt;
    AuthorizationExternalForm form{};
    // Copies 32 of the 33 bytes; the last is only the zero that stands for the padding.
    std::memcpy(form.data(), out, form.size());
    return form;
}

bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        // A stream socket may take only part of the text, hence the running offset. MSG_NOSIGNAL
        // turns a peer that has hung up into an EPIPE error; without it SIGPIPE would by default
        // end the whole process.
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

// One line, at most `limit` bytes; nothing on end of stream or error.
std::optional<std::string> readLine(int fd, std::size_t limit)
{
    std::string line;
    char c;
    // The newline counts towards the limit though it is not returned: with a limit of 256 a line
    // may hold 255 characters, and 256 without a newline give nothing. A receive timeout set on
    // the socket also ends here as an error.
    while (line.size() < limit) {
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return std::nullopt;
}

// The name becomes a pkcheck argument, a file name and a line of the protocol. A leading letter or
// digit keeps it from reading as an option, the absence of '/' keeps it inside the policy
// directory, and the absence of a newline keeps it one request. Its 200 characters fit the 256
// bytes serve() reads.
bool validRightName(const std::string& right)
{
    // The cast matters: std::isalnum is undefined for a negative char, which bytes above 127 are
    // where char is signed.
    if (right.empty() || right.size() > 200 || !std::isalnum(static_cast<unsigned char>(right.front()))) return false;
    for (char c : right)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
    return true;
}

} // namespace

// --- subjects ---------------------------------------------------------------------------------

std::optional<AuthorizationSubject> AuthorizationSubject::ofProcess(pid_t pid, uid_t uid)
{
    // The kernel reports pid 0 for a peer it cannot name in this pid namespace, so such a peer
    // gets no subject.
    if (pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    // The name in parentheses may hold spaces and parentheses: count fields after the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // For "42 (a) b) S 1 ..." the last ')' is the one before S, so the first field read is S,
    // number 3. The loop then leaves field 22 in `field`.
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // Field 3 (state) is the first after the name; the start time is field 22.
    for (int index = 3; index <= 22; ++index)
        if (!(fields >> field)) return std::nullopt;
    // std::stoull throws on text that is not a number or does not fit; the caller sees that as a
    // process that cannot be identified.
    try {
        return AuthorizationSubject{pid, uid, std::stoull(field)};
    } catch (...) {
        return std::nullopt;
    }
}

// --- polkit ------------------------------------------------------------------------------------

bool PolkitAuthority::checkAuthorization(const AuthorizationSubject& subject, const std::string& right,
                                         bool allowUserInteraction)
{
    if (!validRightName(right)) return false;
    // pkcheck takes the process as "pid,start time,uid", for example "812,55210,1000". With the
    // start time in it, a later process that was given pid 812 does not match.
    std::vector<std::string> arguments{pkcheck_.string(), "--action-id", right, "--process",
                                       std::to_string(subject.pid) + "," + std::to_string(subject.startTime) + "," +
                                           std::to_string(subject.uid)};
    // Without this option pkcheck does not prompt: a right that needs authentication is simply not
    // granted.
    if (allowUserInteraction) arguments.push_back("--allow-user-interaction");
    const auto child = spawnProcess({.arguments = std::move(arguments),
                                     .standardInput = ChildDescriptor::devNull(),
                                     .standardOutput = ChildDescriptor::devNull(),
                                     .standardError = ChildDescriptor::devNull()});
    if (!child) return false;
    int status = 0;
    // Blocks for as long as pkcheck runs, which includes the time the user spends at the dialog. A
    // signal merely restarts the wait; giving up there would leave the child unreaped and the
    // answer unknown.
    while (::waitpid(*child, &status, 0) < 0)
        if (errno != EINTR) return false;
    // Only a normal exit with status 0 is a grant. A pkcheck killed by a signal has no exit status
    // and counts as a refusal, like a failed spawn above.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns a shared owner, so a caller in the middle of a check keeps its authority alive even if
// setAuthorizationAuthority replaces it meanwhile.
std::shared_ptr<AuthorizationAuthority> authorizationAuthority()
{
    std::lock_guard lock(authorityMutex);
    if (!currentAuthority) currentAuthority = std::make_shared<PolkitAuthority>();
    return currentAuthority;
}

void setAuthorizationAuthority(std::shared_ptr<AuthorizationAuthority> authority)
{
    std::lock_guard lock(authorityMutex);
    currentAuthority = std::move(authority);
}

// --- the table of issued forms -----------------------------------------------------------------

AuthorizationTable::AuthorizationTable(std::chrono::seconds lifetime, Clock clock)
    : lifetime_(lifetime), clock_(std::move(clock))
{
}

AuthorizationTable& AuthorizationTable::shared()
{
    static AuthorizationTable table;
    return table;
}

// Reads clock_, which setClockForTesting may replace, so callers hold mutex_.
std::chrono::steady_clock::time_point AuthorizationTable::now() const
{
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// A form is gone at the very instant of its expiry: with a lifetime of 300 s, one issued at t is
// found at t + 299 s and no longer at t + 300 s. erase returns the next iterator, since the erased
// one may not be advanced.
void AuthorizationTable::forgetExpired(std::chrono::steady_clock::time_point now)
{
    for (auto it = issued_.begin(); it != issued_.end();)
        it = it->second.expiry <= now ? issued_.erase(it) : std::next(it);
}

// The random bytes are fetched before the lock is taken, so a wait in getrandom does not hold up
// lookups. The form carries no data about its subject; the link exists only in issued_.
std::optional<AuthorizationExternalForm> AuthorizationTable::issue(const AuthorizationSubject& subject)
{
    AuthorizationExternalForm form{};
    std::size_t filled = 0;
    while (filled < form.size()) {
        ssize_t n = ::getrandom(form.data() + filled, form.size() - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        filled += std::size_t(n);
    }
    std::lock_guard lock(mutex_);
    const auto at = now();
    // Sweeping on each issue keeps forms that nobody redeems from piling up.
    forgetExpired(at);
    issued_[form] = Issued{subject, at + lifetime_};
    return form;
}

// A lookup does not use the form up: it can be redeemed again until it expires or is revoked.
// Unknown, revoked and expired forms give the same empty answer.
std::optional<AuthorizationSubject> AuthorizationTable::subjectOf(const AuthorizationExternalForm& form)
{
    std::lock_guard lock(mutex_);
    forgetExpired(now());
    auto found = issued_.find(form);
    if (found == issued_.end()) return std::nullopt;
    return found->second.subject;
}

void AuthorizationTable::revoke(const AuthorizationExternalForm& form)
{
    std::lock_guard lock(mutex_);
    issued_.erase(form);
}

std::size_t AuthorizationTable::count()
{
    std::lock_guard lock(mutex_);
    forgetExpired(now());
    return issued_.size();
}

void AuthorizationTable::setClockForTesting(Clock clock)
{
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

// --- the calls ---------------------------------------------------------------------------------

namespace {

std::mutex starterMutex;
std::function<bool()> serviceStarter;
constexpr auto serviceStartWait = std::chrono::seconds(10);

// A connected socket to the authorization service, or -1.
int connectToService()
{
    const auto path = AuthorizationServer::socketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // strcpy below relies on this check. It is >= because the terminating NUL needs a place too:
    // with Linux's 108-byte sun_path the longest path is 107 bytes.
    if (path.native().size() >= sizeof(address.sun_path)) return -1;
    std::strcpy(address.sun_path, path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

void setAuthorizationServiceStarter(std::function<bool()> starter)
{
    std::lock_guard lock(starterMutex);
    serviceStarter = std::move(starter);
}

// Bad arguments are turned away before the helper is contacted or started. After that the call
// blocks until the service answers or hangs up, so it does not belong on a thread that must stay
// responsive. On failure the caller's ref is left null.
OSStatus AuthorizationCreate(const std::vector<std::string>& rights, AuthorizationFlags flags, AuthorizationRef* authorization)
{
    if (!authorization) return errAuthorizationInvalidRef;
    *authorization = nullptr;
    // Asking for no rights succeeds without the helper. The result has neither form nor subject,
    // so AuthorizationMakeExternalForm and AuthorizationCopyRights both reject it.
    if (rights.empty()) {
        *authorization = std::make_shared<AuthorizationData>();
        return errAuthorizationSuccess;
    }
    if (rights.size() != 1 || !validRightName(rights.front())) return errAuthorizationInvalidSet;
    // The service runs its polkit check with interaction allowed, so a caller that does not permit
    // a dialog must be stopped here.
    if (!(flags & kAuthorizationFlagInteractionAllowed)) return errAuthorizationInteractionNotAllowed;

    int fd = connectToService();
    if (fd < 0) {
        // An idle helper without a service manager behind its socket: have it started.
        std::function<bool()> starter;
        {
            std::lock_guard lock(starterMutex);
            // Copied out so that the starter runs without the lock; it may take long, or call
            // setAuthorizationServiceStarter itself.
            starter = serviceStarter;
        }
        if (starter && starter()) {
            const auto deadline = std::chrono::steady_clock::now() + serviceStartWait;
            // Connecting is what shows that the service is up. The first try comes at once, then
            // one about every 50 ms for up to 10 s; fd is still -1 if none succeeded.
            while ((fd = connectToService()) < 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (fd < 0) return errAuthorizationInternal;
    if (!writeAll(fd, rights.front() + "\n")) {
        ::close(fd);
        return errAuthorizationInternal;
    }
    // The user may take their time over polkit's dialog: no limit on the wait.
    auto reply = readLine(fd, 128);
    ::close(fd);
    // A full answer is "OK " and 44 characters, 47 in all, well within the 128 bytes. Nothing here
    // means that the service hung up or sent no proper line, which is a failure and not a refusal.
    if (!reply) return errAuthorizationInternal;
    if (*reply == "CANCELED") return errAuthorizationCanceled;
    // rfind with position 0 tests only the start of the text, so this asks whether the reply
    // begins with "OK ".
    if (reply->rfind("OK ", 0) != 0) return errAuthorizationDenied;
    auto form = formFromBase64(reply->substr(3));
    if (!form) return errAuthorizationInternal;
    *authorization = std::make_shared<AuthorizationData>(AuthorizationData{form, std::nullopt});
    return errAuthorizationSuccess;
}

// Only a ref made from an external form has both form and subject, so in the application the
// destroy flag leaves the table alone. Without the flag the issued form lives on until it expires.
OSStatus AuthorizationFree(const AuthorizationRef& authorization, AuthorizationFlags flags)
{
    if (!authorization) return errAuthorizationInvalidRef;
    // Destroying the rights in the helper's own table.
    if ((flags & kAuthorizationFlagDestroyRights) && authorization->form && authorization->subject)
        AuthorizationTable::shared().revoke(*authorization->form);
    // Copies of the ref share one AuthorizationData, so this empties the authorization for all its
    // holders, not just for this caller.
    authorization->form.reset();
    authorization->subject.reset();
    return errAuthorizationSuccess;
}

OSStatus AuthorizationMakeExternalForm(const AuthorizationRef& authorization, AuthorizationExternalForm* form)
{
    if (!authorization || !form) return errAuthorizationInvalidRef;
    if (!authorization->form) return errAuthorizationExternalizeNotAllowed;
    *form = *authorization->form;
    return errAuthorizationSuccess;
}

// The subject is copied into the ref. AuthorizationCopyRights works from that copy and does not
// consult the table again.
OSStatus AuthorizationCreateFromExternalForm(const AuthorizationExternalForm& form, AuthorizationRef* authorization,
                                            AuthorizationTable& table)
{
    if (!authorization) return errAuthorizationInvalidRef;
    *authorization = nullptr;
    auto subject = table.subjectOf(form);
    if (!subject) return errAuthorizationInvalidRef;
    *authorization = std::make_shared<AuthorizationData>(AuthorizationData{form, subject});
    return errAuthorizationSuccess;
}

// The presenter must come from the caller's own knowledge of who is calling, not from the form. It
// has to equal the stored subject in pid, uid and start time, and only then is the authority
// asked; no earlier answer is kept here, so a right withdrawn since the form was issued is
// refused.
OSStatus AuthorizationCopyRights(const AuthorizationRef& authorization, const std::string& right,
                                 AuthorizationFlags flags, const std::optional<AuthorizationSubject>& presenter)
{
    if (!authorization || !authorization->subject) return errAuthorizationInvalidRef;
    // Only the process the form was issued to may use it.
    if (!presenter || !(*presenter == *authorization->subject)) return errAuthorizationDenied;
    if (!validRightName(right)) return errAuthorizationInvalidSet;
    const bool interaction = (flags & kAuthorizationFlagInteractionAllowed) != 0;
    return authorizationAuthority()->checkAuthorization(*presenter, right, interaction) ? errAuthorizationSuccess
                                                                                         : errAuthorizationDenied;
}

// --- the rights database -------------------------------------------------------------------------

std::filesystem::path authorizationPolicyDirectory()
{
    std::lock_guard lock(policyMutex);
    return policyDirectoryOverride.value_or("/usr/share/polkit-1/actions");
}

void setAuthorizationPolicyDirectoryForTesting(std::optional<std::filesystem::path> directory)
{
    std::lock_guard lock(policyMutex);
    policyDirectoryOverride = std::move(directory);
}

// Looks only for a regular file named after the right, for example "a.b" as "a.b.policy"; its
// contents are not read. The name check comes first because the name becomes part of the path.
OSStatus AuthorizationRightGet(const std::string& right)
{
    if (!validRightName(right)) return errAuthorizationInvalidSet;
    struct stat st {};
    const auto file = authorizationPolicyDirectory() / (right + ".policy");
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? errAuthorizationSuccess : errAuthorizationDenied;
}

// The checks only choose which error is returned; a well-formed request ends in a denial as well.
OSStatus AuthorizationRightSet(const AuthorizationRef& authorization, const std::string& right, const std::string&,
                               const std::string&)
{
    if (!authorization) return errAuthorizationInvalidRef;
    if (!validRightName(right)) return errAuthorizationInvalidSet;
    return errAuthorizationDenied;
}

// --- the service -----------------------------------------------------------------------------------

std::filesystem::path AuthorizationServer::socketPath()
{
    return Paths::runDirectory() / (std::string(serviceName) + ".socket");
}

std::shared_ptr<AuthorizationServer> AuthorizationServer::start(std::filesystem::path path, AuthorizationTable& table)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof(address.sun_path)) return nullptr;
    std::strcpy(address.sun_path, path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    // Replace only a socket left from an earlier run.
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link is not taken for the socket it points to.
    // Anything that is not a socket stays, and bind then fails because the name exists.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    // Connecting to a Unix socket needs write permission on its file, and the umask may have
    // removed it at bind. Mode 0666 lets processes of any user ask; who gets a form is decided per
    // connection in serve().
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
        ::listen(fd, 16) != 0) {
        ::close(fd);
        return nullptr;
    }
    // From here the server owns the descriptor and the path. If the pipe cannot be made, dropping
    // the pointer runs stop(), which closes the listener and removes the file.
    std::shared_ptr<AuthorizationServer> server(new AuthorizationServer(fd, std::move(path), table));
    if (::pipe2(server->wake_, O_CLOEXEC) != 0) return nullptr;
    // The thread gets a raw pointer on purpose: a shared one would keep the server alive, and the
    // destructor that ends the thread would not run. The pipe must exist by now, as acceptLoop
    // polls it from the start.
    server->acceptThread_ = std::thread([raw = server.get()] { raw->acceptLoop(); });
    return server;
}

std::shared_ptr<AuthorizationServer> AuthorizationServer::fromListeningSocket(int listeningSocket, AuthorizationTable& table)
{
    if (listeningSocket < 0) return nullptr;
    ::fcntl(listeningSocket, F_SETFD, FD_CLOEXEC);
    // The empty path is what tells stop() to leave the socket's file in place. The descriptor is
    // owned from here on, so it is closed even when the pipe fails and null is returned.
    std::shared_ptr<AuthorizationServer> server(new AuthorizationServer(listeningSocket, {}, table));
    if (::pipe2(server->wake_, O_CLOEXEC) != 0) return nullptr;
    server->acceptThread_ = std::thread([raw = server.get()] { raw->acceptLoop(); });
    return server;
}

AuthorizationServer::AuthorizationServer(int listener, std::filesystem::path path, AuthorizationTable& table)
    : listener_(listener), path_(std::move(path)), table_(table)
{
}

AuthorizationServer::~AuthorizationServer() { stop(); }

// The order matters: wake and join the accept thread, then join the workers, then close the
// descriptors they used. It waits for requests in progress, including a user still at polkit's
// dialog. A later second call finds nothing to join and the descriptors at -1, so it does nothing.
void AuthorizationServer::stop()
{
    if (wake_[1] >= 0) {
        char c = 0;
        [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    // With the accept thread gone nobody adds workers, so this swap takes the last of them.
    std::vector<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers)
        if (worker.thread.joinable()) worker.thread.join();
    if (listener_ >= 0) {
        ::close(listener_);
        if (!path_.empty()) ::unlink(path_.c_str());
        listener_ = -1;
    }
    for (int& end : wake_)
        if (end >= 0) {
            ::close(end);
            end = -1;
        }
}

void AuthorizationServer::acceptLoop()
{
    for (;;) {
        // The wait has no timeout; the pipe's read end is what lets stop() interrupt it.
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before the listener, so a stop takes precedence over connections still in the
        // queue.
        if (fds[1].revents) return;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // A request waits on the user; each gets its own worker. Finished ones are joined here.
        std::vector<Worker> finished;
        bool refused = false;
        {
            std::lock_guard lock(mutex_);
            for (auto it = workers_.begin(); it != workers_.end();) {
                // The flag is set as the worker's last act, so joining such a thread hardly waits.
                if (it->done->load()) {
                    finished.push_back(std::move(*it));
                    it = workers_.erase(it);
                } else {
                    ++it;
                }
            }
            // Counted after finished workers have been taken out, so only requests in progress
            // count: with 15 running a new one is admitted, with 16 it is refused.
            refused = workers_.size() >= maximumWorkers;
            if (!refused) {
                // Shared between the thread and its Worker entry, because the entry moves about in
                // memory as the vector grows or shrinks while the thread still needs the flag.
                auto done = std::make_shared<std::atomic<bool>>(false);
                workers_.push_back({std::thread([this, fd, done] {
                                        serve(fd);
                                        *done = true;
                                    }),
                                    done});
            }
        }
        if (refused) {
            // An explicit answer gives the client a denial; a bare close would reach it as an
            // internal error.
            writeAll(fd, "DENIED\n");
            ::close(fd);
        }
        // Joined after the lock is released. Each must be joined before `finished` goes out of
        // scope, since destroying a joinable std::thread terminates the process.
        for (auto& worker : finished) worker.thread.join();
    }
}

// Runs on a worker thread and owns fd. The request carries only the right's name; who is asking
// comes from the kernel.
void AuthorizationServer::serve(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    std::optional<AuthorizationSubject> subject;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
        subject = AuthorizationSubject::ofProcess(credentials.pid, credentials.uid);
#ifdef SO_PEERPIDFD
        // The pid must still name the peer when its start time was read.
        int pidfd = -1;
        socklen_t pidfdLength = sizeof(pidfd);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &pidfdLength) == 0 && pidfd >= 0) {
            // Signal 0 delivers nothing and only tests that the process behind the pidfd still
            // exists. If it has ended, its pid may already have passed to another process and the
            // start time just read may be that one's, so the subject is dropped.
            if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0) subject.reset();
            ::close(pidfd);
        }
#endif
    }
    // A client that connects and sends nothing would otherwise occupy one of the 16 workers for
    // good. The limit covers reading only, not the wait for polkit.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    auto right = readLine(fd, 256);
    // The answer stays a denial unless every step below succeeds: a known peer, a well-formed
    // name, a grant, and a form from the table. A form is therefore issued only after polkit, or
    // the authority in its place, has agreed.
    std::string reply = "DENIED\n";
    if (subject && right && validRightName(*right) &&
        authorizationAuthority()->checkAuthorization(*subject, *right, true))
        if (auto form = table_.issue(*subject)) reply = "OK " + base64(*form) + "\n";
    // The result is ignored: if the client has gone, its form stays unused in the table until it
    // expires.
    writeAll(fd, reply);
    ::close(fd);
}

} // namespace platform

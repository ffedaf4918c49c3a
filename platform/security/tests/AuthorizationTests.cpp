/*
 * Exercises the path of a right from the authority's yes or no, through the table of issued forms
 * and the socket service, up to the calls a client makes. The fixture moves the run and policy
 * directories into a fresh temporary folder and installs an authority that answers as the test
 * tells it, so the installed polkit rules play no part. Service and client run in one process
 * here, which lets a test look into the table and the recorded questions directly. The authority,
 * the policy directory, the service starter and the environment variables are process-wide
 * settings, so they have to be put back after use.
 */
#include "platform/security/Authorization.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace platform;
namespace fs = std::filesystem;

// One string serves as right name, as polkit action id and, with ".policy" appended, as the name
// of the action file.
constexpr const char* adminRight = "com.corvantis.Tamberlyn.rights.admin";

// Grants or denies as told, and remembers what it was asked.
class ScriptedAuthority : public AuthorizationAuthority {
public:
    struct Call {
        AuthorizationSubject subject;
        std::string right;
        bool interaction;
    };
    explicit ScriptedAuthority(bool grant) : grant(grant) {}
    bool checkAuthorization(const AuthorizationSubject& subject, const std::string& right, bool interaction) override
    {
        // The service may ask on another thread while the test reads the calls, so both sides take
        // the mutex.
        std::lock_guard lock(mutex);
        calls.push_back({subject, right, interaction});
        return grant;
    }
    // Returns a copy, so that a test can walk the calls without holding the lock.
    std::vector<Call> callsSoFar()
    {
        std::lock_guard lock(mutex);
        return calls;
    }
    // Atomic because tests set it between requests without taking the mutex.
    std::atomic<bool> grant;
    std::mutex mutex;
    std::vector<Call> calls;
};

class AuthorizationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tbauthXXXXXX";
        // mkdtemp fills in the pattern in place and returns the same buffer; the path copies it,
        // so the local array may go.
        root = ::mkdtemp(pattern);
        fs::create_directories(root / "run");
        fs::create_directories(root / "actions");
        ::setenv("TAMBERLYN_RUN_DIR", (root / "run").c_str(), 1);
        setAuthorizationPolicyDirectoryForTesting(root / "actions");
        // The fixture keeps its own reference, through which a test changes the answer and reads
        // the calls after installation.
        setAuthorizationAuthority(authority);
    }
    void TearDown() override
    {
        // These settings outlive the fixture object, so they are withdrawn before its folder and
        // authority go.
        setAuthorizationAuthority(nullptr);
        setAuthorizationPolicyDirectoryForTesting(std::nullopt);
        ::unsetenv("TAMBERLYN_RUN_DIR");
        // With an error code, remove_all reports a failed cleanup here instead of throwing out of
        // TearDown.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // The test process as a subject. Since client and service share this process, it is also the
    // caller the service has to find.
    AuthorizationSubject self() { return *AuthorizationSubject::ofProcess(::getpid(), ::getuid()); }

    fs::path root;
    std::shared_ptr<ScriptedAuthority> authority = std::make_shared<ScriptedAuthority>(true);
};

TEST_F(AuthorizationTest, SubjectOfAProcessCarriesItsStartTimeAndIsGoneWithIt)
{
    auto me = AuthorizationSubject::ofProcess(::getpid(), ::getuid());
    ASSERT_TRUE(me);
    EXPECT_GT(me->startTime, 0u);
    EXPECT_EQ(me, AuthorizationSubject::ofProcess(::getpid(), ::getuid()));

    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    // The child must be reaped first: until waitpid it stays a zombie that still has its pid and
    // start time.
    EXPECT_FALSE(AuthorizationSubject::ofProcess(child, ::getuid()));
    EXPECT_FALSE(AuthorizationSubject::ofProcess(0, 0));
}

TEST_F(AuthorizationTest, IssuedFormsNameTheirSubjectUntilTheyExpireOrAreRevoked)
{
    auto now = std::chrono::steady_clock::now();
    // The table reads the time through this lambda, so moving `now` forward ages the forms without
    // any sleeping.
    AuthorizationTable table(std::chrono::seconds(300), [&] { return now; });
    // The fields are pid, uid and start time. Issuing succeeds for these invented numbers, so it
    // does not depend on such a process existing.
    const AuthorizationSubject subject{1234, 501, 99};
    auto first = table.issue(subject);
    auto second = table.issue(subject);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(table.subjectOf(*first), subject);

    AuthorizationExternalForm unknown{};
    EXPECT_FALSE(table.subjectOf(unknown));

    table.revoke(*second);
    EXPECT_FALSE(table.subjectOf(*second));

    // The lifetime is exclusive at its end: at 299 s the form still names its subject, at exactly
    // 300 s it no longer does. It also shows that revoking the second form left the first one
    // alone.
    now += std::chrono::seconds(299);
    EXPECT_TRUE(table.subjectOf(*first));
    now += std::chrono::seconds(1);
    EXPECT_FALSE(table.subjectOf(*first));
    // Neither the revoked form nor the expired one is counted any more.
    EXPECT_EQ(table.count(), 0u);
}

TEST_F(AuthorizationTest, RightsHoldOnlyForThePresenterTheFormWasIssuedTo)
{
    AuthorizationTable table;
    const auto subject = self();
    auto form = table.issue(subject);
    ASSERT_TRUE(form);
    AuthorizationRef reference;
    ASSERT_EQ(AuthorizationCreateFromExternalForm(*form, &reference, table), errAuthorizationSuccess);

    struct Case {
        const char* name;
        std::optional<AuthorizationSubject> presenter;
        bool grant;
        OSStatus expected;
    };
    // The rows after the second change one part of the real subject, or leave it out. The start
    // time is what tells a reused pid apart: same pid and uid, start time one higher, and the form
    // no longer applies.
    const Case cases[] = {
        {"the issued process", subject, true, errAuthorizationSuccess},
        {"polkit says no", subject, false, errAuthorizationDenied},
        {"another pid", AuthorizationSubject{subject.pid + 1, subject.uid, subject.startTime}, true, errAuthorizationDenied},
        {"a reused pid", AuthorizationSubject{subject.pid, subject.uid, subject.startTime + 1}, true, errAuthorizationDenied},
        {"another user", AuthorizationSubject{subject.pid, subject.uid + 1, subject.startTime}, true, errAuthorizationDenied},
        {"no presenter", std::nullopt, true, errAuthorizationDenied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows with a wrong or absent presenter let the authority say yes, so their denial can
        // only come from comparing the presenter with the form's subject.
        authority->grant = c.grant;
        EXPECT_EQ(AuthorizationCopyRights(reference, adminRight,
                                          kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights,
                                          c.presenter),
                  c.expected);
    }
    // polkit was asked only for the process the form belongs to, allowing interaction.
    for (const auto& call : authority->callsSoFar()) {
        EXPECT_EQ(call.subject, subject);
        EXPECT_EQ(call.right, adminRight);
        EXPECT_TRUE(call.interaction);
    }
    // Of the six rows only the first two reach the authority; the other four are denied before it
    // is asked.
    EXPECT_EQ(authority->callsSoFar().size(), 2u);

    AuthorizationExternalForm unknown{};
    AuthorizationRef none;
    EXPECT_EQ(AuthorizationCreateFromExternalForm(unknown, &none, table), errAuthorizationInvalidRef);
    EXPECT_FALSE(none);
}

TEST_F(AuthorizationTest, TheServiceIssuesAFormToTheCallerOnlyWhenPolkitGrantsIt)
{
    AuthorizationTable table;
    // The server uses the table given here, so a form it hands out can be looked up directly
    // below.
    auto server = AuthorizationServer::start(AuthorizationServer::socketPath(), table);
    ASSERT_TRUE(server);
    struct stat st {};
    ASSERT_EQ(::stat(AuthorizationServer::socketPath().c_str(), &st), 0);
    // Connecting to a Unix socket needs write permission on it, so this mode lets any user ask.
    // The mask removes the file type bits that stat reports along with the mode.
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    AuthorizationRef reference;
    const AuthorizationFlags ask =
        kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;
    ASSERT_EQ(AuthorizationCreate({adminRight}, ask, &reference), errAuthorizationSuccess);
    AuthorizationExternalForm form{};
    ASSERT_EQ(AuthorizationMakeExternalForm(reference, &form), errAuthorizationSuccess);
    EXPECT_EQ(table.subjectOf(form), self());
    // Counted after both calls: creating the authorization asks once, and making the external form
    // does not ask again.
    ASSERT_EQ(authority->callsSoFar().size(), 1u);
    EXPECT_EQ(authority->callsSoFar()[0].subject, self());
    EXPECT_TRUE(authority->callsSoFar()[0].interaction);

    authority->grant = false;
    AuthorizationRef denied;
    EXPECT_EQ(AuthorizationCreate({adminRight}, ask, &denied), errAuthorizationDenied);
    EXPECT_FALSE(denied);
    // The authority still refuses, but without the interaction flag the caller gets a status of
    // its own instead of a plain denial.
    EXPECT_EQ(AuthorizationCreate({adminRight}, kAuthorizationFlagDefaults, &denied),
              errAuthorizationInteractionNotAllowed);
    EXPECT_EQ(AuthorizationCreate({"bad right\n"}, ask, &denied), errAuthorizationInvalidSet);

    // An empty authorization has no external form.
    AuthorizationRef empty;
    // This succeeds although the authority is still set to refuse, because an empty set asks for
    // no right.
    ASSERT_EQ(AuthorizationCreate({}, kAuthorizationFlagDefaults, &empty), errAuthorizationSuccess);
    EXPECT_EQ(AuthorizationMakeExternalForm(empty, &form), errAuthorizationExternalizeNotAllowed);

    server->stop();
    EXPECT_NE(::stat(AuthorizationServer::socketPath().c_str(), &st), 0);
    // The authority would grant again, so the failure below can only come from the stopped
    // service, whose socket file is gone.
    authority->grant = true;
    EXPECT_EQ(AuthorizationCreate({adminRight}, ask, &denied), errAuthorizationInternal);
}

// Without a service manager behind the socket, the application's starter brings the service
// up; one that cannot start it, or none, leaves the request failed.
TEST_F(AuthorizationTest, AnAbsentServiceIsStartedByTheApplicationFirst)
{
    const AuthorizationFlags ask = kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights;
    AuthorizationTable table;
    std::shared_ptr<AuthorizationServer> server;
    int starts = 0;
    // Withdraws the starter on every way out, including an early return by ASSERT. It is declared
    // after the table, server and counter that the starters capture by reference, so it is
    // destroyed before them.
    struct Forget {
        ~Forget() { setAuthorizationServiceStarter(nullptr); }
    } forget;
    AuthorizationRef reference;
    EXPECT_EQ(AuthorizationCreate({adminRight}, ask, &reference), errAuthorizationInternal) << "no starter";

    setAuthorizationServiceStarter([&] {
        ++starts;
        return false;
    });
    // A starter that returns false ends the request with the same status as having none, and it is
    // run once, not repeatedly.
    EXPECT_EQ(AuthorizationCreate({adminRight}, ask, &reference), errAuthorizationInternal);
    EXPECT_EQ(starts, 1);

    // The service comes up a little after the starter has returned, as a started program's does.
    std::thread late;
    // Returning true says only that the start was made. The client has to keep trying to connect,
    // here for about 300 ms, until the socket answers.
    setAuthorizationServiceStarter([&] {
        ++starts;
        late = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            server = AuthorizationServer::start(AuthorizationServer::socketPath(), table);
        });
        return true;
    });
    EXPECT_EQ(AuthorizationCreate({adminRight}, ask, &reference), errAuthorizationSuccess);
    // The request can succeed before the thread has stored the server pointer, so the join has to
    // come before `server` is read. A thread that is still joinable would also end the program
    // when destroyed.
    late.join();
    ASSERT_TRUE(server);
    EXPECT_EQ(starts, 2);
    AuthorizationRef again;
    EXPECT_EQ(AuthorizationCreate({adminRight}, ask, &again), errAuthorizationSuccess);
    EXPECT_EQ(starts, 2) << "a running service is not started again";
    server->stop();
}

TEST_F(AuthorizationTest, RightsAreDefinedByTheInstalledActionFileOnly)
{
    // With an empty action folder the right is undefined. The same call succeeds further down once
    // the file is in place, so the folder is looked at anew on each of these calls.
    EXPECT_EQ(AuthorizationRightGet(adminRight), errAuthorizationDenied);
    AuthorizationRef temporary;
    ASSERT_EQ(AuthorizationCreate({}, kAuthorizationFlagDefaults, &temporary), errAuthorizationSuccess);
    EXPECT_EQ(AuthorizationRightSet(temporary, adminRight, "authenticate-admin",
                                    "Admin rights are required to perform this action"),
              errAuthorizationDenied);
    EXPECT_TRUE(fs::is_empty(root / "actions")) << "nothing is written at run time";

    // The shipped file is what the installation puts there.
    const auto shipped =
        fs::path(TAMBERLYN_SOURCE_DIR) / "resources/TamberlynHelper/com.corvantis.Tamberlyn.rights.admin.policy";
    fs::copy_file(shipped, root / "actions" / (std::string(adminRight) + ".policy"));
    EXPECT_EQ(AuthorizationRightGet(adminRight), errAuthorizationSuccess);
    std::ifstream in(shipped);
    std::stringstream text;
    text << in.rdbuf();
    // These lines tie the shipped file to the right's name and to polkit's auth_admin_keep, which
    // asks for an administrator and keeps the answer for a short while.
    for (const char* line : {"<action id=\"com.corvantis.Tamberlyn.rights.admin\">",
                             "<message>Admin rights are required to perform this action</message>",
                             "<allow_active>auth_admin_keep</allow_active>", "<allow_any>auth_admin_keep</allow_any>"})
        EXPECT_NE(text.str().find(line), std::string::npos) << line;
}

TEST_F(AuthorizationTest, PolkitIsAskedForTheProcessByPidStartTimeAndUser)
{
    const auto script = root / "pkcheck";
    const auto record = root / "arguments";
    {
        // The block closes the stream before the script is used: the text must be written out, and
        // Linux refuses to execute a file that is still open for writing. The script records one
        // argument per line and exits with the status found in PKCHECK_STATUS.
        std::ofstream out(script);
        out << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << record.string() << "\nexit \"$PKCHECK_STATUS\"\n";
    }
    fs::permissions(script, fs::perms(0755));
    PolkitAuthority polkit(script);
    const AuthorizationSubject subject{4321, 1000, 777};

    struct Case {
        const char* status;
        bool interaction;
        bool granted;
    };
    // Exit status 0 grants; 1 and 2 both refuse. Interaction changes the arguments but not how the
    // status is read.
    for (const Case c : {Case{"0", true, true}, Case{"1", true, false}, Case{"2", false, false}, Case{"0", false, true}}) {
        SCOPED_TRACE(std::string(c.status) + (c.interaction ? " interactive" : ""));
        ::setenv("PKCHECK_STATUS", c.status, 1);
        EXPECT_EQ(polkit.checkAuthorization(subject, adminRight, c.interaction), c.granted);
        std::ifstream in(record);
        std::vector<std::string> arguments;
        for (std::string line; std::getline(in, line);) arguments.push_back(line);
        // The process argument is ordered pid, start time, uid, unlike the struct: {4321, 1000,
        // 777} becomes "4321,777,1000".
        std::vector<std::string> expected{"--action-id", adminRight, "--process", "4321,777,1000"};
        if (c.interaction) expected.push_back("--allow-user-interaction");
        EXPECT_EQ(arguments, expected);
    }
    ::unsetenv("PKCHECK_STATUS");
    // An action id that is not one never reaches pkcheck.
    fs::remove(record);
    // The old record was removed first, so its absence afterwards proves that the script was not
    // run. An id that begins like an option would otherwise be read as one.
    EXPECT_FALSE(polkit.checkAuthorization(subject, "--help", true));
    EXPECT_FALSE(fs::exists(record));
    // A pkcheck that cannot be run counts as a refusal.
    EXPECT_FALSE(PolkitAuthority(root / "missing").checkAuthorization(subject, adminRight, false));
}

} // namespace

// A service over temporary roots, a scripted polkit, and command-channel peers that are this
// test process (so that an issued form's subject is the sender), reporting any user id.
#pragma once

#include "HelperTestSupport.hpp"

#include "com_corvantis_TamberlynHelper/Shared/TamberlynAuthorization.hpp"
#include "platform/ipc/XPCConnection.hpp"
#include "platform/security/Authorization.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace helpertest {

namespace fs = std::filesystem;

// Answers from three inputs: the grant switch, the right's name and the interaction flag. The
// subject is ignored, so a test of whose form is accepted has to rely on the form itself.
class ScriptedAuthority : public platform::AuthorizationAuthority {
public:
    bool checkAuthorization(const platform::AuthorizationSubject&, const std::string& right, bool interaction) override
    {
        // Counted before the answer is worked out, so refused questions count as well.
        asked++;
        // A granting script still refuses another right, or a call that does not allow
        // interaction.
        return grant && right == "com.corvantis.Tamberlyn.rights.admin" && interaction;
    }
    std::atomic<bool> grant{true};
    std::atomic<int> asked{0};
};

class PeerConnection : public corvantis::TamberlynIPCConnection {
public:
    explicit PeerConnection(std::optional<std::uint32_t> user) : TamberlynIPCConnection(Passkey{}), user_(user) {}
    // Gives null when the socket pair or the peer's token cannot be had, so callers check the
    // result.
    static std::shared_ptr<PeerConnection> make(std::optional<std::uint32_t> user)
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
        auto token = platform::peerAuditToken(fds[0]);
        if (!token) return nullptr;
        auto connection = std::make_shared<PeerConnection>(user);
        // The far end stays open for the life of the object; closing it earlier would look like a
        // hang-up to the accepted end.
        connection->other_ = fds[1];
        connection->setUp(platform::XPCConnection::fromAcceptedSocket(fds[0], *token), nullptr, false, false);
        return connection;
    }
    ~PeerConnection() override
    {
        if (other_ >= 0) ::close(other_);
    }
    std::optional<std::uint32_t> userIdentifier() const override { return user_; }

private:
    std::optional<std::uint32_t> user_;
    int other_ = -1;
};

inline std::string base64(const std::vector<std::uint8_t>& bytes)
{
    // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
    // writes: 32 bytes give 44 + 1, cut back to 44 below. Empty input ends as an empty string.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), int(bytes.size()));
    text.resize(std::size_t(n));
    return text;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One set of temporary roots per test process (the secure settings are made once per
// process); emptied before each test.
class AdministrativeTest : public ::testing::Test {
protected:
    static fs::path root()
    {
        static const fs::path made = [] {
            // A writable array, because mkdtemp fills in the X's in place.
            char pattern[] = "/tmp/tbadminXXXXXX";
            fs::path path = ::mkdtemp(pattern);
            return path;
        }();
        return made;
    }
    static void TearDownTestSuite()
    {
        std::error_code ignored;
        // The path outlives the folder: root() goes on returning it, and create_directories in a
        // later SetUp makes it again.
        fs::remove_all(root(), ignored);
    }
    void SetUp() override
    {
        std::error_code ignored;
        // The last folder is removed but not made again below, so a test starts without it.
        for (const char* sub : {"system", "tmp", "actions", "Tunnelblick"}) fs::remove_all(root() / sub, ignored);
        for (const char* sub : {"system", "tmp", "actions"}) fs::create_directories(root() / sub);
        ::setenv("TAMBERLYN_SYSTEM_DIR", (root() / "system").c_str(), 1);
        ::setenv("TMPDIR", (root() / "tmp").c_str(), 1);
        platform::setAuthorizationPolicyDirectoryForTesting(root() / "actions");
        platform::setAuthorizationAuthority(authority);
        // Made after the directories, variables and authority are in place; TearDown lets go of it
        // before resetting them.
        helper = TamberlynHelper::create(quietEnvironment(nullptr, logLines));
        self = platform::AuthorizationSubject::ofProcess(::getpid(), ::geteuid());
        ASSERT_TRUE(self);
    }
    void TearDown() override
    {
        helper.reset();
        platform::setAuthorizationAuthority(nullptr);
        platform::setAuthorizationPolicyDirectoryForTesting(std::nullopt);
        ::unsetenv("TAMBERLYN_SYSTEM_DIR");
        ::unsetenv("TMPDIR");
    }

    // The Base64 text of a form issued to `subject` (this process by default).
    std::string issuedForm(std::optional<platform::AuthorizationSubject> subject = std::nullopt)
    {
        // The default is evaluated even when a subject is passed, so self must be set in either
        // case.
        auto form = platform::AuthorizationTable::shared().issue(subject.value_or(*self));
        return base64(std::vector<std::uint8_t>(form->begin(), form->end()));
    }
    fs::path settingsFile() const { return root() / "system" / "TamberlynTools.plist"; }

    // GoogleTest builds a new fixture for each test, so grant is true and asked is zero at the
    // start.
    std::shared_ptr<ScriptedAuthority> authority = std::make_shared<ScriptedAuthority>();
    std::shared_ptr<std::vector<std::string>> logLines = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<TamberlynHelper> helper;
    std::optional<platform::AuthorizationSubject> self;
};

// Tells a missing reply from a reply without a status; a status that is not a string counts as the
// latter.
inline std::string statusOf(const std::optional<IPCDictionary>& reply)
{
    if (!reply) return "(none)";
    auto found = reply->find("status");
    return found == reply->end() || !found->second.asString() ? "(no status)" : *found->second.asString();
}

} // namespace helpertest

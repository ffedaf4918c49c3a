// The helper's keys as keychain items: KRKey saves, finds and removes them in the helper's
// root-only key store, and fails with its log line where that store is out of reach.

#include "helper-networking/Security/KRKey.hpp"

#include "tests/support/CertificateTestSupport.hpp"
#include "helper-networking/Buffer/KRLog.hpp"
#include "platform/security/KeyItemStore.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using corvantis::crypto::test::runCommand;
using corvantis::crypto::test::ScratchFolder;
using kr::KRKey;

class KRKeyKeychainRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here ends SetUp at once and the test body does not run, so nothing below happens
        // without root.
        if (::geteuid() != 0) GTEST_SKIP() << "the key store opens only for root";
        const std::string dir = folder_.path().string();
        // The steps are chained with &&, so one failing openssl call fails the whole command and
        // the assertion stops the test before the environment or the log sink is changed. DSA
        // takes two steps because its key is generated from a parameter file.
        ASSERT_EQ(runCommand("cd " + dir + " && openssl genrsa -traditional -out rsa.pem 2048 2>/dev/null"
                             " && openssl pkey -in rsa.pem -pubout -out public.pem"
                             " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem"
                             " && openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dsa-params.pem"
                             " && openssl genpkey -paramfile dsa-params.pem -out dsa.pem")
                      .exitCode,
                  0);
        ::setenv("TAMBERLYN_SYSTEM_DIR", (folder_.path() / "system").c_str(), 1);
        // The sink captures this fixture, so TearDown has to put the previous one back before
        // lines_ is destroyed.
        previousSink_ = kr::setKRLogSink([this](const std::string& line) { lines_.push_back(line); });
    }
    void TearDown() override
    {
        kr::setKRLogSink(previousSink_);
        ::unsetenv("TAMBERLYN_SYSTEM_DIR");
    }

    std::string text(const std::string& name) const
    {
        std::ifstream in(folder_.path() / name);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Parses the file anew on each call, so two calls give two separate objects. The tests use
    // that to tell what is in the store from what one object remembers.
    std::shared_ptr<KRKey> key(const std::string& name) const { return KRKey::keyWithPEMString(text(name)); }
    fs::path storeFile() const { return platform::KeyItemStore::path(); }
    // The items the store file holds, read without the store's code paths that KRKey uses.
    std::size_t storedItems() const
    {
        std::ifstream in(storeFile(), std::ios::binary);
        // A missing file counts as no items, and so does one that does not parse. A count of 0
        // therefore does not show that the file is absent, which is why the other test checks for
        // the file itself.
        if (!in) return 0;
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto items = platform::KeyItemStore::parse(bytes);
        return items ? items->size() : 0;
    }

    ScratchFolder folder_;
    std::vector<std::string> lines_;
    std::function<void(const std::string&)> previousSink_;
};

TEST_F(KRKeyKeychainRootTest, KeysAreSavedOnceFoundAgainAndRemoved)
{
    struct Case {
        const char* name;
        const char* file;
    };
    // The order matters further down: saved[0] and saved[1] are the two halves of one RSA pair,
    // and saved[2] is the EC key.
    const std::vector<Case> cases{{"RSA private", "rsa.pem"}, {"RSA public", "public.pem"}, {"EC private", "ec.pem"}};
    std::vector<std::shared_ptr<KRKey>> saved;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto k = key(c.file);
        ASSERT_TRUE(k);
        const std::size_t before = storedItems();
        EXPECT_FALSE(k->inKeychain());
        EXPECT_TRUE(k->saveToKeychain());
        EXPECT_TRUE(k->inKeychain());
        EXPECT_EQ(storedItems(), before + 1);
        // Saved again it stays one item, and the same key made afresh finds it.
        EXPECT_TRUE(k->saveToKeychain());
        EXPECT_EQ(storedItems(), before + 1);
        EXPECT_TRUE(key(c.file)->inKeychain());
        saved.push_back(k);
    }
    // The message after << is evaluated only when the expectation fails, so front() is not called
    // on an empty vector.
    EXPECT_TRUE(lines_.empty()) << lines_.front();

    // The public key goes alone: its private key shares its public half but is another item.
    ASSERT_TRUE(saved[1]->removeFromKeychain());
    EXPECT_FALSE(saved[1]->inKeychain());
    EXPECT_TRUE(saved[0]->inKeychain());
    // Three items were saved and one was removed, which leaves the RSA private key and the EC key.
    EXPECT_EQ(storedItems(), 2u);
    for (const auto& k : {saved[0], saved[2]}) {
        EXPECT_TRUE(k->removeFromKeychain());
        EXPECT_FALSE(k->inKeychain());
        // Removing an absent key counts as success, so callers can remove without looking first.
        EXPECT_TRUE(k->removeFromKeychain()) << "nothing left to remove";
    }
    EXPECT_EQ(storedItems(), 0u);
}

TEST_F(KRKeyKeychainRootTest, SaveFailsWithItsLineForAKindTheStoreLacksAndForAnotherUser)
{
    struct Case {
        const char* name;
        std::shared_ptr<KRKey> key;
    };
    auto symmetric = key("rsa.pem");
    // The key data stays a valid RSA key and only its class changes, so the refusal must come from
    // the class.
    symmetric->setKeyClass(kr::KRKeyClassSymmetric);
    const std::vector<Case> cases{{"DSA", key("dsa.pem")}, {"a symmetric class", symmetric}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.key);
        // Cleared for each case, so that the single line expected below belongs to this save.
        lines_.clear();
        EXPECT_FALSE(c.key->saveToKeychain());
        ASSERT_EQ(lines_.size(), 1u);
        EXPECT_TRUE(lines_[0].starts_with("Save error: ")) << lines_[0];
        EXPECT_FALSE(c.key->inKeychain());
        EXPECT_TRUE(c.key->removeFromKeychain());
    }
    // A refused save must not leave even an empty store file behind.
    EXPECT_FALSE(fs::exists(storeFile()));

    // The helper's unprivileged account (nobody's where the machine has none yet) reaches no store.
    const passwd* daemon = ::getpwnam("_tamberlyn");
    const uid_t uid = daemon ? daemon->pw_uid : 65534;
    // Loaded before the fork, while still root, so the child needs no access to the key file after
    // it gives up its rights.
    auto rsa = key("rsa.pem");
    ASSERT_TRUE(rsa);
    // The user change cannot be undone, so it happens in a child and the test process stays root
    // for its later checks.
    const pid_t child = ::fork();
    if (child == 0) {
        // Real, effective and saved ids all change; a saved id of 0 would let the process become
        // root again. Exit code 2 means the switch failed, 1 means the key calls behaved wrongly.
        if (::setresuid(uid, uid, uid) != 0) ::_exit(2);
        // The child works on its own copy of memory, so what it logs cannot reach the parent's
        // lines_. It judges the result itself and reports it through the exit code.
        std::vector<std::string> lines;
        kr::setKRLogSink([&](const std::string& line) { lines.push_back(line); });
        const bool refused = !rsa->saveToKeychain() && lines.size() == 1 && lines[0].starts_with("Save error: ") &&
                             !rsa->inKeychain();
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(storeFile()));
}

} // namespace

/*
 * Tests a key-value store kept in a property list file, and the functions that choose where such
 * files live. The store tests write through one UserDefaults and then check the file itself, a
 * second instance built on it, or the values still in memory. Lookups are expected to go through
 * the command-line arguments first, then the stored values, then the registered defaults. Tests
 * that need another process or a fatal signal run the writing part in a forked child, so its
 * limits and its death do not touch the test runner.
 */
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/foundation/UserDefaults.hpp"

#include "tests/support/FoundationTestSupport.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using namespace platform;
using Dict = PropertyList::Dictionary;

namespace {

// Masks off the file type, so the result compares directly with values such as 0600. If stat
// fails, the failure is recorded with the path and the zeroed struct gives 0.
mode_t modeOf(const std::filesystem::path& p)
{
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Runs `body` in a child process that ends with _exit(0); returns its wait status.
template <class F>
int inChild(F body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        // _exit skips the exit handlers and static destructors inherited from the test runner.
        // Objects local to `body` are already destroyed by then. A failed EXPECT inside `body` is
        // recorded in the child's memory alone, so the parent has to judge by the wait status and
        // the files left behind.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

} // namespace

TEST(UserDefaults, SurvivesAProcessRestart)
{
    test::TemporaryFolder folder;
    const auto file = folder.path() / "defaults" / "com.example.app.plist";
    // The parent opens the store after the child has ended, so whatever it reads can have come
    // only through the file.
    const int status = inChild([&] {
        UserDefaults d("com.example.app", file);
        d.set("ReconnectOnWake", false);
        d.set("IdleTime", 30);
        d.set("ConnectionOrder", PropertyList::Array{Dict{{"name", "office"}}});
        d.set("Temporary", "x");
        d.removeObject("Temporary");
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    UserDefaults again("com.example.app", file);
    // Compares the object, not boolForKey: that gives false for a missing key too and could not
    // tell a stored false from a lost one.
    EXPECT_EQ(again.object("ReconnectOnWake"), PropertyList(false));
    EXPECT_EQ(again.integerForKey("IdleTime"), 30);
    EXPECT_EQ(again.object("ConnectionOrder"), PropertyList(PropertyList::Array{Dict{{"name", "office"}}}));
    EXPECT_EQ(again.object("Temporary"), std::nullopt);
    // The store is an ordinary XML property list that anyone's tools can read.
    EXPECT_TRUE(test::readFile(file).starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist"));
}

TEST(UserDefaults, StoreIsPrivateToItsOwner)
{
    test::TemporaryFolder folder;
    const auto file = folder.path() / "defaults" / "d.plist";
    // With no umask in the way, the modes checked below are those the store asked for. A strict
    // mask such as 077 would turn even 0666 into 0600 and hide a wrong mode. The mask belongs to
    // the whole process, so it is put back afterwards.
    const mode_t old = ::umask(0);
    {
        UserDefaults d("d", file);
        d.set("k", 1);
    }
    ::umask(old);
    EXPECT_EQ(modeOf(file), 0600u);
    // The test does not create the "defaults" folder itself; the store has to make it, closed to
    // other users.
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
}

TEST(UserDefaults, CrashOrFailureMidWriteLeavesTheOldFile)
{
    test::TemporaryFolder folder;
    const auto file = folder.path() / "crash.plist";
    {
        UserDefaults d("crash", file);
        d.set("counter", 1);
    }
    const std::string before = test::readFile(file);

    // A file-size limit stops the big write part-way: by default SIGXFSZ kills the writer
    // there (a crash mid-write); ignored, the write fails with EFBIG instead.
    for (bool crash : {true, false}) {
        // The signal disposition and both limits are set in the child, so they vanish with it and
        // the next round starts fresh.
        const int status = inChild([&] {
            std::signal(SIGXFSZ, crash ? SIG_DFL : SIG_IGN);
            UserDefaults d("crash", file);
            // The default action of SIGXFSZ also dumps core; a zero limit keeps a core file out of
            // the picture.
            const rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            const rlimit limit{8192, 8192};
            setrlimit(RLIMIT_FSIZE, &limit);
            // 100000 bytes cannot fit under the limit of 8192, so this write is cut off part-way.
            d.set("blob", Data(100000, 0x5A));
            // Reached only when the signal is ignored. The blob is still held in memory, so this
            // save is too large as well and the file must keep counter at 1.
            d.set("counter", 2);
        });
        if (crash) {
            // Proves that the child really died of the size limit; otherwise the comparison below
            // could pass without any interrupted write.
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ);
        } else {
            ASSERT_TRUE(WIFEXITED(status));
        }
        EXPECT_EQ(test::readFile(file), before) << (crash ? "crash" : "failure");
        EXPECT_EQ(UserDefaults("crash", file).integerForKey("counter"), 1);
    }
    // The failed write cleaned up after itself; only the crash may leave a stray temporary file.
    std::size_t files = 0;
    // Adds 1 for each regular file. The two allowed are crash.plist and one leftover of the crash
    // round; a leftover from the failed round as well would make three.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) files += entry.is_regular_file();
    EXPECT_LE(files, 2u);
}

TEST(UserDefaults, RegistrationDefaultAnswersUntilAValueIsSet)
{
    test::TemporaryFolder folder;
    UserDefaults d("reg", folder.path() / "reg.plist");
    EXPECT_EQ(d.object("IdleTime"), std::nullopt);
    d.registerDefaults({{"IdleTime", 10}, {"MenuBarIcons", "Default"}});
    EXPECT_EQ(d.integerForKey("IdleTime"), 10);
    d.set("IdleTime", 25);
    EXPECT_EQ(d.integerForKey("IdleTime"), 25);
    // Removing the stored 25 uncovers the registered 10 again; it does not leave the key without a
    // value.
    d.removeObject("IdleTime");
    EXPECT_EQ(d.integerForKey("IdleTime"), 10);
    // A later registration replaces the earlier value of the same key, here "Default" by "Mono".
    d.registerDefaults({{"MenuBarIcons", "Mono"}});
    EXPECT_EQ(d.stringForKey("MenuBarIcons"), "Mono");
    // Registered values are never written to the store.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "reg.plist") &&
                 PropertyListSerialization::readFile(folder.path() / "reg.plist").find("MenuBarIcons"));
}

TEST(UserDefaults, ArgumentDomainComesFirstAndReadsYesNoOneZero)
{
    test::TemporaryFolder folder;
    // The first argument is the program's name; after it, each "-key" takes the argument that
    // follows as its value. "-dangling" comes last with nothing after it, so it must give no entry
    // at all.
    UserDefaults d("args", folder.path() / "args.plist",
                   {"/usr/bin/prog", "-installHelperTool", "YES", "-setSecureGlobalSetting", "NO", "-one", "1", "-zero",
                    "0", "-helperPid", "4242", "-setting", "AllowUnsafeCommands", "-dangling"});
    // The stored false and the registered true below contradict the arguments YES and 0, so the
    // expected results show that the arguments win over both other sources.
    d.set("installHelperTool", false);
    d.registerDefaults({{"zero", true}});
    struct Case {
        const char* key;
        bool expected;
    };
    for (const Case& c : {Case{"installHelperTool", true}, Case{"setSecureGlobalSetting", false}, Case{"one", true},
                          Case{"zero", false}, Case{"dangling", false}, Case{"absent", false}}) {
        EXPECT_EQ(d.boolForKey(c.key), c.expected) << c.key;
    }
    EXPECT_EQ(d.integerForKey("helperPid"), 4242);
    EXPECT_EQ(d.stringForKey("setting"), "AllowUnsafeCommands");
    EXPECT_EQ(d.object("dangling"), std::nullopt);
    // The argument domain is never stored.
    EXPECT_EQ(d.persistentDomain(), (Dict{{"installHelperTool", false}}));
    // With the arguments gone, the stored false that they had covered answers again.
    d.setArguments({});
    EXPECT_FALSE(d.boolForKey("installHelperTool"));
}

TEST(UserDefaults, UnreadableStoreStartsEmptyAndIsReplaced)
{
    test::TemporaryFolder folder;
    const auto file = folder.path() / "bad.plist";
    // Three ways to be unusable: XML that breaks off, a complete property list whose root is an
    // array instead of a dictionary, and text that is no property list.
    for (const char* content : {"<plist><dict><key>a</key>", "<plist><array/></plist>", "garbage"}) {
        test::writeFile(file, content);
        UserDefaults d("bad", file);
        EXPECT_TRUE(d.persistentDomain().empty()) << content;
        // The first set replaces the bad file as a whole, so the file then holds exactly this one
        // key.
        d.set("a", 1);
        EXPECT_EQ(PropertyListSerialization::readFile(file), PropertyList(Dict{{"a", 1}}));
    }
}

TEST(UserDefaults, FailedWriteKeepsTheValueInMemory)
{
    test::TemporaryFolder folder;
    // A regular file stands where the parent folder should be, so the folder cannot be created,
    // not even by root, whom permission bits would not stop.
    test::writeFile(folder.path() / "not-a-folder", "x");
    UserDefaults d("fail", folder.path() / "not-a-folder" / "fail.plist");
    d.set("k", "v");
    EXPECT_EQ(d.stringForKey("k"), "v");
}

TEST(UserDefaults, ManyThreadsKeepEveryLastValue)
{
    test::TemporaryFolder folder;
    const auto file = folder.path() / "threads.plist";
    {
        UserDefaults d("threads", file);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // `t` is copied because the loop goes on changing it, while the store is shared by
            // reference. Each thread writes its own key and reads its neighbour's, with thread 7
            // wrapping round to key0, so reads and writes overlap.
            threads.emplace_back([&, t] {
                for (int i = 0; i <= 40; ++i) {
                    d.set("key" + std::to_string(t), i);
                    (void)d.object("key" + std::to_string((t + 1) % 8));
                }
            });
        }
        // The threads must end before the store they refer to goes out of scope.
        for (auto& th : threads) th.join();
    }
    // Reading from the file shows that no save with an older snapshot landed last: each key must
    // hold 40, the final value of its loop.
    UserDefaults reloaded("threads", file);
    for (int t = 0; t < 8; ++t) EXPECT_EQ(reloaded.integerForKey("key" + std::to_string(t)), 40) << t;
}

TEST(Paths, DefaultsAndOverrides)
{
    {
        test::ScopedEnv home("TAMBERLYN_HOME", nullptr), xdg("XDG_CONFIG_HOME", "/cfg"), prefix("TAMBERLYN_PREFIX", nullptr),
            system("TAMBERLYN_SYSTEM_DIR", nullptr), run("TAMBERLYN_RUN_DIR", nullptr), tmp("TMPDIR", nullptr),
            apps("TAMBERLYN_APPLICATIONS_DIR", nullptr);
        EXPECT_EQ(Paths::helperToolsDirectory(), "/usr/local/libexec/tamberlyn");
        EXPECT_EQ(Paths::applicationsDirectory(), "/opt/tamberlyn");
        EXPECT_EQ(Paths::applicationSupportDirectory(), "/cfg/tamberlyn");
        EXPECT_EQ(Paths::userDefaultsFile("com.corvantis.Tamberlyn"), "/cfg/tamberlyn/defaults/com.corvantis.Tamberlyn.plist");
        EXPECT_EQ(Paths::systemDirectory(), "/var/lib/tamberlyn");
        EXPECT_EQ(Paths::runDirectory(), "/run/tamberlyn");
        EXPECT_EQ(Paths::temporaryDirectory(), "/tmp");
    }
    {
        // A relative XDG_CONFIG_HOME is ignored, so the path falls back to .config under HOME.
        test::ScopedEnv home("TAMBERLYN_HOME", nullptr), xdg("XDG_CONFIG_HOME", "relative/ignored"), h("HOME", "/home/u");
        EXPECT_EQ(Paths::applicationSupportDirectory(), "/home/u/.config/tamberlyn");
    }
    {
        test::ScopedEnv home("TAMBERLYN_HOME", "/t/home"), prefix("TAMBERLYN_PREFIX", "/t/tools"),
            system("TAMBERLYN_SYSTEM_DIR", "/t/sys"), run("TAMBERLYN_RUN_DIR", "/t/run"), tmp("TMPDIR", "/t/tmp"),
            apps("TAMBERLYN_APPLICATIONS_DIR", "/t/opt");
        EXPECT_EQ(Paths::helperToolsDirectory(), "/t/tools");
        EXPECT_EQ(Paths::applicationsDirectory(), "/t/opt");
        // TAMBERLYN_HOME is used as the support directory itself, without the "tamberlyn"
        // component that is added under XDG_CONFIG_HOME.
        EXPECT_EQ(Paths::userDefaultsDirectory(), "/t/home/defaults");
        EXPECT_EQ(Paths::systemDirectory(), "/t/sys");
        EXPECT_EQ(Paths::runDirectory(), "/t/run");
        EXPECT_EQ(Paths::temporaryDirectory(), "/t/tmp");
    }
    // A domain becomes one file name, so an empty name, a dot name or one with a slash is refused.
    for (const char* bad : {"", ".", "..", "../escape", "a/b"}) {
        EXPECT_THROW(Paths::userDefaultsFile(bad), std::invalid_argument) << bad;
    }
}

/*
 * Checks signatures of programs on disk and of running processes, from the requirement language up
 * to the status bits reported for a live process. The fixture makes a fresh key, trusts it as an
 * anchor in a temporary system directory and signs copies of programs with it; the tests then
 * alter a file, an environment or a process and compare the verdicts. A running child is reached
 * through a pidfd and an audit token, which together yield its code object. The process state
 * tests feed fixed texts to the parsers or read this process's own /proc entries. Cases that need
 * another user's processes run only as root.
 */
#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/security/CodeSignature.hpp"
#include "platform/security/ProcessState.hpp"
#include "platform/security/SecCode.hpp"
#include "platform/security/SecRequirement.hpp"
#include "platform/security/SigningKey.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace platform;
namespace fs = std::filesystem;

// A temporary TAMBERLYN_SYSTEM_DIR whose anchors folder trusts `key`.
class CodeIdentityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tbsecXXXXXX";
        root = ::mkdtemp(pattern);
        fs::create_directories(root / "system/anchors");
        // Modes are set outright so that the umask of the test run has no say: an anchor that
        // others may write to is not accepted, as the tampering test shows.
        fs::permissions(root / "system/anchors", fs::perms(0755));
        // The temporary stream closes at the end of the statement, so the key is on disk before
        // any check reads it.
        std::ofstream(root / "system/anchors/test.pem") << key.publicKeyPEM();
        fs::permissions(root / "system/anchors/test.pem", fs::perms(0644));
        ::setenv("TAMBERLYN_SYSTEM_DIR", (root / "system").c_str(), 1);
    }
    void TearDown() override
    {
        // Children still alive would sleep on past the test. A test that reaps a child itself has
        // to take it off this list, because its pid may belong to another process by then.
        for (pid_t pid : children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::unsetenv("TAMBERLYN_SYSTEM_DIR");
        fs::remove_all(root);
    }

    // Copies a program into the temporary root and signs the copy, leaving the original alone. The
    // name must be new within the test, since copy_file fails on an existing target. It also ends
    // the identifier: "sleep" is signed as "com.corvantis.test.sleep", always with the team
    // TEAM000001 and bundle version 1744.
    fs::path signedCopy(const fs::path& program, const std::string& name, PropertyList::Dictionary entitlements = {})
    {
        auto copy = root / name;
        fs::copy_file(fs::canonical(program), copy);
        fs::permissions(copy, fs::perms(0755));
        CodeSignature::sign(copy, key, "com.corvantis.test." + name, "TEAM000001", {{"CFBundleVersion", "1744"}},
                            std::move(entitlements));
        return copy;
    }

    // Returns the first status that is not success, whether from making the code object or from
    // checking it, so a missing path and a failed check come out the same way. Each call makes a
    // new code object and thus sees the file as it is now.
    OSStatus checkStatic(const fs::path& path, const std::string& requirementText = "anchor apple generic")
    {
        SecStaticCodeRef code;
        SecRequirementRef requirement;
        EXPECT_EQ(SecRequirementCreateWithString(requirementText, 0, &requirement), errSecSuccess);
        if (auto status = SecStaticCodeCreateWithPath(path, 0, &code); status != errSecSuccess) return status;
        return SecStaticCodeCheckValidityWithErrors(code, 0x19, requirement);
    }

    // A started child and the code object for it, found through a pidfd as the channel does.
    SecCodeRef guest(pid_t pid)
    {
        // Called by number, which does not depend on the C library having a wrapper for it.
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        EXPECT_GE(pidfd, 0);
        // The token claims the test's own user and group, so this helper fits only children that
        // kept them.
        AuditToken token{pid, ::geteuid(), ::getegid(), pidfd};
        SecCodeRef code;
        EXPECT_EQ(SecCodeCopyGuestWithAttributes(nullptr, {{kSecGuestAttributeAudit, token.data()}}, 0, &code),
                  errSecSuccess);
        ::close(pidfd);
        // The pidfd is already closed here, yet callers go on using the object, so it does not
        // rely on this descriptor.
        return code;
    }

    // The kernel gives the variables one after another, each ended by a NUL byte. A process that
    // is gone or cannot be read yields an empty string.
    static std::string environmentOf(pid_t pid)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Starts a program with at most one environment variable and returns once its exec has been
    // seen, because checks made earlier would still find the test program's own image in the
    // child.
    pid_t spawn(const fs::path& program, const char* environment = nullptr, bool traced = false)
    {
        pid_t pid = ::fork();
        if (pid == 0) {
            // A child traced from here on stops at its exec, which leaves the new program in place
            // with a tracer attached.
            if (traced) ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
            // The argument makes sleep run for 30 seconds, long enough to be examined; TearDown
            // ends it sooner.
            char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
            // Without a variable, execve gets the address of the closing null, which is an empty
            // environment.
            char* envp[] = {const_cast<char*>(environment), nullptr};
            ::execve(program.c_str(), argv, environment ? envp : envp + 1);
            ::_exit(127);
        }
        // Recorded before any waiting, so that TearDown ends the child even if it never gets as
        // far as its exec.
        children.push_back(pid);
        if (traced) {
            int status = 0;
            ::waitpid(pid, &status, 0); // stopped at its exec
        } else {
            // Give the exec time to happen before /proc is read; a loaded machine can take seconds.
            // The new executable shows before the kernel has set up the new environment, which
            // reads empty until then.
            for (int i = 0; i < 2000; ++i) {
                std::error_code error;
                auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
                // The environment has to match exactly, including the NUL that the kernel keeps
                // after the single variable.
                if (!error && exe == program && (!environment || environmentOf(pid) == std::string(environment) + '\0'))
                    break;
                ::usleep(5000);
            }
        }
        return pid;
    }

    // Gives no value when the information cannot be had or lacks the status. Comparing the result
    // with a set of flags then fails instead of passing for a status of zero.
    std::optional<std::uint32_t> dynamicStatus(const SecCodeRef& code)
    {
        PropertyList information;
        if (SecCodeCopySigningInformationDynamic(code.get(), kSecCSDynamicInformation, &information) != errSecSuccess)
            return std::nullopt;
        auto status = information.find(kSecCodeInfoStatus);
        if (!status || !status->asInt64()) return std::nullopt;
        return static_cast<std::uint32_t>(*status->asInt64());
    }

    // Initialized with the fixture object, thus before SetUp writes its public half. Every test
    // has its own key and cannot be satisfied by another test's anchor.
    SigningKey key = SigningKey::generate();
    fs::path root;
    std::vector<pid_t> children;
};

TEST(SecRequirementTest, GrammarOfTheWrittenRequirements)
{
    struct Case {
        const char* text;
        bool valid;
    };
    // The refused rows mark the limits of the grammar: identifiers need quotes, subject.OU needs a
    // value and is not read from certificate 1, fields are not read from certificate 2, and info
    // knows >= but not =. Unclosed strings, parentheses and comments are refused, and so is an
    // empty text.
    const Case cases[] = {
        {"anchor apple generic", true},
        {"(anchor apple generic and identifier \"a.b\" and info [CFBundleVersion] >= \"1744\" and certificate "
         "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate leaf[field.1.2.840.113635.100.6.1.13] /* "
         "exists */ and certificate leaf[subject.OU] = \"T\") or (anchor apple generic)",
         true},
        {"identifier \"with \\\"quote\\\"\"", true},
        {"anchor apple", false},
        {"identifier a.b", false},
        {"identifier \"open", false},
        {"(anchor apple generic", false},
        {"anchor apple generic and", false},
        {"anchor apple generic /* open comment", false},
        {"certificate leaf[subject.OU]", false},
        {"certificate 1[subject.OU] = \"T\"", false},
        {"certificate 2[field.1.2.3]", false},
        {"certificate leaf[field.]", false},
        {"info [CFBundleVersion] = \"1\"", false},
        {"entitlement [\"x\"] exists", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(SecRequirement::parse(c.text) != nullptr, c.valid) << c.text;
}

TEST(SecRequirementTest, DeepNestingIsRefusedWithoutExhaustingTheStack)
{
    const auto nested = [](int levels) {
        return std::string(levels, '(') + "anchor apple generic" + std::string(levels, ')');
    };
    // The limit lies at 64 levels; one more is refused. The text with 200000 levels shows that the
    // parser stops at the limit instead of recursing to the innermost parenthesis.
    EXPECT_TRUE(SecRequirement::parse(nested(64)));
    EXPECT_FALSE(SecRequirement::parse(nested(65)));
    EXPECT_FALSE(SecRequirement::parse(nested(200000)));
}

TEST(SecRequirementTest, EvaluationAgainstASignature)
{
    // Filled in by hand, without a file or key. Whether the signer is anchored is passed to the
    // evaluation separately, so each row can choose it freely.
    CodeSignature signature;
    signature.identifier = "com.tamberlynvpn.Tamberlyn";
    signature.team = "TEAM000001";
    signature.info = {{"CFBundleVersion", "1744"}};
    struct Case {
        const char* text;
        bool anchored;
        bool satisfied;
    };
    // Versions compare by number, so 1744 satisfies >= "809" although it sorts before it as text.
    // An absent info key satisfies nothing, an identifier has to match as a whole and not by
    // prefix, and the certificate's subject.OU stands for the signature's team but counts only
    // when the signer is anchored.
    const Case cases[] = {
        {"anchor apple generic", true, true},
        {"anchor apple generic", false, false},
        {"identifier \"com.tamberlynvpn.Tamberlyn\"", true, true},
        {"identifier \"com.tamberlynvpn\"", true, false},
        {"info [CFBundleVersion] >= \"1744\"", true, true},
        {"info [CFBundleVersion] >= \"1745\"", true, false},
        {"info [CFBundleVersion] >= \"809\"", true, true},
        {"info [CFBundleShortVersionString] >= \"1\"", true, false},
        {"certificate leaf[subject.OU] = \"TEAM000001\"", true, true},
        {"certificate leaf[subject.OU] = \"TEAM000001\"", false, false},
        {"certificate leaf[subject.OU] = \"OTHER\"", true, false},
        {"certificate 1[field.1.2.840.113635.100.6.2.6]", true, true},
        {"certificate 1[field.1.2.840.113635.100.6.2.1]", true, true},
        {"certificate leaf[field.1.2.840.113635.100.6.1.13]", true, true},
        {"certificate leaf[field.1.2.840.113635.100.6.1.9]", true, false},
        {"certificate 1[field.1.2.840.113635.100.6.1.13]", true, false},
        {"identifier \"x\" or identifier \"com.tamberlynvpn.Tamberlyn\"", true, true},
        {"identifier \"x\" or identifier \"y\" and anchor apple generic", true, false},
        {"(identifier \"x\" or anchor apple generic) and certificate leaf[subject.OU] = \"OTHER\"", true, false},
    };
    for (const auto& c : cases) {
        auto requirement = SecRequirement::parse(c.text);
        ASSERT_TRUE(requirement) << c.text;
        EXPECT_EQ(requirement->isSatisfiedBy(signature, c.anchored), c.satisfied) << c.text;
    }
}

TEST(SecRequirementTest, VersionsCompareByTheirNumbers)
{
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // Parts between dots compare as numbers: 1.10 follows 1.9 because 10 > 9, and 01 equals 1. A
    // further part makes a version later, so 1744.1 follows 1744. Parts that are not numbers are
    // still ordered, here a before b.
    const Case cases[] = {{"1744", "1744", 0}, {"1743", "1744", -1}, {"809", "1744", -1}, {"10", "9", 1},
                          {"1.10", "1.9", 1},  {"01", "1", 0},       {"1744.1", "1744", 1}, {"a", "b", -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(compareVersionText(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // Swapping the arguments has to negate the result, otherwise the order would depend on
        // which side a version stands.
        EXPECT_EQ(compareVersionText(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

TEST_F(CodeIdentityTest, StaticCodeIsValidOnlyAsSigned)
{
    auto program = signedCopy("/bin/true", "true");
    EXPECT_EQ(checkStatic(program), errSecSuccess);
    EXPECT_EQ(checkStatic(program, "identifier \"com.corvantis.test.true\" and certificate leaf[subject.OU] = "
                                   "\"TEAM000001\""),
              errSecSuccess);
    // The signature itself is intact here; an unmet requirement has a status of its own, apart
    // from a broken or absent signature.
    EXPECT_EQ(checkStatic(program, "identifier \"com.corvantis.test.other\""), errSecCSReqFailed);

    // The signature file moved away is unsigned; handed over as detached bytes it counts again.
    auto signatureBytes = CodeSignature::readFile(CodeSignature::pathFor(program)).data();
    fs::rename(CodeSignature::pathFor(program), root / "moved.signature");
    EXPECT_EQ(checkStatic(program), errSecCSUnsigned);
    SecStaticCodeRef code;
    // The detached bytes belong to this one object. checkStatic makes its own and would go on
    // reporting the program as unsigned.
    ASSERT_EQ(SecStaticCodeCreateWithPath(program, 0, &code), errSecSuccess);
    ASSERT_EQ(SecCodeSetDetachedSignature(code, signatureBytes, 0), errSecSuccess);
    EXPECT_EQ(SecStaticCodeCheckValidityWithErrors(code, 0x19, nullptr), errSecSuccess);
    fs::rename(root / "moved.signature", CodeSignature::pathFor(program));

    EXPECT_EQ(checkStatic(root / "missing"), errSecCSNoSuchCode);
    // Only failure is asked for, since the path does exist and no particular status is settled for
    // a folder.
    EXPECT_NE(checkStatic(root / "system"), errSecSuccess) << "a folder is no signed program";
}

TEST_F(CodeIdentityTest, TamperingBreaksTheSignature)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path& program)> tamper;
    };
    const Case cases[] = {
        {"executable changed", [](const fs::path& p) { std::ofstream(p, std::ios::app) << 'x'; }},
        {"team rewritten",
         [](const fs::path& p) {
             // Writes a changed team back without signing again, so the stored signature no longer
             // covers the content.
             auto s = CodeSignature::readFile(CodeSignature::pathFor(p));
             s.team = "OTHERTEAM1";
             std::ofstream out(CodeSignature::pathFor(p), std::ios::binary | std::ios::trunc);
             auto bytes = s.data();
             out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
         }},
        {"signed by a key that is no anchor",
         [](const fs::path& p) {
             // This signature is sound in itself and keeps identifier, team and info. Only the key
             // behind it is absent from the anchors folder.
             auto s = CodeSignature::readFile(CodeSignature::pathFor(p));
             CodeSignature::sign(p, SigningKey::generate(), s.identifier, s.team, s.info);
         }},
        {"signature file garbled", [](const fs::path& p) { std::ofstream(CodeSignature::pathFor(p)) << "<plist>"; }},
        {"anchor writable by others",
         [this](const fs::path&) { fs::permissions(root / "system/anchors/test.pem", fs::perms(0666)); }},
        // Anchors already read once must not outlive their file.
        {"anchor replaced by another key",
         [this](const fs::path&) {
             std::ofstream(root / "system/anchors/test.pem", std::ios::trunc) << SigningKey::generate().publicKeyPEM();
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last cases alter the anchor, so every round starts by restoring it. Truncating an
        // existing file keeps its mode, which is why the 0666 set by an earlier case has to be
        // undone separately.
        std::ofstream(root / "system/anchors/test.pem", std::ios::trunc) << key.publicKeyPEM();
        fs::permissions(root / "system/anchors/test.pem", fs::perms(0644));
        // The counter gives each round a new file, true0, true1 and so on, since signedCopy cannot
        // write over an existing one.
        auto program = signedCopy("/bin/true", "true" + std::to_string(n++));
        // Shows that the program was valid up to here, so the failure below is due to the
        // tampering. It also makes sure the anchor has been read once before a case replaces it.
        ASSERT_EQ(checkStatic(program), errSecSuccess);
        c.tamper(program);
        EXPECT_NE(checkStatic(program), errSecSuccess);
    }
}

TEST_F(CodeIdentityTest, RunningProgramHasDynamicStatusAndEntitlements)
{
    auto program = signedCopy("/bin/sleep", "sleep", {{"com.apple.security.get-task-allow", true}});
    // PATH serves as a variable that has no influence on which code is loaded.
    auto code = guest(spawn(program, "PATH=/usr/bin"));
    ASSERT_TRUE(code);
    EXPECT_EQ(SecCodeCheckValidityWithErrors(code, 0, nullptr), errSecSuccess);
    PropertyList information;
    ASSERT_EQ(SecCodeCopySigningInformationDynamic(code.get(), kSecCSDynamicInformation, &information), errSecSuccess);
    EXPECT_EQ(*information.find(kSecCodeInfoIdentifier), PropertyList("com.corvantis.test.sleep"));
    EXPECT_EQ(*information.find(kSecCodeInfoEntitlementsDict),
              PropertyList(PropertyList::Dictionary{{"com.apple.security.get-task-allow", true}}));
    // The whole value is compared, so these are the only bits set for an untraced child with a
    // harmless environment and no foreign library.
    EXPECT_EQ(dynamicStatus(code), CS_VALID | CS_REQUIRE_LV | CS_RUNTIME);
    PropertyList staticInformation;
    ASSERT_EQ(SecCodeCopySigningInformation(code, 0, &staticInformation), errSecSuccess);
    EXPECT_EQ(staticInformation.find(kSecCodeInfoStatus), nullptr) << "status only with dynamic information";
}

TEST_F(CodeIdentityTest, DynamicStatusSeesInjectionAndTracing)
{
    auto program = signedCopy("/bin/sleep", "sleep");
    // Each variable can lead the dynamic loader or a library to code or settings from elsewhere,
    // and costs the process CS_REQUIRE_LV while CS_RUNTIME stays. An empty value counts too, as
    // the LD_LIBRARY_PATH= row shows.
    for (const char* environment :
         {"LD_PRELOAD=libm.so.6", "LD_LIBRARY_PATH=/nonexistent", "LD_AUDIT=/nonexistent", "LD_LIBRARY_PATH=",
          "GTK_MODULES=gail:atk-bridge", "GTK3_MODULES=x", "GTK_PATH=/tmp", "GTK_IM_MODULE_FILE=/tmp/im",
          "GIO_EXTRA_MODULES=/tmp", "GIO_MODULE_DIR=/tmp", "GDK_PIXBUF_MODULE_FILE=/tmp/loaders.cache",
          "GST_PLUGIN_PATH=/tmp", "GST_PLUGIN_SYSTEM_PATH_1_0=/tmp", "GST_REGISTRY=/tmp/registry.bin",
          "GCONV_PATH=/tmp", "LIBGL_DRIVERS_PATH=/tmp", "OPENSSL_CONF=/tmp/engine.cnf", "OPENSSL_MODULES=/tmp",
          "OPENSSL_ENGINES=/tmp", "TAMBERLYN_PKCS11_MODULE=/tmp/module.so"}) {
        auto code = guest(spawn(program, environment));
        EXPECT_EQ(dynamicStatus(code), CS_VALID | CS_RUNTIME) << environment;
    }
    // Names are matched from their start and a shared prefix is not enough: XLD_PRELOAD merely
    // contains a listed name, and GTK_THEME merely begins like some of them.
    for (const char* harmless : {"GTK_THEME=Adwaita", "GIO_USE_VFS=local", "XLD_PRELOAD=x"}) {
        auto code = guest(spawn(program, harmless));
        EXPECT_EQ(dynamicStatus(code), CS_VALID | CS_REQUIRE_LV | CS_RUNTIME) << harmless;
    }
    auto traced = guest(spawn(program, nullptr, true));
    // Tracing costs the other bit: CS_RUNTIME goes and CS_REQUIRE_LV stays, so the two causes can
    // be told apart.
    EXPECT_EQ(dynamicStatus(traced), CS_VALID | CS_REQUIRE_LV);
}

// A debugger may take one thread only, and one of another user's processes may attach later
// unless the process made itself non-dumpable.
TEST_F(CodeIdentityTest, DynamicStatusSeesATracedThreadAndAnAttachableProcessOfAnotherUser)
{
    auto program = signedCopy(fs::path(TAMBERLYN_BINARY_DIR) / "tests/support/tamberlyn-two-threads", "peer");
    struct Case {
        const char* name;
        bool otherUser;
        bool nonDumpable;
        bool traceThread;
        bool runtime;
    };
    // The last column is the expected CS_RUNTIME. Another user's process loses it without any
    // tracer being attached, unless it is non-dumpable.
    const Case cases[] = {
        {"untraced", false, false, false, true},
        {"a traced thread", false, false, true, false},
        {"another user's, dumpable", true, false, false, false},
        {"another user's, non-dumpable", true, true, false, true},
    };
    // mkdtemp makes the folder accessible to its owner only; the child that changes its user has
    // to pass through it to execute the program.
    fs::permissions(root, fs::perms(0755));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root can start a child as another user, so these rows are passed over otherwise.
        if (c.otherUser && ::geteuid() != 0) continue;
        // It runs until its standard input closes.
        int out[2], in[2];
        // Close-on-exec keeps the original pipe ends out of the new program, while the copies that
        // dup2 puts on 0 and 1 stay open. If the program inherited the writing end of its own
        // input, that input would never close and it would not end.
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(in[0], 0);
            // The group has to change first, because after setuid the process no longer has the
            // right to change it.
            if (c.otherUser && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
            // Without the option the third entry is already the null that ends the list.
            const char* argv[] = {program.c_str(), "idle", c.nonDumpable ? "--non-dumpable" : nullptr, nullptr};
            char* envp[] = {nullptr};
            ::execve(program.c_str(), const_cast<char* const*>(argv), envp);
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        // Closing the writing end is what lets the program finish. The destructor does it at the
        // end of each round and also when an ASSERT leaves the test early.
        struct Input {
            int fd;
            ~Input() { ::close(fd); }
        } input{in[1]};
        children.push_back(pid);
        char line[64] = {};
        // Blocks until the program has written its line, so the exec is over and the second thread
        // exists before anything is examined.
        ssize_t n = ::read(out[0], line, sizeof line - 1);
        ::close(out[0]);
        ASSERT_GT(n, 5) << "the program says which thread is its second";
        // The number follows a prefix of five characters, hence the n > 5 above. The buffer is
        // zeroed and read one byte short, so atoi always meets an end.
        const pid_t thread = static_cast<pid_t>(std::atoi(line + 5));
        if (c.traceThread) {
            // PTRACE_SEIZE attaches to this one thread without stopping it. The main thread stays
            // untraced, so looking at the process's main thread alone would not show the tracer.
            ASSERT_EQ(::ptrace(PTRACE_SEIZE, thread, nullptr, nullptr), 0);
        }
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        // Built here and not by guest(), because the token has to name the user and group the
        // child changed to.
        AuditToken token{pid, c.otherUser ? 65534u : ::geteuid(), c.otherUser ? 65534u : ::getegid(), pidfd};
        SecCodeRef code;
        ASSERT_EQ(SecCodeCopyGuestWithAttributes(nullptr, {{kSecGuestAttributeAudit, token.data()}}, 0, &code),
                  errSecSuccess);
        ::close(pidfd);
        auto status = dynamicStatus(code);
        ASSERT_TRUE(status);
        // CS_RUNTIME is the bit that varies between the rows; the other two must be set in all of
        // them.
        EXPECT_EQ((*status & CS_RUNTIME) != 0, c.runtime);
        EXPECT_TRUE(*status & CS_VALID) << "root reads a non-dumpable process's executable";
        EXPECT_TRUE(*status & CS_REQUIRE_LV) << "and its environment";
        // A traced thread stays a zombie until its tracer has waited for it, and until then
        // TearDown could not reap the process. __WALL is needed to wait for a thread as well as
        // for an ordinary child.
        if (c.traceThread) {
            ::kill(pid, SIGKILL);
            ::waitpid(thread, nullptr, __WALL);
        }
    }
}

// A library the process loaded after its start is its code too: one of root's in root's
// folders keeps the status, one in a folder everyone may write to clears it.
TEST_F(CodeIdentityTest, DynamicStatusSeesALibraryThatIsNotRootsAlone)
{
    auto program = signedCopy(fs::path(TAMBERLYN_BINARY_DIR) / "tests/support/tamberlyn-two-threads", "peer");
    // The copy lies in the test's folder below /tmp, so the folder rule applies to it whoever runs
    // the test.
    const auto library = root / "libuser.so";
    fs::copy_file(fs::path(TAMBERLYN_BINARY_DIR) / "tests/support/libtamberlyn-user-module.so", library);
    struct Case {
        const char* name;
        std::optional<fs::path> load;
        bool trusted;
    };
    const Case cases[] = {
        {"nothing loaded", std::nullopt, true},
        {"a system library", fs::canonical("/lib/x86_64-linux-gnu/libz.so.1"), true},
        {"a library below /tmp", library, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int out[2], in[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(in[0], 0);
            // The option and its path are added only for rows that load something; execve needs
            // the closing null in either case.
            std::vector<const char*> argv{program.c_str(), "idle"};
            if (c.load) argv.insert(argv.end(), {"--load", c.load->c_str()});
            argv.push_back(nullptr);
            char* envp[] = {nullptr};
            ::execve(program.c_str(), const_cast<char* const*>(argv.data()), envp);
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        children.push_back(pid);
        char line[64] = {};
        // The line arrives only after the library has been loaded. Without this wait the process
        // could be examined too early and the last row would look like the first.
        const ssize_t n = ::read(out[0], line, sizeof line - 1);
        ::close(out[0]);
        ASSERT_GT(n, 5) << "the program loaded what it was given and waits";
        auto status = dynamicStatus(guest(pid));
        ::close(in[1]);
        ASSERT_TRUE(status);
        EXPECT_TRUE(*status & CS_VALID);
        // A foreign library clears CS_REQUIRE_LV only; the program's own signature remains valid.
        EXPECT_EQ((*status & CS_REQUIRE_LV) != 0, c.trusted);
    }
}

// The digest of an executable is taken once and reused only while the file is unchanged.
TEST_F(CodeIdentityTest, ExecutablesAreReadOnceWithinABoundAndAChangeIsSeen)
{
    auto program = signedCopy("/bin/true", "true");
    // Change times are coarse: a digest is reused only for a file that has settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    // This check takes the digest that the next one must not reuse.
    EXPECT_EQ(checkStatic(program), errSecSuccess);
    {
        // Opening for both reading and writing keeps the content, so one byte changes at offset
        // 200 and the size does not. A cache that went by path and size alone would return the old
        // digest.
        std::fstream rewritten(program, std::ios::in | std::ios::out | std::ios::binary);
        rewritten.seekp(200);
        rewritten.put('\x7f');
    }
    EXPECT_EQ(checkStatic(program), errSecCSSignatureFailed) << "the same size, rewritten in place";

    auto huge = root / "huge";
    fs::copy_file("/bin/true", huge);
    // One byte above the limit. Growing a file this way normally leaves a hole, so it takes hardly
    // any disk space or time.
    fs::resize_file(huge, (std::uintmax_t{kSecCodeMaximumExecutableSize}) + 1);
    SecStaticCodeRef code;
    ASSERT_EQ(SecStaticCodeCreateWithPath(huge, 0, &code), errSecSuccess);
    std::string reason;
    const auto start = std::chrono::steady_clock::now();
    // The copy has no signature either, yet the status is not errSecCSUnsigned: the size is judged
    // ahead of that.
    EXPECT_EQ(SecStaticCodeCheckValidityWithErrors(code, 0, nullptr, &reason), errSecCSNoSuchCode);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100)) << "refused unread";
    EXPECT_NE(reason.find("larger than 512 MiB"), std::string::npos) << reason;
}

TEST(ProcessStateTest, ReadersOfEnvironmentAndStatusTexts)
{
    using namespace std::string_view_literals;
    // The sv literals keep the NUL bytes inside the text; as a plain C string it would end after
    // the first variable.
    EXPECT_EQ(codeLoadingVariableIn("HOME=/root\0GTK_MODULES=x\0"sv), "GTK_MODULES");
    EXPECT_EQ(codeLoadingVariableIn("HOME=/root\0GTK_MODULES\0PATH=/bin"sv), std::nullopt) << "no '=': nothing is set";
    // An entry that begins with '=' has an empty name, so GTK_MODULES is its value here. LD_X is
    // reported for its LD_ prefix, and an entry cut off without a closing NUL is still read.
    EXPECT_EQ(codeLoadingVariableIn("=GTK_MODULES\0LD_X=1"sv), "LD_X");
    EXPECT_EQ(codeLoadingVariableIn(""sv), std::nullopt);
    // Zero is the kernel's way of saying that there is no tracer, and is kept apart from no value,
    // which means the text could not be understood.
    EXPECT_EQ(tracerPidIn("Name:\tx\nTracerPid:\t0\nUid:\t0\n"), 0);
    EXPECT_EQ(tracerPidIn("Name:\tx\nTracerPid:\t4711\n"), 4711);
    // A missing line, an empty, negative or trailing-garbage number and one too large for a pid
    // all give no value, so that unreadable input is not mistaken for an untraced process.
    for (const char* broken : {"Name:\tx\n", "Name:\tx\nTracerPid:\t\n", "Name:\tx\nTracerPid:\t-1\n",
                               "Name:\tx\nTracerPid:\t12x\n", "Name:\tx\nTracerPid:\t99999999999\n"})
        EXPECT_EQ(tracerPidIn(broken), std::nullopt) << broken;
}

TEST(ProcessStateTest, ExecutableMappingsOfAMapsText)
{
    using namespace std::string_view_literals;
    const auto maps = "55b2adddc000-55b2addde000 r--p 00000000 fe:00 247134                     /usr/bin/cat\n"
                      "55b2addde000-55b2adde3000 r-xp 00002000 fe:00 247134                     /usr/bin/cat\n"
                      "55b2e0ec3000-55b2e0ee4000 rw-p 00000000 00:00 0                          [heap]\n"
                      "7f80d5f50000-7f80d5f72000 rwxp 00000000 00:00 0 \n"
                      "7f80d5ff6000-7f80d614c000 r-xp 00026000 fe:00 332835                     /usr/lib/libc.so.6\n"
                      "7f80d6200000-7f80d6201000 r-xs 00000000 103:02 12                        /home/u/a b\\012c.so (deleted)\n"
                      "7ffc1e5f4000-7ffc1e5f6000 r-xp 00000000 00:00 0                          [vdso]\n"sv;
    // Five of the seven lines have an x among their permissions and are kept, in order. Device
    // numbers are hexadecimal, so 103:02 becomes 0x103 and 2, while the inode is decimal. The
    // octal escape \012 in a path becomes a newline again; spaces and the " (deleted)" suffix stay
    // part of the path.
    const std::vector<ExecutableMapping> expected{{"/usr/bin/cat", 0xfe, 0, 247134},
                                                  {"", 0, 0, 0},
                                                  {"/usr/lib/libc.so.6", 0xfe, 0, 332835},
                                                  {"/home/u/a b\nc.so (deleted)", 0x103, 2, 12},
                                                  {"[vdso]", 0, 0, 0}};
    EXPECT_EQ(executableMappingsIn(maps), expected);
    EXPECT_EQ(executableMappingsIn(""sv), std::vector<ExecutableMapping>{});
    // One bad line spoils the whole text instead of being skipped, since a skipped line could hide
    // a mapping. The rows include a text cut off before its newline, a range that ends before it
    // starts, an absent inode and a permission field of five letters.
    for (const char* broken : {"7f80d5ff6000-7f80d614c000 r-xp 00026000 fe:00 332835 /usr/lib/libc.so.6",
                               "7f80d5ff6000-7f80d614c000 r-xp 00026000 fe:00\n", "7f80d614c000-7f80d5ff6000 r-xp 0 fe:00 1 /x\n",
                               "7f80d5ff6000 r-xp 00026000 fe:00 332835 /x\n", "7f80d5ff6000-7f80d614c000 r-Xp 0 fe:00 1 /x\n",
                               "7f80d5ff6000-7f80d614c000 r-xp 0 fe00 1 /x\n", "7f80d5ff6000-7f80d614c000 r-xp 0 fe:00 1x /x\n",
                               "7f80d5ff6000-7f80d614c000 r-xpp 0 fe:00 1 /x\n", "\n"})
        EXPECT_EQ(executableMappingsIn(broken), std::nullopt) << broken;
}

// Asked of the kernel, the executable mappings are the text's, but for the vsyscall page, which
// the text shows though it is no mapping of the process. Anything but a maps file is not asked.
TEST(ProcessStateTest, ExecutableMappingsQueriedAreTheTextsOnes)
{
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Query and text are taken one after the other, and memory allocated in between may add
    // mappings. Those are not executable and so appear in neither list.
    auto queried = executableMappingsQueried(fd);
    std::ifstream in("/proc/self/maps");
    const std::string maps((std::istreambuf_iterator<char>(in)), {});
    ::close(fd);
    if (!queried) GTEST_SKIP() << "this kernel cannot be asked for one mapping";
    auto text = executableMappingsIn(maps);
    ASSERT_TRUE(text);
    std::erase_if(*text, [](const ExecutableMapping& mapping) { return mapping.path == "[vsyscall]"; });
    EXPECT_EQ(*queried, *text);
    // Two empty lists would also be equal; a running process has at least its own code mapped.
    EXPECT_FALSE(queried->empty());

    // Opens well and belongs to the same process, but it is not a maps file, so the query has to
    // give no value.
    const int other = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(executableMappingsQueried(other), std::nullopt);
    ::close(other);
}

// The code a process runs is trusted when it is memory of no file (the kernel's pages, what a
// JIT compiler of the program's libraries wrote), the program's own executable, or a file of
// root's alone in folders of root's alone.
TEST_F(CodeIdentityTest, OnlyTheProgramAndRootsFilesInRootsFoldersAreTrustedCode)
{
    std::ifstream in("/proc/self/maps");
    const std::string maps((std::istreambuf_iterator<char>(in)), {});
    auto own = executableMappingsIn(maps);
    ASSERT_TRUE(own && !own->empty());
    struct stat self {};
    ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
    // The program is known by device and inode rather than by its path, which could lead to
    // another file later.
    const FileIdentity program{self.st_dev, self.st_ino};
    // The test program usually lies in a build folder that is not root's, so it passes only
    // because its identity is handed over as the program.
    EXPECT_EQ(untrustedCodeIn(*own, program), std::nullopt) << "this test program, its libraries and the kernel's pages";

    // Builds the entry that the kernel would show if this file were mapped, with the device split
    // into its major and minor number.
    const auto mappingOf = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return ExecutableMapping{path.string(), major(info.st_dev), minor(info.st_dev), info.st_ino};
    };
    const auto libc = mappingOf(fs::canonical("/lib/x86_64-linux-gnu/libc.so.6"));
    // A root file in root's own folder below /tmp, which everyone may write to.
    fs::permissions(root, fs::perms(0755));
    auto copied = root / "libcopy.so";
    fs::copy_file(libc.path, copied);
    fs::permissions(copied, fs::perms(0644));
    auto writable = root / "libwritable.so";
    fs::copy_file(libc.path, writable);
    // 0664 adds write permission for the group, which is enough to make the file no longer root's
    // alone.
    fs::permissions(writable, fs::perms(0664));
    auto stale = libc;
    // Same path and device but another inode, as when a file was replaced after it had been
    // mapped.
    stale.inode += 1;
    struct Case {
        const char* name;
        std::vector<ExecutableMapping> mappings;
        std::optional<FileIdentity> program;
        const char* reason; // nothing: trusted
    };
    struct stat copiedInfo {};
    ASSERT_EQ(::stat(copied.c_str(), &copiedInfo), 0);
    // A null reason means trusted. The copy below /tmp appears twice: refused as an ordinary
    // mapping, accepted when its identity is given as the program. The reason for refusing it
    // depends on who runs the test: root owns the copy, so the folder is named; for anyone else
    // the file's own owner already decides.
    const std::vector<Case> cases{
        {"the kernel's pages", {{"[vdso]"}, {"[vsyscall]"}, {"[uprobes]"}}, std::nullopt, nullptr},
        {"a system library", {libc}, std::nullopt, nullptr},
        {"memory a JIT compiler wrote, an executable stack", {libc, {""}, {"[anon:jit]"}, {"[stack]"}}, std::nullopt,
         nullptr},
        {"a memfd", {libc, {"/memfd:code (deleted)", 0, 1, 1025}}, std::nullopt, "is no longer the file that was mapped"},
        {"a file out of sight", {{"anon_inode:[code]", 0, 14, 77}}, std::nullopt, "which is no file"},
        {"another file at the mapped path", {stale}, std::nullopt, "is no longer the file that was mapped"},
        {"a deleted file", {{libc.path + " (deleted)", libc.deviceMajor, libc.deviceMinor, libc.inode}}, std::nullopt,
         "is no longer the file that was mapped"},
        {"root's file below /tmp", {mappingOf(copied)}, std::nullopt,
         ::geteuid() == 0 ? "lies in /tmp, which is not root's alone" : "is not root's alone"},
        {"the program itself below /tmp", {mappingOf(copied)},
         FileIdentity{static_cast<std::uint64_t>(copiedInfo.st_dev), copiedInfo.st_ino}, nullptr},
        {"a file its group may write", {mappingOf(writable)}, std::nullopt, "is not root's alone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reason = untrustedCodeIn(c.mappings, c.program);
        if (!c.reason) {
            EXPECT_EQ(reason, std::nullopt);
        } else {
            ASSERT_TRUE(reason);
            EXPECT_NE(reason->find(c.reason), std::string::npos) << *reason;
        }
    }
    if (::geteuid() == 0) {
        // Giving a file to another user takes root, so this part cannot be a row of the table
        // above.
        ASSERT_EQ(::chown(copied.c_str(), 65534, 65534), 0);
        auto reason = untrustedCodeIn({mappingOf(copied)}, std::nullopt);
        ASSERT_TRUE(reason);
        EXPECT_NE(reason->find("is not root's alone"), std::string::npos) << *reason << ": a file of another user";
    }
}

TEST_F(CodeIdentityTest, GuestIsPinnedToItsProcess)
{
    auto program = signedCopy("/bin/sleep", "sleep");
    pid_t pid = spawn(program);
    auto code = guest(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The child was reaped just above, so TearDown must not signal or wait for its pid again.
    children.clear();
    // The object was made while the process lived. It reports the process as gone instead of
    // turning to whatever may get the same pid next.
    EXPECT_EQ(SecCodeCheckValidityWithErrors(code, 0, nullptr), errSecCSGuestInvalid);

    SecCodeRef byPid;
    EXPECT_NE(SecCodeCopyGuestWithAttributes(nullptr, {{kSecGuestAttributePid, static_cast<std::int64_t>(::getpid())}},
                                             0, &byPid),
              errSecSuccess)
        << "a bare pid does not identify a process";

    // A token whose pidfd pins a different process than it names.
    int ownPidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    // The pid is the parent's while the pidfd belongs to this process, so the two halves of the
    // token contradict each other.
    AuditToken mismatched{::getppid(), ::geteuid(), ::getegid(), ownPidfd};
    SecCodeRef wrong;
    EXPECT_NE(SecCodeCopyGuestWithAttributes(nullptr, {{kSecGuestAttributeAudit, mismatched.data()}}, 0, &wrong),
              errSecSuccess);
    ::close(ownPidfd);
}

TEST_F(CodeIdentityTest, UnsignedSelfHasNoSigningInformation)
{
    SecCodeRef self;
    // Getting a code object for oneself does not require a signature; its absence shows only when
    // the signing information is asked for.
    ASSERT_EQ(SecCodeCopySelf(0, &self), errSecSuccess);
    PropertyList information;
    EXPECT_EQ(SecCodeCopySigningInformationDynamic(self.get(), 0, &information), errSecCSUnsigned);
}

// The signing tool and the build's own signing step.
TEST_F(CodeIdentityTest, SigningToolMakesKeysOnceAndSignsAndVerifies)
{
    auto tool = fs::path(TAMBERLYN_BINARY_DIR) / "platform/security/tamberlyn-sign";
    ASSERT_TRUE(fs::exists(tool));
    // Runs through the shell, which is why the requirements below carry single quotes around their
    // double ones. The result is the tool's exit status, with its output thrown away.
    auto run = [&](const std::string& arguments) {
        return WEXITSTATUS(std::system((tool.string() + " " + arguments + " >/dev/null 2>&1").c_str()));
    };
    auto keyPath = root / "keys/build-key.pem";
    auto anchorPath = root / "system/anchors/build.pem";
    ASSERT_EQ(run("keygen " + keyPath.string() + " " + anchorPath.string()), 0);
    // The private key may be read and written by its owner alone.
    EXPECT_EQ(fs::status(keyPath).permissions() & fs::perms::all, fs::perms(0600));
    std::ifstream first(anchorPath);
    std::string anchor((std::istreambuf_iterator<char>(first)), {});
    // The second run must succeed without making a new pair; a new key would leave everything
    // signed with the first one without its anchor.
    ASSERT_EQ(run("keygen " + keyPath.string() + " " + anchorPath.string()), 0);
    std::ifstream second(anchorPath);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(second)), {}), anchor) << "an existing key is kept";

    fs::copy_file("/bin/true", root / "tool-signed");
    EXPECT_EQ(run("sign " + keyPath.string() + " " + (root / "tool-signed").string() +
                  " --identifier com.corvantis.test.tool --team TEAM000001"),
              0);
    // No anchor is named here, so the tool finds build.pem in the fixture's anchors folder through
    // TAMBERLYN_SYSTEM_DIR, which the child process inherits.
    EXPECT_EQ(run("verify " + (root / "tool-signed").string() + " --requirement 'identifier \"com.corvantis.test.tool\"'"), 0);
    // An unmet requirement and a changed file both end in exit status 1, and so a build script can
    // tell them from success alone.
    EXPECT_EQ(run("verify " + (root / "tool-signed").string() + " --requirement 'identifier \"other\"'"), 1);
    std::ofstream(root / "tool-signed", std::ios::app) << 'x';
    EXPECT_EQ(run("verify " + (root / "tool-signed").string()), 1);

    // What the build signed verifies against the build tree's anchor.
    auto program = fs::path(TAMBERLYN_BINARY_DIR) / "platform/net/tamberlyn-route";
    EXPECT_EQ(run("verify " + program.string() + " --anchor " + TAMBERLYN_BINARY_DIR +
                  "/signing/anchors/tamberlyn-build.pem"),
              0);
}

} // namespace

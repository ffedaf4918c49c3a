#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"

using corvantis::OpenVPNConfiguration;
using corvantis::VPNConfiguration;
using Result = VPNConfiguration::SecurePathResult;
namespace fs = std::filesystem;

namespace {

constexpr uid_t otherUser = 4242;
constexpr gid_t otherGroup = 4243;

// A root-owned folder tree outside /tmp (which others may write) that the test removes again.
class SecureTree : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        std::string pattern = "/var/lib/tamberlyn-securepath-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "cannot make a folder in /var/lib";
        root_ = pattern;
        chmod(root_.c_str(), 0755);
        for (const fs::path& folder : {fs::path("/"), fs::path("/var"), fs::path("/var/lib")}) {
            struct stat attributes {};
            if (lstat(folder.c_str(), &attributes) != 0 || attributes.st_uid != 0 || (attributes.st_mode & 022) != 0 ||
                !S_ISDIR(attributes.st_mode))
                GTEST_SKIP() << folder << " is not a root-only folder on this machine";
        }
    }
    void TearDown() override {
        if (!root_.empty()) {
            std::error_code error;
            fs::remove_all(root_, error);
        }
        if (savedSystemDir_) {
            setenv("TAMBERLYN_SYSTEM_DIR", savedSystemDir_->c_str(), 1);
        } else {
            unsetenv("TAMBERLYN_SYSTEM_DIR");
        }
    }

    fs::path folder(const std::string& relative, mode_t mode = 0755) const {
        const fs::path path = root_ / relative;
        fs::create_directories(path);
        chmod(path.c_str(), mode);
        return path;
    }
    fs::path file(const std::string& relative, mode_t mode = 0644) const {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
        chmod(path.c_str(), mode);
        return path;
    }
    void moveSystemDirectory(const fs::path& path) {
        if (const char* value = std::getenv("TAMBERLYN_SYSTEM_DIR")) savedSystemDir_ = value;
        setenv("TAMBERLYN_SYSTEM_DIR", path.c_str(), 1);
    }
    static VPNConfiguration::SecurePath check(const fs::path& path, const std::vector<std::string>& allowed) {
        return VPNConfiguration::getSecurePath(path.string(), allowed, {0}, {0});
    }

    fs::path root_;
    std::optional<std::string> savedSystemDir_;
};

} // namespace

TEST_F(SecureTree, RootOnlyChainPasses) {
    const fs::path module = file("lib/pkcs11/module.so");
    const auto [result, path] = check(module, {root_.string()});
    EXPECT_EQ(result, Result::success);
    EXPECT_EQ(path, module.string());

    // A group that is expected may write; others never.
    folder("lib", 0775);
    EXPECT_EQ(check(module, {root_.string()}).result, Result::success);
    folder("lib", 0757);
    EXPECT_EQ(check(module, {root_.string()}).result, Result::insecurePath);
    folder("lib", 0755);
    chmod(module.c_str(), 0646);
    EXPECT_EQ(check(module, {root_.string()}).result, Result::insecurePath);
}

TEST_F(SecureTree, UnsafeComponentsAnywhereInTheChain) {
    const fs::path module = file("a/b/c/module.so");

    // A group-writable folder of a group that is not expected, at any depth.
    for (const std::string level : {"a", "a/b", "a/b/c"}) {
        const fs::path f = root_ / level;
        chown(f.c_str(), 0, otherGroup);
        chmod(f.c_str(), 0775);
        EXPECT_EQ(check(module, {root_.string()}).result, Result::insecurePath) << level;
        chmod(f.c_str(), 0755);
        EXPECT_EQ(check(module, {root_.string()}).result, Result::success) << level;
        chown(f.c_str(), 0, 0);
    }

    // A file or folder owned by another user.
    chown(module.c_str(), otherUser, 0);
    EXPECT_EQ(check(module, {root_.string()}).result, Result::insecurePath);
    EXPECT_EQ(VPNConfiguration::getSecurePath(module.string(), {root_.string()}, {0, otherUser}, {0}).result, Result::success);
    chown(module.c_str(), 0, 0);
    chown((root_ / "a/b").c_str(), otherUser, 0);
    EXPECT_EQ(check(module, {root_.string()}).result, Result::insecurePath);
    chown((root_ / "a/b").c_str(), 0, 0);

    // Not a regular file or folder.
    const fs::path fifo = root_ / "a/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(check(fifo, {root_.string()}).result, Result::insecurePath);
}

TEST_F(SecureTree, LinksAreResolvedBeforeTheLocationTest) {
    const fs::path outside = file("outside/module.so");
    const fs::path allowed = folder("allowed");
    fs::create_symlink(outside, allowed / "link.so");
    const auto [result, path] = check(allowed / "link.so", {allowed.string()});
    EXPECT_EQ(result, Result::badLocation);
    EXPECT_EQ(path, outside.string());

    // A linked folder inside the allowed location resolves to its real, safe target.
    fs::create_directory_symlink(root_ / "outside", allowed / "dir");
    EXPECT_EQ(check(allowed / "dir/module.so", {root_.string()}), (VPNConfiguration::SecurePath{Result::success, outside.string()}));
}

TEST_F(SecureTree, LocationAndExistence) {
    const fs::path script = file("scripts/sub/up.sh", 0755);
    const fs::path sibling = file("scripts2/up.sh", 0755);
    const std::string scripts = (root_ / "scripts").string();
    EXPECT_EQ(check(script, {scripts}).result, Result::success);
    EXPECT_EQ(check(sibling, {scripts}).result, Result::badLocation);
    EXPECT_EQ(check(script, {scripts + "/"}).result, Result::success);
    EXPECT_EQ(check(script, {}).result, Result::success);

    // Whole components, compared exactly: upper case is not lower case.
    std::string upper = scripts;
    upper.back() = 'S';
    EXPECT_EQ(check(script, {upper}).result, Result::badLocation);

    // A NUL would cut the path short in the system calls, so such a path names no file.
    const std::string withNul = script.string() + std::string(1, '\0') + "/../../x";
    EXPECT_EQ(VPNConfiguration::getSecurePath(withNul, {scripts}, {0}, {0}).result, Result::notFound);

    // Existence is tested before the location.
    EXPECT_EQ(check(root_ / "scripts/missing.sh", {"/nowhere"}), (VPNConfiguration::SecurePath{Result::notFound, scripts + "/missing.sh"}));

    // Relative paths and "." and ".." are judged as they resolve against the current folder.
    const fs::path saved = fs::current_path();
    fs::current_path(root_ / "scripts2");
    EXPECT_EQ(check("../scripts/sub/./up.sh", {scripts}), (VPNConfiguration::SecurePath{Result::success, script.string()}));
    fs::current_path(saved);

    // "~" is the home folder of the user running the check.
    EXPECT_EQ(check("~/tamberlyn-securepath-none", {}),
              (VPNConfiguration::SecurePath{Result::notFound, fs::path(getpwuid(geteuid())->pw_dir) / "tamberlyn-securepath-none"}));

    // /tmp is writable by everybody.
    std::string temporary = "/tmp/tamberlyn-securepath-XXXXXX";
    ASSERT_NE(mkdtemp(temporary.data()), nullptr);
    const fs::path inTmp = fs::path(temporary) / "module.so";
    std::ofstream(inTmp) << "x";
    EXPECT_EQ(check(inTmp, {"/tmp"}).result, Result::insecurePath);
    EXPECT_EQ(OpenVPNConfiguration::getSecurePKCS11Path(inTmp.string()).result, Result::badLocation);
    EXPECT_EQ(OpenVPNConfiguration::getSecureEnginesPath(inTmp.string()).result, Result::badLocation);
    EXPECT_EQ(OpenVPNConfiguration::getSecureOpenVPNScriptPath(inTmp.string()).result, Result::badLocation);
    fs::remove_all(temporary);
}

TEST_F(SecureTree, OpenVPNChecksAndTheirMessages) {
    // A module Debian installed below /usr.
    const fs::path system = fs::canonical("/usr/bin/env");
    EXPECT_EQ(OpenVPNConfiguration::getSecurePKCS11Path(system.string()).result, Result::success);
    EXPECT_EQ(OpenVPNConfiguration::getSecureEnginesPath(system.string()).errorMessage, std::nullopt);

    const auto missing = OpenVPNConfiguration::getSecurePKCS11Path("/usr/lib/none/p11.so");
    EXPECT_EQ(missing.result, Result::notFound);
    EXPECT_EQ(missing.errorMessage, "Error: A valid PKCS#11 provider file was not found at \"/usr/lib/none/p11.so\".");
    EXPECT_EQ(OpenVPNConfiguration::getSecureEnginesPath("/usr/lib/none/e.so").errorMessage,
              "Error: A valid SSL engine was not found at \"/usr/lib/none/e.so\".");

    const fs::path elsewhere = file("engine.so");
    const auto engine = OpenVPNConfiguration::getSecureEnginesPath(elsewhere.string());
    EXPECT_EQ(engine.result, Result::badLocation);
    EXPECT_EQ(engine.errorMessage,
              "Error: The SSL engine is not located at a system path (/usr). Only SSL engines installed at these locations (or sub-locations of "
              "these) can be used. Please install the SSL engine to one of these locations, or enable the \"Allow unsafe OpenVPN commands to "
              "be used\" option.");

    // Scripts live in the scripts folder beside the secure settings.
    moveSystemDirectory(folder("system"));
    const fs::path script = file("system/scripts/sub/up.sh", 0755);
    EXPECT_EQ(OpenVPNConfiguration::getSecureOpenVPNScriptPath(script.string()),
              (OpenVPNConfiguration::SecurePathCheck{Result::success, script.string(), std::nullopt}));
    const auto bad = OpenVPNConfiguration::getSecureOpenVPNScriptPath(file("system/scripts2/up.sh").string());
    EXPECT_EQ(bad.result, Result::badLocation);
    EXPECT_EQ(bad.errorMessage, "Error: The OpenVPN script is not located in the required directory (" + (root_ / "system/scripts").string() +
                                    "). Only scripts installed in this directory (or sub-directory) can be used. Please move the script, or "
                                    "enable the \"Allow unsafe OpenVPN commands to be used\" option.");
    chmod((root_ / "system/scripts").c_str(), 0777);
    const auto insecure = OpenVPNConfiguration::getSecureOpenVPNScriptPath(script.string());
    EXPECT_EQ(insecure.result, Result::insecurePath);
    EXPECT_EQ(insecure.errorMessage,
              "Error: The OpenVPN script or one or more of its parent directories is not secure. Please ensure that the script and all parent "
              "directories are only writable by the root user, or enable the \"Allow unsafe OpenVPN commands to be used\" option.");
}

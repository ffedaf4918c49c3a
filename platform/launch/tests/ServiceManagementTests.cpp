// The helper's job as systemd units in a test root: the program line, the job description,
// the masked state, and the installer's refusal of a helper that fails its requirement.
#include "platform/launch/HelperInstaller.hpp"
#include "platform/launch/ServiceManagement.hpp"

#include "platform/security/CodeSignature.hpp"
#include "platform/security/SigningKey.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;
using platform::PropertyList;
using Words = std::vector<std::string>;

namespace {

constexpr const char* label = "com.corvantis.TamberlynHelper";

class TestRoot {
public:
    TestRoot()
    {
        char pattern[] = "/tmp/tamberlyn-launch.XXXXXX";
        root_ = ::mkdtemp(pattern);
        for (const char* name : {"TAMBERLYN_PREFIX", "TAMBERLYN_RUN_DIR", "TAMBERLYN_SYSTEM_DIR"}) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv("TAMBERLYN_PREFIX", (root_ / "tools").c_str(), 1);
        ::setenv("TAMBERLYN_RUN_DIR", (root_ / "run").c_str(), 1);
        ::setenv("TAMBERLYN_SYSTEM_DIR", (root_ / "system").c_str(), 1);
    }
    ~TestRoot()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    const fs::path& path() const { return root_; }

private:
    fs::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

void write(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

} // namespace

TEST(ServiceManagement, ProgramLineOfAServiceUnit)
{
    struct Case {
        const char* name;
        std::string unit;
        std::optional<Words> words;
    };
    const Case cases[] = {
        {"plain", "[Service]\nExecStart=/usr/bin/helper -a b\n", Words{"/usr/bin/helper", "-a", "b"}},
        {"quoted path with a space", "[Service]\nExecStart=\"/opt/my tools/helper\"\n", Words{"/opt/my tools/helper"}},
        {"escapes and single quotes", "[Service]\nExecStart=/bin/x 'a b' c\\\"d\n", Words{"/bin/x", "a b", "c\"d"}},
        {"prefix characters", "[Service]\nExecStart=-@/bin/x x0\n", Words{"/bin/x", "x0"}},
        {"continued line", "[Service]\nExecStart=/bin/x \\\n  two\n", Words{"/bin/x", "two"}},
        {"last line wins, empty resets", "[Service]\nExecStart=/bin/a\nExecStart=\nExecStart=/bin/b\n", Words{"/bin/b"}},
        {"reset at the end", "[Service]\nExecStart=/bin/a\nExecStart=\n", std::nullopt},
        {"other sections do not count", "[Unit]\nExecStart=/bin/a\n[Install]\nExecStart=/bin/b\n", std::nullopt},
        {"comment", "[Service]\n#ExecStart=/bin/a\n", std::nullopt},
        {"unterminated quote", "[Service]\nExecStart=\"/bin/a\n", std::nullopt},
        {"trailing backslash at the end of the text", "[Service]\nExecStart=/bin/a \\", Words{"/bin/a"}},
        {"no program, only prefixes", "[Service]\nExecStart=-\n", Words{}},
        {"too large", "[Service]\nExecStart=/bin/a\n" + std::string(70000, '#'), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::execStartArguments(c.unit), c.words) << c.name;
}

TEST(ServiceManagement, JobDescriptionAndStatusFollowTheUnitsOfTheRoot)
{
    TestRoot root;
    const auto installation = platform::HelperInstallation::forIdentifier(label);
    EXPECT_FALSE(installation.machineInstallation) << "a moved helper folder never touches the machine's units";
    EXPECT_EQ(installation.executable, root.path() / "tools" / label);
    EXPECT_EQ(installation.serviceUnit(), root.path() / "tools/systemd" / (std::string(label) + ".service"));
    EXPECT_EQ(installation.jobNames, (Words{std::string(label) + ".socket", std::string(label) + ".service",
                                          std::string(label) + ".authorization.socket"}));

    EXPECT_EQ(platform::SMJobCopyDictionary(label), std::nullopt);
    EXPECT_EQ(platform::SMAppServiceStatusForLegacyJob(label), platform::SMAppServiceStatus::notRegistered);

    write(installation.serviceUnit(), platform::helperServiceUnit(label, installation.executable));
    write(installation.socketUnit(), platform::helperSocketUnit(label, root.path() / "run/h.socket"));
    const auto job = platform::SMJobCopyDictionary(label);
    ASSERT_TRUE(job);
    EXPECT_EQ(*job, (PropertyList::Dictionary{{"Label", PropertyList(label)},
                                              {"ProgramArguments",
                                               PropertyList(PropertyList::Array{PropertyList(installation.executable.string())})}}));
    EXPECT_EQ(platform::SMAppServiceStatusForLegacyJob(label), platform::SMAppServiceStatus::enabled);
    EXPECT_EQ(platform::execStartArguments(platform::helperSocketUnit(label, "/x")), std::nullopt);

    write(installation.serviceUnit(), "[Service]\nExecStart=relative/helper\n");
    EXPECT_EQ(platform::SMJobCopyDictionary(label)->at("ProgramArguments"), PropertyList(PropertyList::Array{}))
        << "a program is an absolute path";

    fs::remove(installation.socketUnit());
    fs::create_symlink("/dev/null", installation.socketUnit());
    EXPECT_EQ(platform::SMAppServiceStatusForLegacyJob(label), platform::SMAppServiceStatus::requiresApproval);
    EXPECT_NE(platform::enableCommandForLegacyJob(label).find("systemctl enable --now " + std::string(label) + ".socket"),
              std::string::npos);
}

TEST(HelperInstaller, AHelperThatFailsTheRequirementIsNeitherInstalledNorStarted)
{
    TestRoot root;
    fs::create_directories(root.path() / "system/anchors");
    ::chmod((root.path() / "system/anchors").c_str(), 0755);
    const auto trusted = platform::SigningKey::generate();
    const auto stranger = platform::SigningKey::generate();
    write(root.path() / "system/anchors/test.pem", trusted.publicKeyPEM());

    platform::HelperCaller caller;
    caller.bundle = root.path() / "Tamberlyn.app";
    caller.info = {{"SMPrivilegedExecutables",
                    PropertyList(PropertyList::Dictionary{
                        {label, PropertyList("anchor apple generic and identifier \"com.corvantis.TamberlynHelper\"")}})}};
    const fs::path packaged = caller.bundle / "Contents/Library/LaunchServices" / label;
    const auto installation = platform::HelperInstallation::forIdentifier(label);

    struct Case {
        const char* name;
        const platform::SigningKey* key;
        std::string identifier;
    };
    for (const auto& c : {Case{"signed by an unknown key", &stranger, label},
                          Case{"another identifier", &trusted, "com.corvantis.Other"}}) {
        write(packaged, "helper");
        platform::CodeSignature::sign(packaged, *c.key, c.identifier, "T4MB3RLYN0");
        auto refused = platform::installHelper(caller, label);
        ASSERT_TRUE(refused) << c.name;
        EXPECT_NE(refused->find("fails the application's requirement"), std::string::npos) << *refused;
        EXPECT_FALSE(fs::exists(installation.executable)) << c.name;
        EXPECT_TRUE(fs::is_empty(root.path() / "tools")) << c.name << ": nothing staged is left";
        EXPECT_FALSE(fs::exists(installation.serviceUnit())) << c.name;
    }

    // A link in the bundle is not followed, even to a helper that would pass.
    const fs::path elsewhere = root.path() / "elsewhere" / label;
    write(elsewhere, "helper");
    platform::CodeSignature::sign(elsewhere, trusted, label, "T4MB3RLYN0");
    fs::remove(packaged);
    fs::create_symlink(elsewhere, packaged);
    auto linked = platform::installHelper(caller, label);
    ASSERT_TRUE(linked);
    EXPECT_NE(linked->find("carries no signed helper"), std::string::npos) << *linked;
    EXPECT_TRUE(fs::is_empty(root.path() / "tools"));

    // Installed by someone else in place of ours: it is not started either.
    write(installation.executable, "helper");
    platform::CodeSignature::sign(installation.executable, stranger, label, "T4MB3RLYN0");
    write(installation.serviceUnit(), platform::helperServiceUnit(label, installation.executable));
    auto refused = platform::startHelper(caller, label);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(fs::exists(root.path() / "run" / (std::string(label) + ".socket")));

    write(installation.serviceUnit(), platform::helperServiceUnit(label, "/bin/sh"));
    refused = platform::startHelper(caller, label);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("no helper is installed"), std::string::npos) << "only the installed path is ever started";

    caller.info.clear();
    EXPECT_TRUE(platform::installHelper(caller, label)) << "an application without a requirement installs nothing";
    EXPECT_TRUE(platform::installHelper(caller, "../x")) << "labels are plain names";
}

// A test root with a signed helper in an application bundle, and a scripted authority: what
// the helper's installation tests of the shell and of the application stand on.
#pragma once

#include "FakeShellServices.hpp"
#include "ShellTestSupport.hpp"

#include "platform/launch/HelperInstaller.hpp"
#include "platform/security/Authorization.hpp"
#include "platform/security/CodeSignature.hpp"
#include "platform/security/SigningKey.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

namespace shelltest {

// Lays out a complete helper installation in a temporary folder: environment variables point at
// folders below it, one generated key is the trust anchor, and a bundle's Info.plist names the
// helper with its signing requirement. Constructing the root creates no helper; a test calls
// sign() for the packaged or installed path and writeUnits() for the units, then varies the
// version, the key or the units. The scripted authority stands in for the authorization decision
// while a scope object keeps it installed.
inline constexpr const char* label = "com.corvantis.TamberlynHelper";
// Identifier and subject.OU repeat the label and the team that sign() passes, so a change to one
// side needs the same change on the other.
inline constexpr const char* requirement =
    "anchor apple generic and identifier \"com.corvantis.TamberlynHelper\" and certificate leaf[subject.OU] = "
    "\"T4MB3RLYN0\"";

// A test root with a trusted key, an application bundle whose helper is signed with a
// version, and an installed helper with units.
class HelperRoot {
public:
    HelperRoot() : key(platform::SigningKey::generate()), stranger(platform::SigningKey::generate())
    {
        root.setEnvironment("TAMBERLYN_PREFIX", (root.path() / "tools").string());
        root.setEnvironment("TAMBERLYN_SYSTEM_DIR", (root.path() / "system").string());
        root.setEnvironment("TAMBERLYN_RUN_DIR", (root.path() / "run").string());
        fs::create_directories(root.path() / "system/anchors");
        fs::create_directories(root.path() / "tools");
        ::chmod((root.path() / "system/anchors").c_str(), 0755);
        // Only the first key becomes an anchor. The stranger's public key is not written here,
        // which is what sets a program signed with byStranger apart.
        std::ofstream(root.path() / "system/anchors/test.pem") << key.publicKeyPEM();
        const fs::path contents = root.path() / "Tamberlyn.app/Contents";
        writeInfo(contents / "Info.plist",
                  {{"SMPrivilegedExecutables", platform::PropertyList(platform::PropertyList::Dictionary{{label, platform::PropertyList(requirement)}})}});
        platform::Bundle::setMain(contents / "Resources", contents / "Info.plist");
    }
    fs::path packaged() const { return root.path() / "Tamberlyn.app/Contents/Library/LaunchServices" / label; }
    fs::path installed() const { return root.path() / "tools" / label; }
    void sign(const fs::path& program, const std::string& version, bool byStranger = false) const
    {
        fs::create_directories(program.parent_path());
        // The stream is a temporary that closes at the end of this statement, so the whole content
        // is on disk before it is signed. Signing again with another version replaces the content
        // first.
        std::ofstream(program) << "helper " << version;
        platform::CodeSignature::sign(program, byStranger ? stranger : key, label, "T4MB3RLYN0",
                                      {{"CFBundleVersion", platform::PropertyList(version)}});
    }
    void writeUnits(const std::string& execStart) const
    {
        const auto installation = platform::HelperInstallation::forIdentifier(label);
        fs::create_directories(installation.serviceUnit().parent_path());
        std::ofstream(installation.serviceUnit()) << "[Service]\nExecStart=" << execStart << "\n";
        std::ofstream(installation.socketUnit()) << platform::helperSocketUnit(label, root.path() / "run/x.socket");
    }
    void maskSocket() const
    {
        const auto installation = platform::HelperInstallation::forIdentifier(label);
        // A link to /dev/null is how systemd marks a unit as masked. The old file has to go first
        // because creating a link over an existing name fails; the folder must exist already, as
        // it does after writeUnits().
        fs::remove(installation.socketUnit());
        fs::create_symlink("/dev/null", installation.socketUnit());
    }

    TemporaryRoot root;
    // Members go in reverse order, so the guard puts the main bundle back before the root deletes
    // the folder the bundle was read from.
    MainBundleGuard guard;
    platform::SigningKey key, stranger;
};

// An authority that answers from a script and records what it was asked.
class ScriptedAuthority : public platform::AuthorizationAuthority {
public:
    explicit ScriptedAuthority(bool grant) : grant_(grant) {}
    bool checkAuthorization(const platform::AuthorizationSubject& subject, const std::string& right, bool) override
    {
        asked.push_back(right);
        pids.push_back(subject.pid);
        return grant_;
    }
    std::vector<std::string> asked;
    std::vector<pid_t> pids;

private:
    bool grant_;
};

class ScopedAuthority {
public:
    explicit ScopedAuthority(std::shared_ptr<platform::AuthorizationAuthority> authority)
    {
        platform::setAuthorizationAuthority(std::move(authority));
    }
    // Clears the authority instead of putting an earlier one back, so these scopes are not meant
    // to be nested.
    ~ScopedAuthority() { platform::setAuthorizationAuthority(nullptr); }
};

} // namespace shelltest

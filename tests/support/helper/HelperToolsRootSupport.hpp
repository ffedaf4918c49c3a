// A test root for the tools installation and the helper update: the system folder (which is
// the tools folder) with a test anchor, a helper tools folder, a temporary folder, and signed
// application bundles built from parts the tests change.
#pragma once

#include "com_corvantis_TamberlynHelper/Helper/TamberlynHelperTools.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/security/CodeSignature.hpp"
#include "platform/security/SigningKey.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>

namespace toolsroot {

namespace fs = std::filesystem;
using platform::PropertyList;

inline std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct BundleParts {
    std::string name = "Tamberlyn.app";
    std::string version = "1744";
    std::string team = "T4MB3RLYN0";
    std::optional<std::string> bundleName = "Tamberlyn";
    std::string executable = "#!/bin/sh\nexit 0\n";
};

class ToolsRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        char name[] = "/tmp/helper-tools-root.XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root = name;
        fs::permissions(root, fs::perms(0755));
        for (const char* folder : {"system/anchors", "prefix", "tmp", "source"}) fs::create_directories(root / folder);
        for (const char* folder : {"system", "system/anchors", "prefix", "tmp", "source"})
            fs::permissions(root / folder, fs::perms(0755));
        writeText(root / "system/anchors/test.pem", key.publicKeyPEM());
        for (const char* variable : {"TAMBERLYN_SYSTEM_DIR", "TAMBERLYN_PREFIX", "TMPDIR"}) {
            const char* old = std::getenv(variable);
            saved[variable] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv("TAMBERLYN_SYSTEM_DIR", (root / "system").c_str(), 1);
        ::setenv("TAMBERLYN_PREFIX", (root / "prefix").c_str(), 1);
        ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
        auto info = platform::PropertyListSerialization::readFile(fs::path(TAMBERLYN_SOURCE_DIR) /
                                                                  "resources/TamberlynHelper/Info.plist");
        helperInfo = *info.asDictionary();
    }
    void TearDown() override
    {
        for (const auto& [variable, value] : saved) {
            if (value)
                ::setenv(variable.c_str(), value->c_str(), 1);
            else
                ::unsetenv(variable.c_str());
        }
        std::error_code ignored;
        if (!root.empty()) fs::remove_all(root, ignored);
    }

    fs::path tools() const { return root / "system"; }

    void sign(const fs::path& program, const std::string& identifier, const std::string& version = "1",
              const std::string& team = "T4MB3RLYN0")
    {
        platform::CodeSignature::sign(program, key, identifier, team, {{"CFBundleVersion", PropertyList(version)}});
    }

    // A signed bundle under source/<folder>/.
    fs::path makeBundle(const std::string& folder, const BundleParts& parts = {})
    {
        const fs::path app = root / "source" / folder / parts.name;
        PropertyList::Dictionary info{{"CFBundleExecutable", PropertyList("Tamberlyn")},
                                      {"CFBundleIdentifier", PropertyList("com.tamberlynvpn.Tamberlyn")},
                                      {"CFBundleVersion", PropertyList(parts.version)}};
        if (parts.bundleName) info["CFBundleName"] = PropertyList(*parts.bundleName);
        writeText(app / "Contents/Info.plist", platform::PropertyListSerialization::xmlString(PropertyList(info)));
        writeText(app / "Contents/MacOS/Tamberlyn", parts.executable);
        fs::permissions(app / "Contents/MacOS/Tamberlyn", fs::perms(0755));
        sign(app / "Contents/MacOS/Tamberlyn", "com.tamberlynvpn.Tamberlyn", parts.version, parts.team);
        for (const char* program : {"tamberlyn_openvpn", "tamberlyn_openvpn_aws"}) {
            writeText(app / "Contents/MacOS" / program, std::string("#!/bin/sh\necho ") + program + " " + folder + "\n");
            sign(app / "Contents/MacOS" / program, program, "1", parts.team);
        }
        const fs::path list = app / "Contents/Resources/TamberlynTools.plist";
        writeText(list, platform::PropertyListSerialization::xmlString(
                            PropertyList(PropertyList::Dictionary{{"Version", PropertyList(std::int64_t{3})}})));
        sign(list, "TamberlynTools", "1", parts.team);
        fs::rename(platform::CodeSignature::pathFor(list), app / "Contents/Resources/TamberlynTools.plist.sig");
        return app;
    }

    // Every item of the tools folder (top level) with its type, mode, owner, group and content.
    using Item = std::tuple<fs::file_type, unsigned, uid_t, gid_t, std::string>;
    std::map<std::string, Item> snapshot() const
    {
        std::map<std::string, Item> items;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(tools(), error)) {
            struct stat info {};
            ::lstat(entry.path().c_str(), &info);
            items[entry.path().filename()] = {entry.symlink_status().type(), info.st_mode & 07777, info.st_uid,
                                              info.st_gid,
                                              S_ISREG(info.st_mode) ? readText(entry.path()) : std::string()};
        }
        return items;
    }

    // Names in the temporary folder (copies left behind).
    std::vector<std::string> temporaryItems() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root / "tmp")) names.push_back(entry.path().filename());
        return names;
    }

    platform::SigningKey key = platform::SigningKey::generate();
    fs::path root;
    corvantis::IPCDictionary helperInfo;
    std::map<std::string, std::optional<std::string>> saved;
};

} // namespace toolsroot

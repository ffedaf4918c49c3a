/*
 * Builds signed app bundles on disk, passes them to the tool installation and checks both the
 * result text and what lies in the tools folder afterwards. Most tests are tables of cases: each
 * case alters a fresh bundle, or spoils the installed folder, and one loop then applies the same
 * expectations to all. Refusals are held to the exact wording, an unchanged snapshot and no
 * leftover temporary items. The cases create files owned by root or by other users and groups, so
 * the process needs the rights to do that.
 */
#include "tests/support/helper/HelperToolsRootSupport.hpp"

#include "com_corvantis_TamberlynHelper/Helper/HelperUpdate.hpp"
#include "com_corvantis_TamberlynHelper/Helper/TamberlynHelper.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

#include <functional>

using namespace toolsroot;
using tamberlyn::helper::TamberlynHelperTools;

namespace {

// Largest accepted tool size in bytes, one less than 25 MiB (25 * 1048576 = 26214400). The bound
// is inclusive: a tool of this size installs, and one of limit + 1 is refused.
constexpr std::uintmax_t limit = 26214399;

class ToolsInstallation : public ToolsRoot {
protected:
    // Supplies the fixture's helperInfo as the helper's side of the signature check. A test that
    // needs other entries calls installTools directly.
    tamberlyn::helper::ToolsInstallResult install(const fs::path& bundle)
    {
        return TamberlynHelperTools::installTools(bundle, helperInfo);
    }
    // Resizing changes the content, so the signature has to be made afterwards. In the other order
    // the size cases would present a tool whose signature no longer matches.
    void resizeAndSign(const fs::path& program, std::uintmax_t size)
    {
        fs::resize_file(program, size);
        sign(program, program.filename());
    }
};

} // namespace

TEST_F(ToolsInstallation, InstallsTheToolsRemovesLegacyNamesAndRepeatsWithoutChange)
{
    // Each legacy name becomes a folder with a file in it, so the installation has to remove it
    // with its contents; removing just an empty folder or a single file would not do.
    for (const char* legacy : TamberlynHelperTools::legacyTools()) writeText(tools() / legacy / "inside", "old");
    // Occupies the name of a current tool, so that replacing an existing program is covered as
    // well as adding one.
    writeText(tools() / "tamberlyn_openvpn", "an older program");
    auto bundle = makeBundle("good");

    auto result = install(bundle);
    ASSERT_TRUE(result.success) << result.message.value_or("");
    EXPECT_EQ(result.message, std::nullopt);
    // Looked up with at(), which throws on an unknown name: a tool added to tools() fails here
    // until its expected mode is listed.
    const std::map<std::string, unsigned> modes{
        {"TamberlynTools.plist", 0644}, {"tamberlyn_openvpn", 0755}, {"tamberlyn_openvpn_aws", 0755}};
    for (const auto& tool : TamberlynHelperTools::tools()) {
        struct stat info {};
        // lstat does not follow links, so a tool installed as a symbolic link would fail the
        // regular file check below.
        ASSERT_EQ(::lstat((tools() / tool.name).c_str(), &info), 0) << tool.name;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << tool.name;
        // The mask 07777 keeps the setuid, setgid and sticky bits, so one of those set by mistake
        // fails too, not just wrong permissions.
        EXPECT_EQ(info.st_mode & 07777, modes.at(tool.name)) << tool.name;
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_gid, 0u);
        EXPECT_EQ(readText(tools() / tool.name), readText(bundle / tool.bundlePath)) << tool.name;
    }
    for (const char* legacy : TamberlynHelperTools::legacyTools()) EXPECT_FALSE(fs::exists(tools() / legacy)) << legacy;
    EXPECT_TRUE(fs::exists(tools() / "anchors/test.pem")) << "the rest of the folder stays";
    EXPECT_TRUE(TamberlynHelperTools::installedToolsValid());
    EXPECT_TRUE(temporaryItems().empty());

    // Taken after the first installation, so the comparison covers only what the second one does
    // with tools that are already in place.
    const auto before = snapshot();
    result = install(bundle);
    EXPECT_TRUE(result.success) << result.message.value_or("");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(ToolsInstallation, TheCommandRepliesOKWithEmptyOutput)
{
    auto bundle = makeBundle("command");
    tamberlyn::helper::HelperServiceEnvironment environment;
    environment.captureCrashes = false;
    // The handler is called directly below, so the helper gets along without a server, and
    // likewise without a sleep observer.
    environment.makeServer = [](auto) { return nullptr; };
    environment.observeSleep = [](auto) { return nullptr; };
    environment.log = [](const std::string&) {};
    auto services = std::make_shared<tamberlyn::helper::HelperUpdateServices>();
    services->signatureInfo = [this] { return helperInfo; };
    environment.update = services;
    auto helper = tamberlyn::helper::TamberlynHelper::create(environment);
    // Runs the handler on the helper's update queue and waits for its reply, which keeps the
    // locals captured by reference alive for the whole call.
    auto reply = helper->updateQueue()->syncResult([&] { return helper->handleInstallHelperTools(bundle.string()); });
    EXPECT_EQ(reply, (corvantis::IPCDictionary{{"status", PropertyList("OK")}, {"output", PropertyList("")}}));
    // A failed installation is reported in the reply itself: status turns to ERROR and output
    // carries the result's message.
    reply = helper->updateQueue()->syncResult([&] { return helper->handleInstallHelperTools((root / "none").string()); });
    EXPECT_EQ(reply, (corvantis::IPCDictionary{{"status", PropertyList("ERROR")},
                                               {"output", PropertyList("Invalid update bundle path")}}));
}

TEST_F(ToolsInstallation, EachRefusalHasItsTextAndInstallsNothing)
{
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& app)> change;  // returns the path to install
        std::string text;
        // Left empty when the message must equal text in full. Otherwise text is just the
        // beginning, and the tool's location follows it.
        std::string toolPath;  // bundle-relative path the text names, if any
    };
    const std::vector<Case> cases{
        {"tool changed after signing",
         [](const fs::path& app) {
             // Appending leaves a small regular file, so type and size still pass and the
             // signature is what fails.
             std::ofstream(app / "Contents/MacOS/tamberlyn_openvpn", std::ios::app) << "# more\n";
             return app;
         },
         "Invalid signature on tool: ", "Contents/MacOS/tamberlyn_openvpn"},
        {"tool is a folder",
         [](const fs::path& app) {
             fs::remove(app / "Contents/MacOS/tamberlyn_openvpn_aws");
             fs::create_directory(app / "Contents/MacOS/tamberlyn_openvpn_aws");
             return app;
         },
         "Tool missing, invalid type, or wrong size: ", "Contents/MacOS/tamberlyn_openvpn_aws"},
        {"tool is a link",
         [](const fs::path& app) {
             fs::remove(app / "Contents/MacOS/tamberlyn_openvpn_aws");
             // The link leads to a real tool beside it and stays inside the bundle. Its refusal as
             // an invalid type shows that the link itself is examined, not its target.
             fs::create_symlink("tamberlyn_openvpn", app / "Contents/MacOS/tamberlyn_openvpn_aws");
             return app;
         },
         "Tool missing, invalid type, or wrong size: ", "Contents/MacOS/tamberlyn_openvpn_aws"},
        {"tool missing",
         [](const fs::path& app) {
             fs::remove(app / "Contents/MacOS/tamberlyn_openvpn_aws");
             return app;
         },
         "Tool missing, invalid type, or wrong size: ", "Contents/MacOS/tamberlyn_openvpn_aws"},
        {"tool one byte over the limit",
         [this](const fs::path& app) {
             // 26214399 + 1 = 26214400 bytes, signed again at that size so that the size is the
             // reason for refusal and not the signature.
             resizeAndSign(app / "Contents/MacOS/tamberlyn_openvpn", limit + 1);
             return app;
         },
         "Tool missing, invalid type, or wrong size: ", "Contents/MacOS/tamberlyn_openvpn"},
        {"list without its signature",
         [](const fs::path& app) {
             fs::remove(app / "Contents/Resources/TamberlynTools.plist.sig");
             return app;
         },
         "Could not get detached signature file for tool: ", "Contents/Resources/TamberlynTools.plist"},
        {"list signature of other content",
         [](const fs::path& app) {
             // The signature file stays where it is, so it is found but belongs to the former
             // content. This separates the case from the one before, where the file is gone.
             writeText(app / "Contents/Resources/TamberlynTools.plist", "<plist/>");
             return app;
         },
         "Invalid signature on tool: ", "Contents/Resources/TamberlynTools.plist"},
        {"bundle version 1743",
         [this](const fs::path& app) {
             sign(app / "Contents/MacOS/Tamberlyn", "com.tamberlynvpn.Tamberlyn", "1743");
             return app;
         },
         "Code signature on update bundle is invalid", ""},
        {"bundle of another team",
         [this](const fs::path& app) {
             // Uses 1744 and not the 1743 refused above, so the refusal comes from the team and
             // not from that version.
             sign(app / "Contents/MacOS/Tamberlyn", "com.tamberlynvpn.Tamberlyn", "1744", "OTHERTEAM1");
             return app;
         },
         "Code signature on update bundle is invalid", ""},
        {"no CFBundleName",
         [](const fs::path& app) {
             writeText(app / "Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>");
             return app;
         },
         "Invalid update bundle path", ""},
        {"absolute link",
         [](const fs::path& app) {
             fs::create_symlink("/etc", app / "Contents/Resources/etc");
             return app;
         },
         "The bundle is not secure", ""},
        {"home link",
         [](const fs::path& app) {
             // To the file system this is a relative link to an entry called "~", which would stay
             // in Resources. It is refused all the same, as programs that expand a tilde would
             // read it as the home folder.
             fs::create_symlink("~/x", app / "Contents/Resources/home");
             return app;
         },
         "The bundle is not secure", ""},
        {"link climbing out",
         [](const fs::path& app) {
             // From Contents/Resources the three steps up lead to Contents, to the bundle and then
             // to the folder around it, so x would lie beside the bundle.
             fs::create_symlink("../../../x", app / "Contents/Resources/up");
             return app;
         },
         "The bundle is not secure", ""},
        {"link that climbs out through another link",
         [](const fs::path& app) {
             // Read as plain text, b/../.. from Contents/MacOS ends at Contents, still inside. But
             // b is itself a link to Contents, so the two further steps lead to the bundle and
             // then out of it. Only resolving links one by one reveals this.
             fs::create_symlink("..", app / "Contents/MacOS/b");
             fs::create_symlink("b/../..", app / "Contents/MacOS/c");
             return app;
         },
         "The bundle is not secure", ""},
        {"named pipe",
         [](const fs::path& app) {
             ::mkfifo((app / "Contents/Resources/pipe").c_str(), 0600);
             return app;
         },
         "The bundle is not secure", ""},
        {"nothing at the path", [](const fs::path& app) { return app.parent_path() / "none.app"; },
         "Invalid update bundle path", ""},
    };
    int index = 0;
    for (const auto& c : cases) {
        const auto before = snapshot();
        // The counter gives each case a bundle of its own, so changes made for one case cannot
        // leak into the next.
        auto path = c.change(makeBundle("case" + std::to_string(index++)));
        auto result = install(path);
        EXPECT_FALSE(result.success) << c.name;
        const std::string message = result.message.value_or("");
        if (c.toolPath.empty()) {
            EXPECT_EQ(message, c.text) << c.name;
        } else {
            // The text names the tool as a file URL inside the temporary copy, not in the bundle
            // that was passed in. The part after "tools." varies, so only the beginning and the
            // end are compared.
            const std::string prefix = c.text + "file://" + (root / "tmp").string() + "/tools.";
            const std::string suffix = "/Tamberlyn.app/" + c.toolPath;
            EXPECT_TRUE(message.starts_with(prefix) && message.ends_with(suffix)) << c.name << ": " << message;
        }
        EXPECT_EQ(snapshot(), before) << c.name;
        EXPECT_TRUE(temporaryItems().empty()) << c.name;
    }
    // Works on a copy of helperInfo. The bundle is left unaltered here, so the missing entry on
    // the helper's side is enough to refuse it.
    auto withoutEntries = helperInfo;
    withoutEntries.erase("KRAllowedUpgrade");
    EXPECT_EQ(TamberlynHelperTools::installTools(makeBundle("entries"), withoutEntries).message,
              "Code signature on update bundle is invalid");
}

// Counterparts to the refusals: forms that come close to a refused one but must still install.
TEST_F(ToolsInstallation, AcceptedForms)
{
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& app)> change;
    };
    const std::vector<Case> cases{
        {"bundle folder named otherwise", [](const fs::path& app) {
             fs::rename(app, app.parent_path() / "Other.app");
             return app.parent_path() / "Other.app";
         }},
        {"path through a link", [](const fs::path& app) {
             // The link lies outside the bundle, on the way to it. Only links within the bundle
             // count against it.
             fs::create_directory_symlink(app.parent_path(), app.parent_path().parent_path() / "linked");
             return app.parent_path().parent_path() / "linked" / app.filename();
         }},
        {"link that stays inside", [](const fs::path& app) {
             // From Contents/Resources this resolves to Contents/MacOS/tamberlyn_openvpn, which
             // does not leave the bundle.
             fs::create_symlink("../MacOS/tamberlyn_openvpn", app / "Contents/Resources/program");
             return app;
         }},
        {"tool of exactly the limit", [this](const fs::path& app) {
             resizeAndSign(app / "Contents/MacOS/tamberlyn_openvpn", limit);
             return app;
         }},
    };
    int index = 0;
    for (const auto& c : cases) {
        const fs::path app = makeBundle("accepted" + std::to_string(index++));
        auto result = install(c.change(app));
        EXPECT_TRUE(result.success) << c.name << ": " << result.message.value_or("");
        EXPECT_TRUE(TamberlynHelperTools::installedToolsValid()) << c.name;
    }
    // Relies on the size case being the last in the table, since each installation replaces the
    // program of the one before.
    EXPECT_EQ(fs::file_size(tools() / "tamberlyn_openvpn"), limit) << "the last case's program";
}

TEST_F(ToolsInstallation, AnInvalidToolsFolderIsReplacedEvenWhenTheInstallationFails)
{
    struct Case {
        const char* name;
        // Returns void because a failing ASSERT_ macro returns from the function it stands in.
        // Inside a lambda it ends that lambda and not the test.
        std::function<void()> spoil;
    };
    const std::vector<Case> cases{
        {"mode 0775", [this] { fs::permissions(tools(), fs::perms(0775)); }},
        {"another owner", [this] { ASSERT_EQ(::chown(tools().c_str(), 65534, 0), 0); }},
        {"a plain file", [this] {
             fs::remove_all(tools());
             writeText(tools(), "file");
         }},
    };
    for (const auto& c : cases) {
        // Planted before the folder is spoiled. Its absence afterwards shows that the folder was
        // made anew and not merely given the right mode or owner.
        writeText(tools() / "planted", "x");
        c.spoil();
        // Nothing exists at this path, so the installation is bound to fail; the folder must have
        // been put right regardless.
        auto result = install(root / "source/none.app");
        EXPECT_EQ(result.message, "Invalid update bundle path") << c.name;
        EXPECT_TRUE(TamberlynHelperTools::attributesMatch(tools(), 0, 0, 0755, fs::file_type::directory)) << c.name;
        EXPECT_FALSE(fs::exists(tools() / "planted")) << c.name;
    }
}

TEST_F(ToolsInstallation, InstalledToolsCheckReadsAttributesOnly)
{
    ASSERT_TRUE(install(makeBundle("valid")).success);
    struct Case {
        const char* name;
        std::function<void()> change;
        bool valid;
    };
    // The changed content still counts as valid: the check looks at type, owner, group and mode
    // and does not verify signatures again.
    const std::vector<Case> cases{
        {"content changed", [this] { std::ofstream(tools() / "tamberlyn_openvpn", std::ios::app) << "x"; }, true},
        {"tool with mode 0775", [this] { fs::permissions(tools() / "tamberlyn_openvpn_aws", fs::perms(0775)); }, false},
        {"tool of another group", [this] { ASSERT_EQ(::chown((tools() / "tamberlyn_openvpn").c_str(), 0, 65534), 0); },
         false},
        {"tool missing", [this] { fs::remove(tools() / "TamberlynTools.plist"); }, false},
        {"folder with mode 0775", [this] { fs::permissions(tools(), fs::perms(0775)); }, false},
    };
    for (const auto& c : cases) {
        // Installing again before each case repairs what the previous one broke, so a result
        // depends on its own change alone.
        ASSERT_TRUE(install(makeBundle(std::string("again-") + c.name)).success) << c.name;
        c.change();
        EXPECT_EQ(TamberlynHelperTools::installedToolsValid(), c.valid) << c.name;
        fs::permissions(tools(), fs::perms(0755));
    }
}

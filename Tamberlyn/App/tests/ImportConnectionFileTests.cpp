// Connection files opened with the application: plain configurations, bundle folders, tar and
// zip archives made at test time with the real tools, their alerts on the headless host, the
// unpacking folder gone on every path, and the file kept until the launch has finished.
#include "Tamberlyn/App/LaunchParts.hpp"
#include "tests/support/app/connections/ManagerTestFixture.hpp"
#include "Tamberlyn/Shell/ConnectionFileArchives.hpp"
#include "Tamberlyn/Windows/ConnectionPromptWindows.hpp"
#include "CorvantisCore/Core/Platform.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>

namespace {

using namespace connectiontest;
using namespace tamberlyn;

const std::string notValid = "The Connection Could Not Be Imported";
const std::string imported = "Connection Imported";

// Reads bytes unchanged. A file that cannot be opened gives an empty string, so a comparison with
// expected content fails instead of throwing.
std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs imports through the real delegate, manager and prompt windows, with the headless host
// recording the alerts. Tests then check three things: the alert, the files in the library and
// what is left in the temporary folder.
class ImportFileTest : public ManagerTest {
protected:
    ImportFileTest()
    {
        // Unpacking folders are made under TMPDIR, so giving the test its own one lets leftInTmp()
        // see a folder that was not removed.
        root.setEnvironment("TMPDIR", (root.path() / "tmp").string());
        root.setEnvironment("TAMBERLYN_RUN_DIR", (root.path() / "run").string());
        fs::create_directories(root.path() / "tmp");
        fs::create_directories(work);
        platform::Application::shared().setHost(host);
        // Keeps the base fixture's makers except for the prompts. With ConnectionPromptWindows in
        // their place, import alerts go to the headless host, where the tests count and read them.
        auto withPrompts = makers();
        withPrompts.prompts = std::make_shared<ConnectionPromptWindows>();
        manager = VPNConnectionManager::create(withPrompts);
        buildTree();
        delegate = std::make_shared<TamberlynAppDelegate>(Services::standard());
        installed = std::make_unique<ScopedAppDelegate>(delegate);
        delegate->vpnConnectionManager = manager;
        // While this is false, importConnectionFile stores the path instead of importing it. The
        // launch test switches it back for that reason.
        delegate->appHasLaunched = true;
    }
    ~ImportFileTest() override
    {
        // Work still queued on the main loop runs while the delegate and the host are in place;
        // taking them away first would let it run without them.
        while (platform::RunLoop::main().runOnce()) {}
        installed.reset();
        platform::Application::shared().setHost(nullptr);
    }
    // Paths are relative to the work folder, missing parent folders are made, and an existing file
    // is overwritten. The full path is returned.
    fs::path write(const fs::path& relative, const std::string& text) const
    {
        const fs::path path = work / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Runs a tool in the work folder; its exit status.
    int run(const std::string& program, const std::vector<std::string>& arguments) const
    {
        auto result = corvantis::Platform::runProcess(program, arguments, work);
        return result.status;
    }
    std::vector<std::string> alertTitles() const
    {
        std::vector<std::string> titles;
        for (const auto& request : host->modalRequests()) titles.push_back(request.title);
        return titles;
    }
    // Names of what remains in the test's temporary folder. An empty set after an import means the
    // unpacking folder was removed.
    std::set<std::string> leftInTmp() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(root.path() / "tmp")) names.insert(entry.path().filename().string());
        return names;
    }
    // Lists the library folder of one connection, named by its uid. A folder that does not exist
    // gives an empty set, because errors go to ec and end the loop instead of throwing.
    std::set<std::string> libraryEntries(const std::string& uid) const
    {
        std::set<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(library() / uid, ec), end; !ec && it != end; it.increment(ec))
            names.insert(it->path().filename().string());
        return names;
    }

    // Can be initialised from root because root belongs to the base fixture, which is constructed
    // before this class's members.
    const fs::path work = root.path() / "work";
    std::shared_ptr<platform::HeadlessWindowHost> host = std::make_shared<platform::HeadlessWindowHost>();
    std::shared_ptr<TamberlynAppDelegate> delegate;
    std::unique_ptr<ScopedAppDelegate> installed;
};

// Just the first line counts, and it must start with "x ". Leading slashes are skipped, so "x
// //Lead/b" gives "Lead", while an empty first name gives nothing even when a good line follows. A
// flat archive yields the file's own name, "config.conf", so callers cannot take the result for an
// existing folder.
TEST(ConnectionFileArchives, TarListingGivesTheFirstMembersFolder)
{
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"x Office/\nx Office/config.conf\n", "Office"},
        {"x Office/config.conf", "Office"},
        {"x config.conf\nx ca.crt", "config.conf"},
        {"x //Lead/b", "Lead"},
        {"x \nx Office/config.conf", std::nullopt},
        {"x /", std::nullopt},
        {"Office/config.conf\n", std::nullopt},
        {"tar: Error opening archive: Unrecognized archive format", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [listing, folder] : cases) EXPECT_EQ(ConnectionFileArchives::tarBundleFolder(listing), folder) << listing;
}

// Lines for "inflating:" and "extracting:" both count, "creating:" does not. The extension must be
// lower case, trailing spaces and carriage returns are dropped, and a path such as
// folder/deep.ovpn is kept whole.
TEST(ConnectionFileArchives, UnzipListingGivesTheWrittenOvpnFilesInOrder)
{
    const std::string listing = "Archive:  /tmp/a.cxvpn\n  inflating: big.ovpn  \n extracting: stored.ovpn\r\n"
                                "  inflating: UPPER.OVPN\n  inflating: notes.txt\n   creating: folder/\n"
                                "  inflating: folder/deep.ovpn\n";
    EXPECT_EQ(ConnectionFileArchives::unzipConfigurationFiles(listing),
              (std::vector<std::string>{"big.ovpn", "stored.ovpn", "folder/deep.ovpn"}));
    // Names are the tool's bytes, whatever their encoding; white space of any kind is trimmed.
    EXPECT_EQ(ConnectionFileArchives::unzipConfigurationFiles("Archive: x\n\xe3\x80\x80inflating: caf\xe9.ovpn\xe3\x80\x80\n"),
              std::vector<std::string>{"caf\xe9.ovpn"});
    EXPECT_TRUE(ConnectionFileArchives::unzipConfigurationFiles("  inflating: a.ovpn\n").empty())
        << "no \"Archive: \" first";
    EXPECT_TRUE(ConnectionFileArchives::unzipConfigurationFiles("").empty());
}

// Imports one file of each kind in turn. The same configuration is used throughout, while each
// ca.crt has its own text, so a mix-up between imports would show in the library.
TEST_F(ImportFileTest, EveryKindImportsItsConfigurationWithItsFilesAndLeavesNoUnpackingFolder)
{
    if (!fs::exists(ConnectionFileArchives::tarTool) || !fs::exists(ConnectionFileArchives::unzipTool) ||
        !fs::exists("/usr/bin/zip"))
        GTEST_SKIP() << "bsdtar, unzip or zip is not installed";
    // The relative "ca ca.crt" makes the certificate part of the import: it must be found beside
    // the configuration and copied with it.
    const std::string configuration = "client\nremote vpn.example.com 1194\nca ca.crt\n";
    write("plain/office.ovpn", configuration);
    write("plain/ca.crt", "CA plain\n");
    write("Bundle.tmbc/config.conf", configuration);
    write("Bundle.tmbc/ca.crt", "CA tmbc\n");
    write("pack/Lab/config.conf", configuration);
    write("pack/Lab/ca.crt", "CA tmbz\n");
    // -C makes the member names start at "Lab/", the single leading folder that tarBundleFolder
    // looks for.
    ASSERT_EQ(run("/usr/bin/tar", {"-zcvf", "lab.tmbz", "-C", (work / "pack").string(), "Lab"}), 0);
    write("z/stored.ovpn", configuration);
    write("z/ca.crt", "CA stored\n");
    // -j drops the folders from the names and -0 stores without compression. unzip reports stored
    // files as "extracting" and compressed ones as "inflating", so this archive and the next cover
    // both words.
    ASSERT_EQ(run("/usr/bin/zip", {"-j", "-0", "stored.cxvpn", (work / "z/stored.ovpn").string(),
                                   (work / "z/ca.crt").string()}),
              0);
    // The run of 400 "#" makes the file compressible, so that zip deflates it; a tiny file might
    // be stored even with -9, and the case would repeat the one before.
    write("d/deflated.ovpn", configuration + std::string(400, '#') + "\n");
    write("d/ca.crt", "CA deflated\n");
    ASSERT_EQ(run("/usr/bin/zip", {"-j", "-9", "deflated.cxvpn", (work / "d/deflated.ovpn").string(),
                                   (work / "d/ca.crt").string()}),
              0);

    struct Case {
        const char* name;
        fs::path file;
        const char* connectionName;
        const char* ca;
    };
    // Order matters: the nth row becomes library folder n. The two bundles have no ca here because
    // their certificates are compared after the loop, in folders 2 and 3.
    const Case cases[] = {
        {"plain .ovpn", work / "plain/office.ovpn", "office", "CA plain\n"},
        {"tmbc bundle", work / "Bundle.tmbc", "config", nullptr},
        {"tmbz archive", work / "lab.tmbz", "config", nullptr},
        {"cxvpn, stored", work / "stored.cxvpn", "stored", "CA stored\n"},
        {"cxvpn, deflated", work / "deflated.cxvpn", "deflated", "CA deflated\n"},
    };
    int uid = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t alertsBefore = host->modalRequests().size();
        EXPECT_TRUE(delegate->importConnectionFile(c.file.string(), true));
        ASSERT_EQ(host->modalRequests().size(), alertsBefore + 1);
        EXPECT_EQ(host->modalRequests().back().title, imported);
        // Library folders are numbered from 1 in order of import, so the counter must advance once
        // per case.
        const std::string id = std::to_string(++uid);
        EXPECT_EQ(libraryEntries(id), (std::set<std::string>{"config.conf", "ca.crt"}));
        struct stat st {};
        ASSERT_EQ(::stat((library() / id / "ca.crt").c_str(), &st), 0);
        // The copy in the library must have mode 0700, whatever mode the source file had.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        if (c.ca) EXPECT_EQ(readAll(library() / id / "ca.crt"), c.ca);
        EXPECT_TRUE(leftInTmp().empty()) << "the unpacking folder is gone";
    }
    EXPECT_EQ(readAll(library() / "2/ca.crt"), "CA tmbc\n");
    EXPECT_EQ(readAll(library() / "3/ca.crt"), "CA tmbz\n");
    EXPECT_EQ(manager->snapshot().size(), 5u);
    // "config" is a derived name only when no connection name comes first.
    EXPECT_EQ(manager->snapshot()[1]->name(), "Imported Connection");
    // The second bundle without a name of its own finds "Imported Connection" taken and gets the
    // suffix 1.
    EXPECT_EQ(manager->snapshot()[2]->name(), "Imported Connection 1");
}

// Each file fails for a different reason, yet all must end in one alert with the same text, leave
// the temporary folder empty and add no connection.
TEST_F(ImportFileTest, FilesThatAreNotBundlesEndInTheAlertAndLeaveNoUnpackingFolder)
{
    if (!fs::exists(ConnectionFileArchives::tarTool) || !fs::exists("/usr/bin/zip"))
        GTEST_SKIP() << "bsdtar or zip is not installed";
    // The first member is config.conf itself, so the name taken from the listing is that of a file
    // and not of a folder holding a configuration.
    write("flat/config.conf", "client\n");
    ASSERT_EQ(run("/usr/bin/tar", {"-zcvf", "flat.tmbz", "-C", (work / "flat").string(), "config.conf"}), 0);
    // Here the folder is right but config.conf is missing from it.
    write("noconf/Lab/ca.crt", "CA\n");
    ASSERT_EQ(run("/usr/bin/tar", {"-zcvf", "noconf.tmbz", "-C", (work / "noconf").string(), "Lab"}), 0);
    write("broken.tmbz", "not gzip at all\n");
    // The archive itself is valid. Its one file is passed over because the capital extension does
    // not match, which leaves no configuration to import.
    write("upper/CLIENT.OVPN", "client\n");
    ASSERT_EQ(run("/usr/bin/zip", {"-j", "upper.cxvpn", (work / "upper/CLIENT.OVPN").string()}), 0);
    write("broken.cxvpn", "not a zip\n");
    // A link in the archive that leads out of the unpacking folder.
    write("outside.ovpn", "client\nremote outside.example\n");
    fs::create_directories(work / "linked");
    fs::create_symlink(work / "outside.ovpn", work / "linked/escape.ovpn");
    // -y stores the link itself. Without it zip would pack the content of outside.ovpn, and the
    // archive would be an ordinary, importable one.
    ASSERT_EQ(run("/usr/bin/zip", {"-j", "-y", "linked.cxvpn", (work / "linked/escape.ovpn").string()}), 0);
    fs::create_directories(work / "lpack/Lab");
    // tar keeps links by default, so the unpacked config.conf leads to a readable configuration
    // outside the folder, and the import must still refuse it.
    fs::create_symlink(work / "outside.ovpn", work / "lpack/Lab/config.conf");
    ASSERT_EQ(run("/usr/bin/tar", {"-zcvf", "linked.tmbz", "-C", (work / "lpack").string(), "Lab"}), 0);

    for (const char* file : {"missing.ovpn", "flat.tmbz", "noconf.tmbz", "broken.tmbz", "upper.cxvpn", "broken.cxvpn",
                             "linked.cxvpn", "linked.tmbz"}) {
        SCOPED_TRACE(file);
        const std::size_t alertsBefore = host->modalRequests().size();
        EXPECT_FALSE(delegate->importConnectionFile((work / file).string(), true));
        // Checked before back() is read, since back() on an empty list is undefined. It also
        // proves that the alert comes from this file and not from the previous one.
        ASSERT_EQ(host->modalRequests().size(), alertsBefore + 1);
        EXPECT_EQ(host->modalRequests().back().title, notValid);
        EXPECT_EQ(host->modalRequests().back().message, "The file opened is not a valid Tamberlyn connection bundle.");
        EXPECT_TRUE(leftInTmp().empty());
    }
    EXPECT_TRUE(manager->snapshot().empty());

    // Alerts off: only the answer tells.
    const std::size_t alertsBefore = host->modalRequests().size();
    EXPECT_FALSE(delegate->importConnectionFile((work / "broken.tmbz").string(), false));
    write("Empty.tmbc/readme", "x");
    EXPECT_FALSE(delegate->importConnectionFile((work / "Empty.tmbc").string(), false));
    write("plain.ovpn", "client\n");
    EXPECT_TRUE(delegate->importConnectionFile((work / "plain.ovpn").string(), false));
    // Neither the two failures nor the success above may have added an alert.
    EXPECT_EQ(host->modalRequests().size(), alertsBefore);

    // A bundle folder without config.conf fails in the configuration import, which says so.
    EXPECT_FALSE(delegate->importConnectionFile((work / "Empty.tmbc").string(), true));
    // The folder passes as a bundle by its extension, so the error comes from reading the
    // configuration and has its own message instead of the general one about invalid bundles.
    EXPECT_EQ(host->modalRequests().back().message, "Tamberlyn was unable to read the configuration file.");
    // Other extensions, and the known ones in capitals, are configuration files.
    write("Office.TMBC", "client\n");
    write("office.zip", "client\n");
    // Both are plain text files. Treated as a bundle folder or an archive they would fail, so
    // success shows that they were read as configurations.
    EXPECT_TRUE(delegate->importConnectionFile((work / "Office.TMBC").string(), false));
    EXPECT_TRUE(delegate->importConnectionFile((work / "office.zip").string(), false));
}

// There is room for one waiting path. Opening during the launch answers true because the file was
// accepted, before anything has been read or checked.
TEST_F(ImportFileTest, AFileOpenedDuringTheLaunchIsImportedOnceAtItsEnd)
{
    delegate->appHasLaunched = false;
    write("first.ovpn", "client\n");
    write("second.ovpn", "client\n");
    EXPECT_TRUE(delegate->openFile((work / "first.ovpn").string()));
    EXPECT_TRUE(delegate->importConnectionFile((work / "second.ovpn").string(), true));
    EXPECT_EQ(delegate->importOnLaunch, std::optional<std::string>((work / "second.ovpn").string()))
        << "the later one replaces the earlier";
    EXPECT_TRUE(manager->snapshot().empty());
    EXPECT_TRUE(host->modalRequests().empty());

    // The launch's last step, as the standard parts take it.
    auto parts = LaunchParts::standard();
    // Must be set before the import below; otherwise the path would be stored again instead of
    // imported.
    delegate->appHasLaunched = true;
    ASSERT_TRUE(parts.importConnectionFile);
    // Takes the path and clears the slot in one step, so the same file cannot be imported a second
    // time.
    auto path = std::exchange(delegate->importOnLaunch, std::nullopt);
    ASSERT_TRUE(path);
    EXPECT_TRUE(parts.importConnectionFile(*path));
    ASSERT_EQ(manager->snapshot().size(), 1u);
    // The first file was replaced while waiting and is not imported at all, so the single
    // connection bears the second file's name.
    EXPECT_EQ(manager->snapshot()[0]->name(), "second");
    EXPECT_EQ(alertTitles(), std::vector<std::string>{imported});
    // After the launch, opening answers with the import's result.
    EXPECT_FALSE(delegate->openFile((work / "missing.ovpn").string()));
}

} // namespace

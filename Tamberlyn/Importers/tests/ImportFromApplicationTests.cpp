// The import of Tunnelblick's connections with a fake helper: finding and naming files, the
// questions and the count alerts, the helper's copy of the shared folder, and where it stops.
#include "Tamberlyn/Importers/ImportFromApplication.hpp"

#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/Importers/tests/ImporterTestSupport.hpp"
#include "platform/security/Authorization.hpp"
#include "tests/support/InlineBlockForms.hpp"

#include <algorithm>

namespace importertest {
namespace {

using tamberlyn::ImportFromApplication;
using tamberlyn::VPNConnectionManager;
using tamberlyn::testing::FakeHelper;
using Configuration = ImportFromApplication::Configuration;

// Grants every right without asking anybody.
class GrantingAuthority : public platform::AuthorizationAuthority {
public:
    // Ignoring the arguments keeps the outcome independent of the user who runs the tests.
    bool checkAuthorization(const platform::AuthorizationSubject&, const std::string&, bool) override { return true; }
};

// Runs the Tunnelblick import on folders below the test's root, with a fake helper and an
// authorization server that grants what it is asked. A test writes configurations into the user
// and shared folders, scripts the helper's reply where one is needed and calls run(). It then
// looks at the alerts, the names in the library and the commands the helper received. Reply and
// copy must be ready before run(), because the fake answers without copying files.
class TunnelblickTest : public ImporterTest {
protected:
    // The members are initialized before this body, so the helper already exists when the context
    // receives it. The authority is set before the server starts, so the server does not run
    // without it.
    TunnelblickTest()
    {
        platform::setAuthorizationAuthority(std::make_shared<GrantingAuthority>());
        authorizations = platform::AuthorizationServer::start();
        app.context()->tamberlynIPC = helper;
    }
    // One test stops and resets the server itself, hence the check. The authority is shared by the
    // process and is cleared so that later tests do not inherit it.
    ~TunnelblickTest() override
    {
        if (authorizations) authorizations->stop();
        platform::setAuthorizationAuthority(nullptr);
    }
    fs::path userFolder() const { return root.path() / "home" / "Tunnelblick" / "Configurations"; }
    fs::path sharedFolder() const { return root.path() / "system" / "Tunnelblick" / "Shared"; }
    // The helper's answer: a copy of its own, made here, as the real one makes it.
    fs::path helperCopy(const std::map<std::string, std::string>& files)
    {
        // Writes the files first and then scripts a reply that names their folder. The import
        // deletes the copy, so a test that runs the import again has to call this again.
        const fs::path copy = root.path() / "tmp" / "0D5C1A9E-COPY";
        for (const auto& [name, text] : files) write(copy / name, text);
        helper->answer("readTunnelblickConnections",
                       FakeHelper::reply({{"status", platform::PropertyList("OK")},
                                          {"directory", platform::PropertyList(copy.string())}}));
        return copy;
    }
    // The argument false asks and imports, true would only count. The result is the number of
    // configurations found, even when fewer are imported.
    std::int64_t run() { return ImportFromApplication::importTunnelblickConnections(false, manager.get()); }

    std::shared_ptr<FakeHelper> helper = FakeHelper::make();
    std::shared_ptr<platform::AuthorizationServer> authorizations;
    // Without makers the manager creates no connection objects, so the tests judge an import by
    // the library's names.
    std::shared_ptr<VPNConnectionManager> manager = VPNConnectionManager::create(VPNConnectionManager::Makers{});
};

TEST_F(TunnelblickTest, ConfigurationsAreFoundAndNamedInTheOtherClientsLayout)
{
    // The bundle's name wins over the file's for a file exactly three steps below it: this one is
    // "Home", not "Home Office".
    write(userFolder() / "Home.tblk" / "Contents" / "Resources" / "Home Office.ovpn", configuration());
    write(userFolder() / "Home.tblk" / "Contents" / "Resources" / "ca.crt", "CA\n");
    write(userFolder() / "Office.conf", configuration());
    write(userFolder() / "config.OVPN", configuration());
    write(userFolder() / "notes.txt", configuration());
    // The folders between may have other names; the depth alone decides, so this is "Lab".
    write(userFolder() / "Lab.tblk" / "Other" / "Inner" / "lab.conf", configuration());
    // Four steps below its bundle, so the file keeps its own name, "deep".
    write(userFolder() / "Deep" / "Deeper.tblk" / "A" / "B" / "C" / "deep.ovpn", configuration());
    // A folder with a configuration's extension must not be taken for a file.
    fs::create_directories(userFolder() / "Folder.ovpn");
    // The target is itself a valid configuration, so its absence from the result is due to the
    // links.
    write(root.path() / "outside" / "linked.ovpn", configuration());
    fs::create_symlink(root.path() / "outside" / "linked.ovpn", userFolder() / "linked.ovpn");
    fs::create_directory_symlink(root.path() / "outside", userFolder() / "Outside");

    // The missing second folder adds nothing and does not end the search.
    auto found = ImportFromApplication::findConfigurations({userFolder(), root.path() / "missing"});
    std::vector<std::string> names;
    for (const auto& configuration : found) names.push_back(configuration.name);
    // A directory is read in no fixed order. Capitals sort first, which puts "deep" last.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Home", "Lab", "Office", "deep"}))
        << "a bundle names only a file three folders down; no link is followed";
    const auto home = std::find_if(found.begin(), found.end(), [](const auto& c) { return c.name == "Home"; });
    ASSERT_NE(home, found.end());
    EXPECT_EQ(home->url, userFolder() / "Home.tblk" / "Contents" / "Resources" / "Home Office.ovpn");

    // The folders' order is kept.
    write(sharedFolder() / "Shared.ovpn", configuration());
    found = ImportFromApplication::findConfigurations({sharedFolder(), userFolder()});
    // The shared folder is listed first and holds one file, so the front element is certain.
    EXPECT_EQ(found.front(), (Configuration{"Shared", sharedFolder() / "Shared.ovpn"}));
}

TEST_F(TunnelblickTest, CountingAsksNothingAndNothingFoundSaysSo)
{
    EXPECT_EQ(ImportFromApplication::importTunnelblickConnections(true), 0);
    EXPECT_TRUE(fake.alerts.empty()) << "the welcome window's count shows nothing";
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(alertTitles(), std::vector<std::string>{"No Tunnelblick connections found"});
    EXPECT_TRUE(fake.alerts[0].buttons.empty());

    write(userFolder() / "Office.conf", configuration());
    write(sharedFolder() / "Lab.ovpn", configuration());
    fake.alerts.clear();
    // One file in each folder makes 2; counting looks into the shared folder itself and leaves the
    // helper alone.
    EXPECT_EQ(ImportFromApplication::importTunnelblickConnections(true), 2);
    EXPECT_TRUE(fake.alerts.empty());
    EXPECT_TRUE(helper->sent().empty());

    // "No": the number found, nothing imported, nobody asked for a copy.
    fake.alertAnswer = 1;
    EXPECT_EQ(run(), 2);
    EXPECT_EQ(alertTitles(), std::vector<std::string>{"Import Connections From Tunnelblick?"});
    EXPECT_EQ(fake.alerts[0].buttons, (std::vector<std::string>{"Yes", "No"}));
    EXPECT_TRUE(libraryNames().empty());
    EXPECT_TRUE(helper->sent().empty());
}

TEST_F(TunnelblickTest, AnEmptySharedFolderNeverContactsTheHelper)
{
    write(userFolder() / "One.ovpn", configuration());
    write(userFolder() / "Two.ovpn", configuration());
    write(userFolder() / "Three.ovpn", configuration());
    // Present but empty: without a configuration in it there is nothing to ask the helper for.
    fs::create_directories(sharedFolder());
    EXPECT_EQ(run(), 3);
    EXPECT_TRUE(helper->sent().empty());
    std::vector<std::string> names;
    for (const auto& [uid, name] : libraryNames()) names.push_back(name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"One", "Three", "Two"}));
    EXPECT_EQ(alertTitles(), (std::vector<std::string>{"Import Connections From Tunnelblick?", "3 Tunnelblick Connections Imported"}));
    EXPECT_EQ(fake.alerts[1].message.rfind("3 connections were successfully imported from Tunnelblick.", 0), 0u);
    EXPECT_EQ(manager->snapshot().size(), 0u) << "this manager makes no connection objects";
}

TEST_F(TunnelblickTest, TheHelpersCopyIsUsedAndThenGone)
{
    write(userFolder() / "Office.conf", configuration());
    // The folder and the copy hold different names, so "Lab" without "Unreadable" in the library
    // proves that the copy was read in place of the folder.
    write(sharedFolder() / "Unreadable.ovpn", configuration());
    const fs::path copy = helperCopy({{"Lab.tblk/Contents/Resources/config.ovpn", configuration()}});

    EXPECT_EQ(run(), 2);
    // Kept in a variable of its own because the reference below points into it.
    const auto sentAll = helper->sent();
    ASSERT_EQ(sentAll.size(), 1u);
    const auto& sent = sentAll[0];
    EXPECT_EQ(sent.command, "readTunnelblickConnections");
    EXPECT_TRUE(sent.wait);
    EXPECT_EQ(sent.timeout, 60) << "a limit on the wait";
    ASSERT_TRUE(sent.content.at("authorization").asString());
    EXPECT_EQ(sent.content.at("authorization").asString()->size(), 44u);
    std::vector<std::string> names;
    for (const auto& [uid, name] : libraryNames()) names.push_back(name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Lab", "Office"}));
    EXPECT_FALSE(fs::exists(copy));
}

TEST_F(TunnelblickTest, WithoutAUsableReplyTheSharedFolderItselfIsRead)
{
    struct Case {
        const char* what;
        std::optional<FakeHelper::Answer> answer;
    };
    // The last case has no ready answer because its reply names a link that the loop has to create
    // first.
    const std::vector<Case> cases{
        {"no reply", FakeHelper::noReply()},
        {"AUTHFAIL", FakeHelper::reply({{"status", platform::PropertyList("AUTHFAIL")}})},
        {"OK without a directory", FakeHelper::reply(FakeHelper::ok())},
        {"a directory that is a link", std::nullopt},
    };
    write(sharedFolder() / "Lab.ovpn", configuration());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        // The previous case left "Lab" in the library, which would spoil the count for this one.
        fs::remove_all(library(), ignored);
        fs::create_directories(library());
        fake.alerts.clear();
        if (c.answer) {
            helper->answer("readTunnelblickConnections", *c.answer);
        } else {
            // The folder behind the link holds no configuration, so reading it would import
            // nothing, and deleting through the link would take this file.
            write(root.path() / "victim" / "kept", "x");
            fs::create_directories(root.path() / "tmp");
            fs::create_directory_symlink(root.path() / "victim", root.path() / "tmp" / "link");
            helper->answer("readTunnelblickConnections",
                           FakeHelper::reply({{"status", platform::PropertyList("OK")},
                                              {"directory", platform::PropertyList((root.path() / "tmp" / "link").string())}}));
        }
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(libraryNames().size(), 1u);
        EXPECT_EQ(alertTitles().back(), "Tunnelblick Connection Imported");
    }
    EXPECT_TRUE(fs::exists(root.path() / "victim" / "kept")) << "a link in the reply is neither read nor deleted";

    // No right to hand the helper: it is not asked at all.
    authorizations->stop();
    // Reset as well as stopped, so that the destructor does not stop the server a second time.
    authorizations.reset();
    // The earlier cases have filled the list, so the test compares counts instead of expecting it
    // empty.
    const auto before = helper->sent().size();
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(helper->sent().size(), before);
}

TEST_F(TunnelblickTest, TheImportStopsAtTheFirstFileThatDoesNotComeIn)
{
    // A file the connection importer refuses outright.
    const auto forms = inlineforms::forms();
    const auto refused = std::find_if(forms.begin(), forms.end(), [](const auto& form) { return form.importRefused; });
    ASSERT_NE(refused, forms.end());
    // The refused lines are added to a configuration that imports by itself, so they alone cause
    // the refusal.
    const std::string rejected = configuration() + refused->lines;
    struct Case {
        const char* what;
        std::string first, second;
        std::size_t imported;
        std::vector<std::string> alerts;
    };
    // The user's file comes before the shared one. Refusing "First" therefore leaves nothing
    // imported, while refusing "Second" leaves one.
    const std::vector<Case> cases{
        {"the first rejected: no count alert", rejected, configuration(), 0, {"Import Connections From Tunnelblick?"}},
        {"the second rejected: one imported", configuration(), rejected, 1,
         {"Import Connections From Tunnelblick?", "Tunnelblick Connection Imported"}},
        {"both imported", configuration(), configuration(), 2,
         {"Import Connections From Tunnelblick?", "2 Tunnelblick Connections Imported"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove_all(library(), ignored);
        fs::create_directories(library());
        fake.alerts.clear();
        write(userFolder() / "First.ovpn", c.first);
        write(sharedFolder() / "Second.ovpn", c.second);
        // Carries the same text as the shared file, and is made anew because the previous round's
        // import removed it.
        const fs::path copy = helperCopy({{"Second.ovpn", c.second}});
        EXPECT_EQ(run(), 2) << "the number found, whatever came in";
        EXPECT_EQ(libraryNames().size(), c.imported);
        EXPECT_EQ(alertTitles(), c.alerts);
        EXPECT_FALSE(fs::exists(copy)) << "the copy goes on every path";
    }
    // The last case's alerts are still here, as the list is cleared at the start of a round. The
    // message must have its number filled in.
    EXPECT_EQ(fake.alerts.back().message.rfind("2 connections were", 0), 0u);
    EXPECT_EQ(fake.alerts.back().message.find("%d"), std::string::npos);
}

} // namespace
} // namespace importertest

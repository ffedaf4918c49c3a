// A WatchGuard import, end to end: the lab's client configuration with its CA, certificate, key
// and a tls-auth key (direction 1 on the client, 0 on the server) in a client.wgssl archive,
// served by a scripted firewall on 127.0.0.1:443; the import sheet checks the SAML status, the
// sign-in window reports the success page, the archive is downloaded and read, and the text it
// hands over is the file the build's application opens at launch, imports and connects from the
// status menu. And the same through the application's own sheet, the firewall in the lab's
// client namespace and the sign-in in the application's web window on the suite's Xvfb.
#include "tools/run/ApplicationRun.hpp"
#include "tools/run/tests/ApplicationRunTest.hpp"

#include "tools/run/tests/ImportSheetRun.hpp"
#include "tests/support/LiveHostFixture.hpp"
#include "tests/support/PrivateLoopback.hpp"

#include <fstream>
#include <sstream>
#include <iterator>

namespace {

using namespace importtest;
using tamberlynrun::ApplicationRun;
using tamberlynrun::test::ApplicationImportSheet;
using tamberlynrun::test::ImportSheetRun;

// The firewall is reached on "https" at the host alone: port 443 of a loopback of this run's
// own. Entered before any thread; the lab and the application live in namespaces of their own
// and are reached through their names and the file system.
const bool privateNetwork = testsupport::enterPrivateLoopback();

// The scratch folder, and the tls-auth key with the lab server's line for it: the server takes
// the key with direction 0, so the client's side must keep its 1.
class WatchguardScratch {
protected:
    void makeScratch()
    {
        ASSERT_TRUE(privateNetwork) << "no network namespace of the test's own";
        ASSERT_FALSE(certificateFolder().empty());
        char pattern[] = "/tmp/wg-import-e2e-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        scratch = pattern;
        taKey = scratch / "ta.key";
        ASSERT_EQ(std::system(("/usr/sbin/openvpn --genkey secret '" + taKey.string() + "' >/dev/null").c_str()), 0);
        std::ofstream(scratch / "server-extra.conf") << "tls-auth " << taKey.string() << " 0\n";
    }
    void removeScratch()
    {
        std::error_code ignored;
        if (!scratch.empty()) fs::remove_all(scratch, ignored);
    }
    fs::path scratch, taKey;
};

class ApplicationWatchguardImportE2E : public tamberlynrun::test::ApplicationRunTest, protected WatchguardScratch {
protected:
    void SetUp() override
    {
        ApplicationRunTest::SetUp();
        if (IsSkipped()) return;
        makeScratch();
    }
    void TearDown() override { removeScratch(); }
};

// The application's web window draws on the suite's Xvfb.
class ApplicationWatchguardSheetE2E : public platform::testing::LiveHostTest, protected WatchguardScratch {
protected:
    void SetUp() override
    {
        if (!tamberlynrun::test::rootWithoutSigpipe()) GTEST_SKIP() << "needs root";
        LiveHostTest::SetUp();
        if (IsSkipped()) return;
        makeScratch();
    }
    void TearDown() override { removeScratch(); }
};

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The inline configuration as the firewall ships it: each block back in a file of its own, named
// by its command, beside client.ovpn; the archive made by GNU tar. False when tar fails.
bool writeArchive(const std::string& inlineConfiguration, const fs::path& taKey, const fs::path& folder,
                  const fs::path& archive)
{
    const std::map<std::string, std::string> files{{"ca", "ca.crt"}, {"cert", "client.crt"}, {"key", "client.key"}};
    const fs::path members = folder / "members";
    fs::create_directories(members);
    std::string profile = "#tamberlyn name client\n";
    std::istringstream lines(inlineConfiguration);
    std::string block, contents;
    for (std::string line; std::getline(lines, line);) {
        if (!block.empty()) {
            if (line == "</" + block + ">") {
                std::ofstream(members / files.at(block)) << contents;
                profile += block + " " + files.at(block) + "\n";
                block.clear();
                contents.clear();
            } else {
                contents += line + "\n";
            }
            continue;
        }
        if (line.size() > 2 && line.front() == '<' && line.back() == '>' && files.count(line.substr(1, line.size() - 2))) {
            block = line.substr(1, line.size() - 2);
            continue;
        }
        profile += line + "\n";
    }
    profile += "tls-auth ta.key 1\n";
    std::ofstream(members / "client.ovpn") << profile;
    fs::copy_file(taKey, members / "ta.key");
    const std::string command = "tar -C '" + members.string() + "' -czf '" + archive.string() +
                                "' client.ovpn ca.crt client.crt client.key ta.key";
    return std::system(command.c_str()) == 0;
}

struct WatchguardImport {
    std::optional<std::string> profile;
    std::vector<SeenRequest> requests;
    std::vector<std::string> alerts;
};

// One WatchGuard import through the sheet on this process's headless host, the sign-in window's
// page reporting the success page; what the pane was handed and what the firewall saw.
WatchguardImport importFromFirewall(const fs::path& folder, const std::string& archive)
{
    WatchguardImport result;
    // The sign-in window's rules, not the engine: no display, so it makes no web view.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("ACCESS_SERVER_PORT", "443", 1);
    AccessServerFake firewall(folder / "firewall", (certificateFolder() / "self.pem").string(),
                              (certificateFolder() / "self.key").string());
    unsetenv("ACCESS_SERVER_PORT");
    if (!firewall.started()) return result;
    firewall.script({{200, {}, "<resp><saml_enabled>1</saml_enabled><saml_idp_name>Okta</saml_idp_name></resp>"},
                     {200, {{"Content-Type", "application/octet-stream"}}, archive}});
    ImportSheetRun run(ImportSheetRun::Web::loginWindows);
    auto& sheet = run.sheet;
    auto& importer = run.importer;
    sheet.typeMenu->selectItemAtIndex(1);
    sheet.addressField->setStringValue("127.0.0.1");
    sheet.importButton->performClick();
    auto& loop = platform::RunLoop::main();
    if (loop.runUntil([&] { return importer->webAuthenticationWindow != nullptr; }, 30s)) {
        const nlohmann::json message = {
            {"type", "WG_SAML_RESULT"},
            {"data", "https://127.0.0.1/sslvpn_success.shtml?result=success&user=alice&token=a%2Bb%26c%3Dd"}};
        importer->webAuthenticationWindow->didReceiveScriptMessage({"jsHandler", platform::PropertyList(message.dump())});
        loop.runUntil([&] { return !run.pane->imports.empty() || sheet.importButton->isEnabled(); }, 30s);
    }
    result.alerts = run.alertTitles();
    result.requests = firewall.requests();
    if (!run.pane->imports.empty() && run.pane->imports.front().asText) result.profile = run.pane->imports.front().profile;
    importer->cancelImportConnectionFromServer();
    loop.runUntil([] { return false; }, 50ms);
    return result;
}

} // namespace

TEST_F(ApplicationWatchguardImportE2E, AClientArchiveWithATLSAuthKeyImportsAndConnectsFromTheStatusMenu)
{
    // The run's private /tmp keeps the test's folders in sight.
    helperroot::PrivateEtc etc({scratch, certificateFolder()});
    ASSERT_TRUE(etc.error().empty()) << etc.error();

    WatchguardImport imported;
    std::string archiveError;
    tamberlynrun::Settings settings;
    settings.labName = labName("wgimport");
    settings.lab.serverExtra = scratch / "server-extra.conf";
    settings.connectionProfile = [&](const std::string& configuration) -> std::optional<std::string> {
        const fs::path archive = scratch / "client.wgssl";
        if (!writeArchive(configuration, taKey, scratch, archive)) {
            archiveError = "tar could not make the archive";
            return std::nullopt;
        }
        imported = importFromFirewall(scratch, readFile(archive));
        return imported.profile;
    };
    ApplicationRun run(std::move(settings));
    ASSERT_TRUE(run.start()) << run.error() << archiveError << ::testing::PrintToString(imported.alerts);

    ASSERT_EQ(imported.requests.size(), 2u);
    EXPECT_EQ(imported.requests[0].path, "/?action=sslvpn_logon&style=fw_logon.xsl&fw_logon_type=status");
    EXPECT_EQ(imported.requests[1].path,
              "/?action=sslvpn_download&filename=client.wgssl&fw_password=a%2Bb%26c%3Dd&fw_username=Okta%5Calice");
    ASSERT_TRUE(imported.profile);
    const std::string& text = *imported.profile;
    for (const char* part : {"#tamberlyn web-authentication-custom watchguard 127.0.0.1", "#tamberlyn name client",
                             "key-direction 1", "<tls-auth>\n", "<ca>\n", "<cert>\n", "<key>\n"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    // The profile names itself: the firewall's host is no second name.
    EXPECT_EQ(text.find("#tamberlyn name 127.0.0.1"), std::string::npos) << text;

    tamberlynrun::test::expectConnectsFromTheStatusMenu(run);
    run.finish();
    EXPECT_TRUE(run.leftovers().empty());
}

TEST_F(ApplicationWatchguardSheetE2E, TheApplicationsSheetSignsInOnTheFirewallAndTheImportedConnectionConnects)
{
    helperroot::PrivateEtc etc({scratch, certificateFolder(), "/tmp/.X11-unix"});
    ASSERT_TRUE(etc.error().empty()) << etc.error();
    std::string archive, archiveError;
    tamberlynrun::Settings settings;
    settings.labName = tamberlynrun::test::labName("wgsheet");
    settings.lab.serverExtra = scratch / "server-extra.conf";
    settings.applicationEnvironment = tamberlynrun::test::engineEnvironment();
    settings.connectionProfile = [&](const std::string& configuration) -> std::optional<std::string> {
        if (!writeArchive(configuration, taKey, scratch, scratch / "client.wgssl")) {
            archiveError = "tar could not make the archive";
            return std::nullopt;
        }
        archive = readFile(scratch / "client.wgssl");
        return configuration;
    };
    ApplicationRun run(std::move(settings));
    ASSERT_TRUE(run.start()) << run.error() << archiveError;
    // The firewall is reached on "https" at the host alone: port 443 where the application is.
    setenv("ACCESS_SERVER_PORT", "443", 1);
    AccessServerFake firewall(scratch / "firewall", (certificateFolder() / "self.pem").string(),
                              (certificateFolder() / "self.key").string(),
                              {"/usr/sbin/ip", "netns", "exec", run.lab().clientNetns()});
    unsetenv("ACCESS_SERVER_PORT");
    ASSERT_TRUE(firewall.started());
    // The sign-in page sends the browser on to the success page, as the identity provider would.
    const std::string signedIn = "https://127.0.0.1/sslvpn_success.shtml?result=success&user=alice&token=a%2Bb%26c%3Dd";
    firewall.script({{200, {}, "<resp><saml_enabled>1</saml_enabled><saml_idp_name>Okta</saml_idp_name></resp>"},
                     {302, {{"Location", signedIn}}, ""},
                     {200, {{"Content-Type", "text/html"}}, "<html><body>signed in</body></html>"},
                     {200, {{"Content-Type", "application/octet-stream"}}, archive}});

    const auto before = run.control("rows").value_or(std::vector<std::string>{});
    ApplicationImportSheet sheet(run);
    ASSERT_TRUE(sheet.open("WatchGuard Firebox"));
    ASSERT_TRUE(sheet.type(0, "127.0.0.1"));
    ASSERT_TRUE(sheet.press("Import"));
    std::vector<std::string> added;
    ASSERT_TRUE(sheet.until([&] { return !(added = sheet.newRows(before)).empty() && !sheet.showing(); }))
        << tamberlynrun::test::text(tamberlynrun::test::alertsNow(run)) << firewall.requests().size() << " requests, windows:\n"
        << tamberlynrun::test::text(run.control("windows").value_or(std::vector<std::string>{}));
    ASSERT_EQ(added.size(), 1u) << tamberlynrun::test::text(added);
    const auto alerts = tamberlynrun::test::alertsNow(run);
    EXPECT_FALSE(tamberlynrun::test::contains(alerts, "Failed\t")) << tamberlynrun::test::text(alerts);

    const auto seen = firewall.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].path, "/?action=sslvpn_logon&style=fw_logon.xsl&fw_logon_type=status");
    EXPECT_EQ(seen[1].path, "/auth/saml/login?from=sslvpn_client");
    EXPECT_EQ(seen[3].path,
              "/?action=sslvpn_download&filename=client.wgssl&fw_password=a%2Bb%26c%3Dd&fw_username=Okta%5Calice");
    // The archive's client.ovpn carries tls-auth: only the imported connection gets through.
    EXPECT_TRUE(tamberlynrun::test::connectsAndDisconnects(run, added.front()))
        << "row " << added.front() << " of\n" << tamberlynrun::test::text(run.control("rows").value_or(std::vector<std::string>{}))
        << "the application's exit status, if it ended: " << run.waitForApplication(0ms).value_or(-1) << "\n"
        << tamberlynrun::test::text(run.connection(added.front()).value_or(tamberlynrun::ConnectionReading{}).log)
        << run.lab().log();
    run.finish();
    EXPECT_TRUE(run.leftovers().empty());
}

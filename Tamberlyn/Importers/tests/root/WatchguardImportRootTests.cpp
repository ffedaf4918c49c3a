// The WatchGuard import against a stand-in firewall on 127.0.0.1:443, in a network namespace of
// the test's own run (the requests always go to "https" on the default port).
#include "Tamberlyn/Importers/tests/ImportTestSupport.hpp"

#include "tests/support/OwnProcess.hpp"
#include "tests/support/PrivateLoopback.hpp"

#include <fstream>
#include <iterator>

namespace importtest {
namespace {

// The fresh run of a WatchGuard test enters its namespace before any thread exists.
const bool privateNetwork = [] {
    // Arguments in this file are separated by zero bytes, so it is read in binary as one string;
    // find() searches across the zeros.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Both texts must be present: the flag GoogleTest gives the child of a death test, and the
    // suite's name, which reaches the child in its test filter. Otherwise the process stays in the
    // network it was started in and privateNetwork is false.
    if (line.find("--gtest_internal_run_death_test") == std::string::npos || line.find("WatchguardImport") == std::string::npos)
        return false;
    // A false result is not reported here, during static initialization; each test asserts
    // privateNetwork at the start of its body instead.
    return testsupport::enterPrivateLoopback();
}();

// A status reply the import accepts: the flag is exactly 1 and the provider has a name. That name
// comes back later as the part before the backslash in the download's fw_username.
const std::string statusOK = "<resp><saml_enabled>1</saml_enabled><saml_idp_name>Okta</saml_idp_name></resp>";
// Expected alerts are compared whole, with title and message in one string joined by a bar.
const std::string notConfigured =
    "Connection Failed|The WatchGuard server is not configured for SAML authentication. Tamberlyn only supports SAML "
    "enabled servers. Please contact your VPN administrator for assistance.";
const std::string notDownloaded = "Connection Failed|The VPN configuration could not be downloaded from the remote "
                                  "server. Please make sure you have entered the correct server address and try again.";
// Expected when a body arrives that is not gzip or fails its checksum. A 404 gives notDownloaded,
// and an archive whose client.ovpn is a folder or a link gives connectionFailed.
const std::string notExtracted =
    "Connection Failed|The downloaded VPN configuration could not be extracted or it was in an unexpected format. "
    "Please try again or contact your VPN administrator if the error persists.";

// Drives the import sheet the way a user would. Both tests keep one firewall for their whole
// table, and restart() gives each case a new importer and empty recorders.
class WatchguardImport : public ImportTest {
protected:
    // Archives of the reader's fixtures, made once per run.
    static std::string archive(const std::string& name)
    {
        // The static makes the script run at the first call and not again in this process. The
        // folder lies under certificateFolder(), so the removal at the end of a test takes the
        // archives too.
        static const fs::path folder = [] {
            const fs::path made = certificateFolder() / "archives";
            fs::create_directories(made);
            const std::string command = "python3 " + std::string(TAMBERLYN_SOURCE_DIR) +
                                        "/Tamberlyn/Importers/tests/profile_archives.py " + made.string();
            return std::system(command.c_str()) == 0 ? made : fs::path();
        }();
        // A file that cannot be opened yields an empty string, not an error.
        std::ifstream in(folder / name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Order matters: the old importer is cancelled, the main loop runs so that what the cancel set
    // off is delivered, and then the recorders are cleared. Cleared earlier, they could hold
    // leftovers of the last case.
    void restart()
    {
        // The sign-in of the case before may still be open.
        if (importer) importer->cancelImportConnectionFromServer();
        // The condition is never true, so the loop runs for the full 50 ms.
        platform::RunLoop::main().runUntil([] { return false; }, 50ms);
        host = std::make_shared<platform::HeadlessWindowHost>();
        platform::Application::shared().setHost(host);
        pane->imports.clear();
        starts->clear();
        windows->clear();
        importer = ImportFromServer::create(sheet, pane);
        sheet.connect(importer);
        acceptCertificates();
    }
    void importWatchguard(const std::string& address)
    {
        open(address);
        // Index 1 is the WatchGuard entry. It has to be selected before the click, which starts
        // the import for the type then chosen.
        sheet.typeMenu->selectItemAtIndex(1);
        clickImport();
    }
};

// Two tables share one firewall. The first ends at the status reply, which either opens the
// sign-in or raises an alert; the second starts from an accepted status and feeds sign-in results
// to the window, up to the imported text.
TEST_F(WatchguardImport, StatusSignInDownloadAndExtraction)
{
    // A failed ASSERT returns from this lambda and not from the code that calls it, so the folder
    // is still removed afterwards.
    auto body = [&] {
        ASSERT_TRUE(privateNetwork) << "needs root for its own network namespace";
        // Set ahead of the firewall's construction. 443 is the https default, where the import
        // connects whatever port was typed.
        setenv("ACCESS_SERVER_PORT", "443", 1);
        AccessServerFake firewall(certificateFolder() / "firewall", (certificateFolder() / "self.pem").string(),
                                  (certificateFolder() / "self.key").string());
        ASSERT_TRUE(firewall.started());

        // The status reply alone.
        struct StatusCase {
            const char* name;
            Reply reply;
            std::vector<std::string> alerts;
        };
        // A reply with the expected root but unfit values means notConfigured, while one that
        // cannot be used at all means connectionFailed. The "500" row has a valid body, so the
        // status code alone must fail it.
        const std::vector<StatusCase> statusCases = {
            {"enabled", {200, {}, statusOK}, {}},
            {"true", {200, {}, "<resp><saml_enabled>true</saml_enabled><saml_idp_name>Okta</saml_idp_name></resp>"},
             {notConfigured}},
            {"empty provider", {200, {}, "<resp><saml_enabled>1</saml_enabled><saml_idp_name></saml_idp_name></resp>"},
             {notConfigured}},
            {"other root", {200, {}, "<status><saml_enabled>1</saml_enabled></status>"}, {connectionFailed}},
            {"500", {500, {}, statusOK}, {connectionFailed}},
            {"not XML", {200, {}, "<html"}, {connectionFailed}},
        };
        for (const auto& c : statusCases) {
            SCOPED_TRACE(c.name);
            restart();
            firewall.script({c.reply});
            // Port and path typed with the address are not used.
            importWatchguard("https://127.0.0.1:8443/some/path");
            // Success shows as a recorded sign-in start, failure as a return to idle; waiting for
            // either keeps a failing case from running into the timeout.
            ASSERT_TRUE(waitFor([&] { return !starts->empty() || idle(); }))
                << ::testing::PrintToString(alerts()) << firewall.requests().size();
            // Leaves time for a second alert or start to turn up before they are counted.
            platform::RunLoop::main().runUntil([] { return false; }, 50ms);
            EXPECT_EQ(alerts(), c.alerts);
            // The count begins anew with script(): each case expects 1 although the firewall is
            // shared.
            const auto seen = firewall.requests();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].path, "/?action=sslvpn_logon&style=fw_logon.xsl&fw_logon_type=status");
            // An empty alert list also marks the row as one that must reach the sign-in.
            if (c.alerts.empty()) {
                ASSERT_EQ(starts->size(), 1u);
                EXPECT_EQ(starts->front().url, "https://127.0.0.1/auth/saml/login?from=sslvpn_client");
                EXPECT_EQ(starts->front().mode, WebAuthenticationMode::watchguard);
                EXPECT_FALSE(starts->front().hideWebView);
                EXPECT_FALSE(starts->front().expectedHost);
            } else {
                EXPECT_TRUE(starts->empty());
            }
        }

        // From the success page on.
        const std::string page = "https://127.0.0.1/sslvpn_success.shtml";
        // The token decodes to a+b&c=d. It must be encoded again in the download's query, where a
        // bare & would end the parameter and a bare + could be read as a space.
        const std::string signedIn = page + "?result=success&user=alice&token=a%2Bb%26c%3Dd";
        struct ResultCase {
            const char* name;
            std::string result;
            Reply download;
            std::vector<std::string> alerts;
            bool imported;
            // What the imported text holds, beyond the host's meta command.
            std::vector<std::string> parts = {"<ca>\nCA\n</ca>", "#tamberlyn name 127.0.0.1"};
            // Texts the import must not hold. Rows that stop at "imported" take both defaults;
            // "referenced files" lists its own.
            std::vector<std::string> absent = {};
        };
        // Rows expecting authenticationFailed leave the download reply empty, because a rejected
        // result must not lead to a request. "None" and "NONE" check that the placeholder is
        // refused in either spelling, and "another host" has valid values from the wrong server.
        const std::vector<ResultCase> resultCases = {
            {"success", signedIn, {200, {}, archive("basic.wgssl")}, {}, true},
            {"no result", page + "?user=alice&token=t", {}, {authenticationFailed}, false},
            {"user none", page + "?result=success&user=None&token=t", {}, {authenticationFailed}, false},
            {"token NONE", page + "?result=success&user=alice&token=NONE", {}, {authenticationFailed}, false},
            {"no token", page + "?result=success&user=alice", {}, {authenticationFailed}, false},
            {"another host", "https://evil.example/sslvpn_success.shtml?result=success&user=alice&token=t", {},
             {authenticationFailed}, false},
            {"404", signedIn, {404, {}, "no"}, {notDownloaded}, false},
            {"not gzip", signedIn, {200, {}, archive("plain.wgssl")}, {notExtracted}, false},
            {"bad CRC", signedIn, {200, {}, archive("bad-crc.wgssl")}, {notExtracted}, false},
            {"folder named client.ovpn", signedIn, {200, {}, archive("dir.wgssl")}, {connectionFailed}, false},
            {"symbolic link", signedIn, {200, {}, archive("symlink.wgssl")}, {connectionFailed}, false},
            {"referenced files",
             signedIn,
             {200, {}, archive("referenced.wgssl")},
             {},
             true,
             {"<ca>\nCA\n</ca>", "<cert>\nCERT\n</cert>", "<key>\nKEY\n</key>", "<pkcs12>\nAAH/\n</pkcs12>",
              "crl-verify missing.pem\n", "#tamberlyn name Office"},
             {"#tamberlyn name 127.0.0.1", "ca ca.crt", "pkcs12 id.p12"}},
        };
        for (const auto& c : resultCases) {
            SCOPED_TRACE(c.name);
            restart();
            firewall.script({{200, {}, statusOK}, c.download});
            importWatchguard("127.0.0.1");
            // The recorded start is not enough: the message below is handed straight to the
            // window, so that must exist too.
            ASSERT_TRUE(waitFor([&] { return !starts->empty() && importer->webAuthenticationWindow; }));
            auto window = importer->webAuthenticationWindow;
            // Takes the place of the page's script, which reports the address of the success page
            // as JSON text.
            nlohmann::json message = {{"type", "WG_SAML_RESULT"}, {"data", c.result}};
            window->didReceiveScriptMessage({"jsHandler", platform::PropertyList(message.dump())});
            ASSERT_TRUE(waitUntilIdle());
            EXPECT_EQ(alerts(), c.alerts);
            // An ASSERT, because front() below needs an entry.
            ASSERT_EQ(pane->imports.size(), c.imported ? 1u : 0u);
            const auto seen = firewall.requests();
            // The one request is the status check; the result was refused before any download.
            if (c.alerts == std::vector<std::string>{authenticationFailed}) EXPECT_EQ(seen.size(), 1u);
            if (!c.imported) continue;
            ASSERT_EQ(seen.size(), 2u);
            // The user name is the provider from the status reply, a backslash (%5C) and the user
            // from the result: Okta\alice. The password is the token, encoded as it came.
            EXPECT_EQ(seen[1].path, "/?action=sslvpn_download&filename=client.wgssl&fw_password=a%2Bb%26c%3Dd"
                                    "&fw_username=Okta%5Calice");
            const auto& imported = pane->imports.front();
            EXPECT_TRUE(imported.asText);
            EXPECT_NE(imported.profile.find("#tamberlyn web-authentication-custom watchguard 127.0.0.1"), std::string::npos)
                << imported.profile;
            // In "referenced files" the files' contents stand inline and the lines naming them are
            // gone, the archive's own name Office replaces the host, and the crl-verify line stays
            // as it was.
            for (const auto& part : c.parts)
                EXPECT_NE(imported.profile.find(part), std::string::npos) << part << "\n" << imported.profile;
            for (const auto& part : c.absent)
                EXPECT_EQ(imported.profile.find(part), std::string::npos) << part << "\n" << imported.profile;
        }
    };
    testsupport::inOwnProcess([&] {
        body();
        // The fresh run ends without static destructors: the suite's folder goes here.
        std::error_code ignored;
        // The error_code overload does not throw when the removal fails.
        fs::remove_all(certificateFolder(), ignored);
    });
}

// Cancel ends the import in every stage: the next import's failure has its alert again, and a
// result the closed sign-in window still hands over downloads nothing.
TEST_F(WatchguardImport, CancelInEveryStageEndsTheImportAndTheNextFailureIsShown)
{
    auto body = [&] {
        ASSERT_TRUE(privateNetwork) << "needs root for its own network namespace";
        setenv("ACCESS_SERVER_PORT", "443", 1);
        AccessServerFake firewall(certificateFolder() / "firewall", (certificateFolder() / "self.pem").string(),
                                  (certificateFolder() / "self.key").string());
        ASSERT_TRUE(firewall.started());
        const std::string signedIn = "https://127.0.0.1/sslvpn_success.shtml?result=success&user=alice&token=t";
        // Needs an open window, so the download stage calls it only after waiting for one.
        auto signIn = [&] {
            nlohmann::json message = {{"type", "WG_SAML_RESULT"}, {"data", signedIn}};
            importer->webAuthenticationWindow->didReceiveScriptMessage({"jsHandler", platform::PropertyList(message.dump())});
        };
        struct Case {
            const char* name;
            std::vector<Reply> replies;
            // Runs the import up to the stage that Cancel interrupts.
            std::function<bool()> reachStage;
            // Requests seen when the stage is reached. The number must still be the same after
            // Cancel.
            std::size_t requests;
        };
        // Slow replies, so that Cancel finds the request still open.
        const Reply slowStatus{200, {}, statusOK, 1, 1.5};
        const Reply slowDownload{200, {}, archive("basic.wgssl"), 1, 1.5};
        // Each stage is recognised by something observable: the first request at the firewall, the
        // open window, or the second request after a sign-in.
        const std::vector<Case> cases = {
            {"status check", {slowStatus}, [&] { return waitFor([&] { return firewall.requests().size() == 1; }, 10s); },
             1},
            {"sign-in", {{200, {}, statusOK}},
             [&] { return waitFor([&] { return importer->webAuthenticationWindow != nullptr; }, 30s); }, 1},
            {"download", {{200, {}, statusOK}, slowDownload},
             [&] {
                 // Reports failure by its result, since a fatal assertion cannot be used in a
                 // lambda returning bool. Leaving here also keeps signIn() from using a null
                 // window.
                 if (!waitFor([&] { return importer->webAuthenticationWindow != nullptr; }, 30s)) return false;
                 signIn();
                 return waitFor([&] { return firewall.requests().size() == 2; }, 10s);
             },
             2},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            restart();
            firewall.script(c.replies);
            importWatchguard("127.0.0.1");
            ASSERT_TRUE(c.reachStage());
            // Taken before Cancel, after which the importer may no longer point to it. It is null
            // in the status check, where no window has opened.
            auto window = importer->webAuthenticationWindow;
            clickCancel();
            // Checked without running the loop: Cancel must free the sheet at once, even if the
            // request ends later.
            EXPECT_FALSE(importer->processing);
            EXPECT_TRUE(sheet.window->isSheet()) << "a second Cancel closes it";
            // The flag stays up until the cancelled import has ended. Still set, it would swallow
            // the alert expected from the next import.
            ASSERT_TRUE(waitFor([&] { return !importer->silenceAlert; }, 5s)) << "the import never ended";
            // What the cancelled request, or the closed window, still delivers changes nothing.
            if (window) {
                nlohmann::json message = {{"type", "WG_SAML_RESULT"}, {"data", signedIn}};
                window->didReceiveScriptMessage({"jsHandler", platform::PropertyList(message.dump())});
            }
            // Time for late replies to arrive before the counts are compared.
            platform::RunLoop::main().runUntil([] { return false; }, 2s);
            EXPECT_EQ(firewall.requests().size(), c.requests);
            EXPECT_TRUE(pane->imports.empty());
            EXPECT_TRUE(alerts().empty()) << ::testing::PrintToString(alerts());
            EXPECT_TRUE(addressStage());

            // A plain failure whose alert proves that alerts are no longer held back. The address
            // typed before is used again.
            firewall.script({{500, {}, statusOK}});
            clickImport();
            ASSERT_TRUE(waitUntilIdle());
            EXPECT_EQ(alerts(), std::vector<std::string>{connectionFailed});
        }

        // Import again at once: the cancelled check's failure is not the new import's.
        restart();
        // The second reply leads to notConfigured, which differs from the connectionFailed of a
        // broken check, so the alert tells which import it belongs to.
        firewall.script({slowStatus, {200, {}, "<resp><saml_enabled>0</saml_enabled></resp>"}});
        importWatchguard("127.0.0.1");
        ASSERT_TRUE(waitFor([&] { return firewall.requests().size() == 1; }, 10s));
        clickCancel();
        // The loop does not run between the two clicks, so the new import starts before the
        // cancelled one can deliver anything through it.
        clickImport();
        // The second request shows that the new import sent a check of its own.
        ASSERT_TRUE(waitFor([&] { return firewall.requests().size() == 2; }, 10s));
        ASSERT_TRUE(waitUntilIdle());
        EXPECT_EQ(alerts(), std::vector<std::string>{notConfigured});
    };
    testsupport::inOwnProcess([&] {
        body();
        std::error_code ignored;
        fs::remove_all(certificateFolder(), ignored);
    });
}

} // namespace
} // namespace importtest

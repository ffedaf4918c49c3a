// The WatchGuard sign-in of an import with the real engine on the suite's Xvfb, against a
// scripted firewall on 127.0.0.1:443 (the sign-in always goes to "https" at the host alone) in a
// network namespace of the test run's own, and a second server there on another port (another
// origin): the session cookie left in the view is gone before the first load, the success page
// counts only on the sign-in origin, and a frame of another origin cannot hand the token elsewhere.
#include "Tamberlyn/Importers/tests/ImportTestSupport.hpp"
#include "tests/support/OwnProcess.hpp"
#include "tests/support/PrivateLoopback.hpp"
#include "tests/support/WebTestSupport.hpp"

#include <fstream>
#include <iterator>

using namespace importtest;

namespace {

// The fresh run of one of these tests enters its namespace before any thread exists.
const bool privateNetwork = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.find("--gtest_internal_run_death_test") == std::string::npos || line.find("WatchguardWeb") == std::string::npos)
        return false;
    return testsupport::enterPrivateLoopback();
}();

const std::string statusOK = "<resp><saml_enabled>1</saml_enabled><saml_idp_name>Okta</saml_idp_name></resp>";
const std::string successPage = "https://127.0.0.1/sslvpn_success.shtml";

// A page that runs `script` once it has loaded.
std::string pageRunning(const std::string& script)
{
    return "<html><body>sign in<script>window.addEventListener('load', function() { " + script +
           " });</script></body></html>";
}

class WatchguardWebE2ETest : public platform::webtest::WebTest {
protected:
    // Everything runs in the fresh run, inside its namespace: the servers, the web view's
    // processes and the import.
    void inOwnNetwork(const std::function<void()>& body)
    {
        testsupport::inOwnProcess([&] {
            run(body);
            // What the fresh run started holds its output open: it goes before the run ends (the
            // X server, which GTK still uses, ends with it).
            platform::RunLoop::main().runUntil([] { return platform::webtest::webKitChildren().empty(); }, 10s);
            for (pid_t pid : platform::webtest::webKitChildren()) kill(pid, SIGKILL);
            server().reset();
            // The run ends without static destructors: its folders go here.
            std::error_code ignored;
            fs::remove_all(folder(), ignored);
            fs::remove_all(certificateFolder(), ignored);
        });
    }
    void run(const std::function<void()>& body)
    {
        {
            ASSERT_TRUE(privateNetwork) << "needs root for its own network namespace";
            ASSERT_FALSE(certificateFolder().empty());
            setenv("ACCESS_SERVER_PORT", "443", 1);
            AccessServerFake firewall(certificateFolder() / "firewall", (certificateFolder() / "self.pem").string(),
                                      (certificateFolder() / "self.key").string());
            unsetenv("ACCESS_SERVER_PORT");
            // Another port is another origin on the same host, with the certificate already accepted.
            AccessServerFake other(certificateFolder() / "other", (certificateFolder() / "self.pem").string(),
                                   (certificateFolder() / "self.key").string());
            ASSERT_TRUE(firewall.started() && other.started());
            firewall_ = &firewall;
            other_ = &other;
            startImporter();
            body();
            endImporter();
        }
    }
    void startImporter()
    {
        platform::Application::shared().setHost(headless);
        corvantis::crypto::setServerTrustPrompt(presentServerTrustPanel);
        headless->scriptModal(corvantis::crypto::serverTrustPanelMessage("Tamberlyn", "127.0.0.1"), answer(1));
        // A session cookie, and one of another name, already in the view the import starts.
        installImportWebWindows();
        auto real = importWebWindows();
        ImportWebWindows seeded = real;
        auto made = std::make_shared<std::vector<std::weak_ptr<WebAuthenticationWindowController>>>();
        seeded.create = [real, made] {
            auto window = real.create();
            made->push_back(window);
            return window;
        };
        seeded.start = [real, made](WebAuthenticationWindowController& started, const platform::URL& url,
                                    std::shared_ptr<WebAuthenticationDelegate> delegate, bool hide,
                                    WebAuthenticationMode mode, TrustedCertificateList trusted,
                                    std::optional<std::string> expectedHost) {
            std::shared_ptr<WebAuthenticationWindowController> window;
            for (const auto& weak : *made)
                if (auto held = weak.lock(); held.get() == &started) window = held;
            auto go = [real, window, url, delegate, hide, mode, trusted, expectedHost] {
                real.start(*window, url, delegate, hide, mode, trusted, expectedHost);
            };
            // The view comes with the window.
            auto view = window && window->window() ? window->webView : nullptr;
            if (!view) return real.start(started, url, delegate, hide, mode, trusted, expectedHost);
            view->setCookie({"wg_samld_session_id", "old", "127.0.0.1", "/"},
                            [view, go] { view->setCookie({"other", "kept", "127.0.0.1", "/"}, go); });
        };
        setImportWebWindows(seeded);
        sheet = ImportFromServerSheet::make();
        sheet.parentWindow = std::make_shared<platform::Window>(platform::Rect(100, 100, 600, 500),
                                                                platform::WindowStyleMask::titled);
        importer = ImportFromServer::create(sheet, pane);
        sheet.connect(importer);
        importer->importConnectionFromServer();
        sheet.typeMenu->selectItemAtIndex(1);
        sheet.addressField->setStringValue("127.0.0.1");
    }
    void endImporter()
    {
        importer->cancelImportConnectionFromServer();
        platform::RunLoop::main().runUntil([] { return false; }, 100ms);
        importer.reset();
        setImportWebWindows({});
        corvantis::crypto::setServerTrustPrompt({});
    }
    bool rested()
    {
        return platform::RunLoop::main().runUntil(
            [&] { return !importer->webAuthenticationWindow && sheet.importButton->isEnabled(); }, 30s);
    }
    std::vector<std::string> alerts() const
    {
        std::vector<std::string> shown;
        for (const auto& r : headless->modalRequests())
            if (r.kind == platform::ModalRequest::Kind::alert) shown.push_back(r.title + "|" + r.message);
        return shown;
    }
    int trustQuestions() const
    {
        int count = 0;
        for (const auto& r : headless->modalRequests()) count += r.kind == platform::ModalRequest::Kind::trustPanel;
        return count;
    }
    static std::string archive()
    {
        const fs::path folder = certificateFolder() / "archives";
        fs::create_directories(folder);
        const std::string command =
            "python3 " + std::string(TAMBERLYN_SOURCE_DIR) + "/Tamberlyn/Importers/tests/profile_archives.py " + folder.string();
        if (std::system(command.c_str()) != 0) return {};
        std::ifstream in(folder / "basic.wgssl", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::shared_ptr<platform::HeadlessWindowHost> headless = std::make_shared<platform::HeadlessWindowHost>();
    ImportFromServerSheet sheet;
    std::shared_ptr<RecordingPane> pane = std::make_shared<RecordingPane>();
    std::shared_ptr<ImportFromServer> importer;
    AccessServerFake* firewall_ = nullptr;
    AccessServerFake* other_ = nullptr;
};

} // namespace

TEST_F(WatchguardWebE2ETest, TheSuccessPageCountsOnlyOnTheSignInOriginAndTheOldSessionCookieIsGone)
{
    inOwnNetwork([&] {
        const std::string wgssl = archive();
        ASSERT_FALSE(wgssl.empty());
        // The sign-in goes by a success page of another origin first, whose token is not the user's.
        const std::string elsewhere = other_->address() + "/sslvpn_success.shtml?result=success&user=mallory&token=stolen";
        const std::string signedIn = successPage + "?result=success&user=alice&token=a%2Bb%26c%3Dd";
        firewall_->script({{200, {}, statusOK},
                           {302, {{"Location", elsewhere}}, ""},
                           {200, {{"Content-Type", "text/html"}}, "<html><body>signed in</body></html>"},
                           {200, {{"Content-Type", "application/octet-stream"}}, wgssl}});
        other_->script({{200, {{"Content-Type", "text/html"}}, pageRunning("location.href = '" + signedIn + "';")}});
        sheet.importButton->performClick();
        ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !pane->imports.empty(); }, 30s))
            << ::testing::PrintToString(alerts());
        ASSERT_TRUE(rested());
        EXPECT_TRUE(alerts().empty()) << ::testing::PrintToString(alerts());

        const auto seen = firewall_->requests();
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen[0].path, "/?action=sslvpn_logon&style=fw_logon.xsl&fw_logon_type=status");
        EXPECT_EQ(seen[1].path, "/auth/saml/login?from=sslvpn_client");
        // Only the session cookie went before the load.
        EXPECT_EQ(seen[1].header("Cookie"), "other=kept");
        EXPECT_EQ(seen[2].path, "/sslvpn_success.shtml?result=success&user=alice&token=a%2Bb%26c%3Dd");
        EXPECT_EQ(seen[3].path, "/?action=sslvpn_download&filename=client.wgssl&fw_password=a%2Bb%26c%3Dd"
                                "&fw_username=Okta%5Calice");
        ASSERT_EQ(other_->requests().size(), 1u);
        EXPECT_EQ(trustQuestions(), 1) << "the web view takes the certificate the status check's question accepted";
        ASSERT_EQ(pane->imports.size(), 1u);
        EXPECT_TRUE(pane->imports[0].asText);
        EXPECT_NE(pane->imports[0].profile.find("#tamberlyn web-authentication-custom watchguard 127.0.0.1"),
                  std::string::npos)
            << pane->imports[0].profile;
    });
}

TEST_F(WatchguardWebE2ETest, AFrameOfAnotherOriginCannotSendTheSignInResultToAnotherHost)
{
    inOwnNetwork([&] {
        // The frame's own relay forwards what it posts, as every frame's does.
        const std::string frame = pageRunning(
            "window.postMessage({type: 'WG_SAML_RESULT', data: "
            "'https://evil.example/sslvpn_success.shtml?result=success&user=alice&token=t'}, '*');");
        firewall_->script({{200, {}, statusOK},
                           {200, {{"Content-Type", "text/html"}},
                            "<html><body>sign in<iframe src='" + other_->address() + "/frame'></iframe></body></html>"}});
        other_->script({{200, {{"Content-Type", "text/html"}}, frame}});
        sheet.importButton->performClick();
        ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !alerts().empty(); }, 30s));
        ASSERT_TRUE(rested());
        EXPECT_EQ(alerts(), std::vector<std::string>{authenticationFailed});
        EXPECT_EQ(other_->requests().size(), 1u);
        EXPECT_EQ(firewall_->requests().size(), 2u) << "no download";
        EXPECT_TRUE(pane->imports.empty());
    });
}

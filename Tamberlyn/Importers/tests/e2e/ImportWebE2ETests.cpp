// The web sign-in of an import with the real engine on the suite's Xvfb, against the scripted
// Access Server: the page the window loads, the browser identity it sends, the certificate the
// import accepted, and the page's messages back to the import.
#include "Tamberlyn/Importers/tests/ImportTestSupport.hpp"
#include "tests/support/WebTestSupport.hpp"

#include "Tamberlyn/Shell/Application.hpp"

using namespace importtest;

// Fontconfig and GLib keep their caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libglib-2.0.so\n"; }

namespace {

class ImportWebE2ETest : public platform::webtest::WebTest {
protected:
    void SetUp() override
    {
        WebTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_FALSE(certificateFolder().empty());
        ASSERT_TRUE(server().started());
        platform::Application::shared().setHost(headless);
        corvantis::crypto::setServerTrustPrompt(presentServerTrustPanel);
        installImportWebWindows();
        sheet = ImportFromServerSheet::make();
        sheet.parentWindow = std::make_shared<platform::Window>(platform::Rect(100, 100, 600, 500),
                                                                platform::WindowStyleMask::titled);
        importer = ImportFromServer::create(sheet, pane);
        sheet.connect(importer);
    }
    void TearDown() override
    {
        if (importer) {
            importer->cancelImportConnectionFromServer();
            platform::RunLoop::main().runUntil([] { return false; }, 100ms);
        }
        importer.reset();
        setImportWebWindows({});
        corvantis::crypto::setServerTrustPrompt({});
        WebTest::TearDown();
    }
    static AccessServerFake& server()
    {
        static AccessServerFake fake(certificateFolder() / "web", (certificateFolder() / "self.pem").string(),
                                     (certificateFolder() / "self.key").string());
        return fake;
    }
    int trustQuestions() const
    {
        int count = 0;
        for (const auto& r : headless->modalRequests()) count += r.kind == platform::ModalRequest::Kind::trustPanel;
        return count;
    }

    std::shared_ptr<platform::HeadlessWindowHost> headless = std::make_shared<platform::HeadlessWindowHost>();
    ImportFromServerSheet sheet;
    std::shared_ptr<RecordingPane> pane = std::make_shared<RecordingPane>();
    std::shared_ptr<ImportFromServer> importer;
};

// A page that posts `message` to its window once it has loaded.
std::string posting(const std::string& message)
{
    return "<html><body>sign in<script>window.addEventListener('load', function() { window.postMessage(" + message +
           ", '*'); });</script></body></html>";
}

} // namespace

TEST_F(ImportWebE2ETest, ThePageLoadsWithTheQueryAndAgentAndItsProfileReachesThePane)
{
    headless->scriptModal(corvantis::crypto::serverTrustPanelMessage("Tamberlyn", "127.0.0.1"), answer(1));
    server().script({{404, {{"ovpn-webauth", "SAML"}}, ""},
                     {200, {{"Content-Type", "text/html"}},
                      posting("{type: 'PROFILE_DOWNLOAD_SUCCESS', data: {profile: 'client\\nremote vpn.example.com'}}")}});
    importer->importConnectionFromServer();
    sheet.addressField->setStringValue(server().address());
    sheet.importButton->performClick();
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !pane->imports.empty(); }, 30s));
    EXPECT_EQ(pane->imports[0].profile, "client\nremote vpn.example.com");
    EXPECT_FALSE(pane->imports[0].asText);
    EXPECT_EQ(trustQuestions(), 1) << "the web view takes the certificate the probe's question accepted";
    auto seen = server().requests();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "GET");
    const std::string query = "/openvpn-api/profile?embedded=true&tls-cryptv2=1&auth=webauth&auth=openurl&auth=crtext"
                              "&nativeAuth=true&retryStartupEvents=false&theme=default&appVersion=Tamberlyn%20";
    EXPECT_EQ(seen[1].path.substr(0, query.size()), query);
    const std::string agent = seen[1].header("User-Agent");
    const std::string suffix = " Tamberlyn/" + Application::bundleVersion();
    ASSERT_GE(agent.size(), suffix.size());
    EXPECT_EQ(agent.substr(agent.size() - suffix.size()), suffix) << agent;
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !importer->webAuthenticationWindow; }, 5s));
}

TEST_F(ImportWebE2ETest, APageThatReportsAFailedDownloadEndsTheImportWithoutAnAlert)
{
    headless->scriptModal(corvantis::crypto::serverTrustPanelMessage("Tamberlyn", "127.0.0.1"), answer(1));
    server().script({{404, {{"ovpn-webauth", "SAML"}}, ""},
                     {200, {{"Content-Type", "text/html"}}, posting("{type: 'PROFILE_DOWNLOAD_FAILED'}")}});
    importer->importConnectionFromServer();
    sheet.addressField->setStringValue(server().address());
    sheet.importButton->performClick();
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return importer->webAuthenticationWindow != nullptr; }, 15s));
    ASSERT_TRUE(platform::RunLoop::main().runUntil(
        [&] { return !importer->webAuthenticationWindow && sheet.importButton->isEnabled(); }, 30s));
    EXPECT_TRUE(pane->imports.empty());
    for (const auto& r : headless->modalRequests()) EXPECT_NE(r.kind, platform::ModalRequest::Kind::alert) << r.title;
    EXPECT_EQ(importer->authenticationMethod, ImportFromServer::AuthenticationMethod::automatic);
}

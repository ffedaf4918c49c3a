// An import from a server, end to end: the importer fetches the lab's client configuration,
// its files inline, from the scripted Access Server by REST; the profile it hands over is the
// file the build's application opens at launch, imports into its library and connects from the
// status menu.
#include "tools/run/ApplicationRun.hpp"
#include "tools/run/tests/ApplicationRunTest.hpp"

#include "Tamberlyn/Importers/tests/ImportTestSupport.hpp"

namespace {

using namespace importtest;
using tamberlynrun::ApplicationRun;

class ApplicationImportE2E : public tamberlynrun::test::ApplicationRunTest {};

// Runs one REST import on this process's headless host and returns what the pane was handed.
std::optional<std::string> importFromServer(const std::string& configuration)
{
    static AccessServerFake server(certificateFolder() / "application", (certificateFolder() / "self.pem").string(),
                                   (certificateFolder() / "self.key").string());
    if (!server.started()) return std::nullopt;
    auto host = std::make_shared<platform::HeadlessWindowHost>();
    platform::Application::shared().setHost(host);
    corvantis::crypto::setServerTrustPrompt(presentServerTrustPanel);
    host->scriptModal(corvantis::crypto::serverTrustPanelMessage("Tamberlyn", "127.0.0.1"), answer(1));
    server.script({{404, {}, ""}, {200, {{"Content-Type", "text/plain"}}, configuration}});
    auto sheet = ImportFromServerSheet::make();
    sheet.parentWindow = std::make_shared<platform::Window>(platform::Rect(0, 0, 600, 500), platform::WindowStyleMask::titled);
    auto pane = std::make_shared<RecordingPane>();
    auto importer = ImportFromServer::create(sheet, pane);
    sheet.connect(importer);
    importer->importConnectionFromServer();
    sheet.addressField->setStringValue(server.address());
    sheet.importButton->performClick();
    platform::RunLoop::main().runUntil([&] { return !sheet.nameField->isHidden(); }, 15s);
    sheet.nameField->setStringValue("lab-user");
    sheet.passwordField->setStringValue("lab-password");
    sheet.importButton->performClick();
    platform::RunLoop::main().runUntil([&] { return !pane->imports.empty(); }, 15s);
    importer.reset();
    corvantis::crypto::setServerTrustPrompt({});
    platform::Application::shared().setHost(nullptr);
    if (pane->imports.empty()) return std::nullopt;
    return pane->imports.front().profile;
}

} // namespace

TEST_F(ApplicationImportE2E, AProfileImportedFromAServerConnectsFromTheStatusMenu)
{
    helperroot::PrivateEtc etc;
    ASSERT_TRUE(etc.error().empty()) << etc.error();
    std::string inlineConfiguration;
    tamberlynrun::Settings settings;
    settings.labName = labName("import");
    settings.connectionProfile = [&](const std::string& configuration) {
        inlineConfiguration = configuration;
        return importFromServer(configuration);
    };
    ApplicationRun run(std::move(settings));
    ASSERT_TRUE(run.start()) << run.error();
    EXPECT_NE(inlineConfiguration.find("<key>\n"), std::string::npos);
    EXPECT_EQ(inlineConfiguration.find("\nca ca.crt"), std::string::npos);
    const std::string name = ApplicationRun::connectionName;
    ASSERT_EQ(run.control("click " + name), tamberlynrun::test::ok);
    auto connected = run.waitForState(name, "Connected", 45s);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->value("state"), "Connected") << run.lab().log();
    EXPECT_TRUE(connected->value("ipv4").starts_with("10.8.0.")) << connected->value("ipv4");
    run.finish();
    EXPECT_TRUE(run.leftovers().empty());
}

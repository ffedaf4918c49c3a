// An import from a server, end to end: the importer fetches the lab's client configuration,
// its files inline, from the scripted Access Server by REST; the profile it hands over is the
// file the build's application opens at launch, imports into its library and connects from the
// status menu.
#include "tools/run/ApplicationRun.hpp"
#include "tools/run/tests/ApplicationRunTest.hpp"

#include "tools/run/tests/ImportSheetRun.hpp"

namespace {

using namespace importtest;
using tamberlynrun::ApplicationRun;
using tamberlynrun::test::ImportSheetRun;

class ApplicationImportE2E : public tamberlynrun::test::ApplicationRunTest {};

// Runs one REST import on this process's headless host and returns what the pane was handed.
std::optional<std::string> importFromServer(const std::string& configuration)
{
    static AccessServerFake server(certificateFolder() / "application", (certificateFolder() / "self.pem").string(),
                                   (certificateFolder() / "self.key").string());
    if (!server.started()) return std::nullopt;
    server.script({{404, {}, ""}, {200, {{"Content-Type", "text/plain"}}, configuration}});
    ImportSheetRun run(ImportSheetRun::Web::none);
    auto& sheet = run.sheet;
    sheet.addressField->setStringValue(server.address());
    sheet.importButton->performClick();
    platform::RunLoop::main().runUntil([&] { return !sheet.nameField->isHidden(); }, 15s);
    sheet.nameField->setStringValue("lab-user");
    sheet.passwordField->setStringValue("lab-password");
    sheet.importButton->performClick();
    platform::RunLoop::main().runUntil([&] { return !run.pane->imports.empty(); }, 15s);
    return run.firstProfile();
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
    tamberlynrun::test::expectConnectsFromTheStatusMenu(run);
    run.finish();
    EXPECT_TRUE(run.leftovers().empty());
}

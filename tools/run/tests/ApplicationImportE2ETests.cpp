// An import from a server, end to end: the importer fetches the lab's client configuration,
// its files inline, from the scripted Access Server by REST; the profile it hands over is the
// file the build's application opens at launch, imports into its library and connects from the
// status menu. And the same through the application's own sheet, against the scripted server
// in the lab's client namespace, with and without a challenge.
#include "tools/run/ApplicationRun.hpp"
#include "tools/run/tests/ApplicationRunTest.hpp"

#include "tools/run/tests/ImportSheetRun.hpp"

namespace {

using namespace importtest;
using tamberlynrun::ApplicationRun;
using tamberlynrun::test::ApplicationImportSheet;
using tamberlynrun::test::ok;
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

TEST_F(ApplicationImportE2E, TheApplicationsSheetImportsByRESTWithAndWithoutAChallengeAndTheConnectionConnects)
{
    ASSERT_FALSE(certificateFolder().empty());
    helperroot::PrivateEtc etc({certificateFolder()});
    ASSERT_TRUE(etc.error().empty()) << etc.error();
    std::string configuration;
    tamberlynrun::Settings settings;
    settings.labName = labName("sheet");
    settings.connectionProfile = [&](const std::string& inlineConfiguration) -> std::optional<std::string> {
        configuration = inlineConfiguration;
        return inlineConfiguration;
    };
    ApplicationRun run(std::move(settings));
    ASSERT_TRUE(run.start()) << run.error();
    // Where the application is: its namespace's loopback.
    AccessServerFake server(certificateFolder() / "sheet", (certificateFolder() / "self.pem").string(),
                            (certificateFolder() / "self.key").string(),
                            {"/usr/sbin/ip", "netns", "exec", run.lab().clientNetns()});
    ASSERT_TRUE(server.started());

    struct Case {
        const char* name;
        std::vector<Reply> replies;         // after the probe
        std::optional<std::string> answer;  // typed into the challenge prompt
        std::string credentials;            // of the last request
    };
    const std::string challenge = "<Error><Type>Authorization Required</Type><Message>CRV1:R,E:st-7:"
                                  "bGFiLXVzZXI=:Enter the code</Message></Error>";
    const std::vector<Case> cases = {
        {"no challenge", {{200, {{"Content-Type", "text/plain"}}, configuration}}, std::nullopt, "lab-user:lab-password"},
        {"challenge", {{401, {}, challenge}, {200, {{"Content-Type", "text/plain"}}, configuration}}, "246810",
         "lab-user:CRV1::st-7::246810"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = run.control("rows").value_or(std::vector<std::string>{});
        ApplicationImportSheet sheet(run);
        server.script({{404, {}, ""}});
        ASSERT_TRUE(sheet.open("OpenVPN Access Server"));
        ASSERT_TRUE(sheet.type(0, server.address()));
        ASSERT_TRUE(sheet.press("Import"));
        // The probe's answer without the web header asks for the credentials: a second field shows.
        ASSERT_TRUE(sheet.until([&] { return server.answered() == 1 && sheet.type(1, "lab-user"); }))
            << tamberlynrun::test::text(run.control("tree " + std::string(ApplicationImportSheet::title)).value_or(std::vector<std::string>{}));
        ASSERT_TRUE(sheet.type(2, "lab-password"));
        server.script(c.replies);
        ASSERT_TRUE(sheet.press("Import"));
        if (c.answer) {
            const std::string prompt = "Tamberlyn - Import";
            ASSERT_TRUE(sheet.until([&] { return run.control("type " + prompt + "\t" + *c.answer) == ok; }));
            ASSERT_EQ(run.control("press " + prompt + "\tOK"), ok);
        }
        std::vector<std::string> added;
        ASSERT_TRUE(sheet.until([&] { return !(added = sheet.newRows(before)).empty() && !sheet.showing(); }))
            << tamberlynrun::test::text(tamberlynrun::test::alertsNow(run));
        ASSERT_EQ(added.size(), 1u) << tamberlynrun::test::text(added);
        const auto alerts = tamberlynrun::test::alertsNow(run);
        EXPECT_TRUE(tamberlynrun::test::contains(alerts, "Connection Imported\t"));
        EXPECT_FALSE(tamberlynrun::test::contains(alerts, "Failed\t")) << tamberlynrun::test::text(alerts);

        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), c.replies.size());
        for (const auto& request : seen) EXPECT_EQ(request.path, "/rest/GetUserlogin?tls-cryptv2=1&action=import");
        EXPECT_EQ(basicCredentials(seen.back().header("Authorization")), c.credentials);
        EXPECT_TRUE(tamberlynrun::test::connectsAndDisconnects(run, added.front()))
            << tamberlynrun::test::text(run.connection(added.front()).value_or(tamberlynrun::ConnectionReading{}).log)
            << run.lab().log();
    }
    run.finish();
    EXPECT_TRUE(run.leftovers().empty());
}

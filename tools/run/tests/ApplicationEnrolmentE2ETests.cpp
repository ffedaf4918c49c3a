// An import that needs two-factor enrolment first, end to end: the importer signs in to the
// scripted Access Server, the enrolment page runs in the real engine on the suite's Xvfb and
// polls "check_ga" until it answers "true", the import is tried again and fetches the lab's
// client configuration, which the build's application opens at launch and connects.
#include "tools/run/ApplicationRun.hpp"
#include "tools/run/tests/ApplicationRunTest.hpp"

#include "tools/run/tests/ImportSheetRun.hpp"
#include "tests/support/WebTestSupport.hpp"

// Fontconfig and GLib keep their caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libglib-2.0.so\n"; }

namespace {

using namespace importtest;
using tamberlynrun::ApplicationRun;
using tamberlynrun::test::ImportSheetRun;

class ApplicationEnrolmentE2E : public platform::webtest::WebTest {
protected:
    void SetUp() override
    {
        if (!tamberlynrun::test::rootWithoutSigpipe()) GTEST_SKIP() << "needs root";
        WebTest::SetUp();
    }
};

struct Enrolment {
    std::vector<SeenRequest> requests;
    std::vector<std::string> alerts;
};

// The import on this process's headless host: the REST request asks for enrolment, Enroll is
// chosen, the page enrols, and the retried request gets `configuration`.
std::optional<std::string> enrolAndImport(const std::string& configuration, Enrolment& seen)
{
    static AccessServerFake server(certificateFolder() / "enrolment", (certificateFolder() / "self.pem").string(),
                                   (certificateFolder() / "self.key").string());
    if (!server.started()) return std::nullopt;
    server.script({{404, {}, ""}});
    ImportSheetRun run(ImportSheetRun::Web::loginWindows);
    auto& sheet = run.sheet;
    sheet.addressField->setStringValue(server.address());
    sheet.importButton->performClick();
    platform::RunLoop::main().runUntil([&] { return !sheet.nameField->isHidden() && sheet.importButton->isEnabled(); }, 15s);
    sheet.nameField->setStringValue("lab-user");
    sheet.passwordField->setStringValue("lab-password");
    server.script({{403, {}, "<Message>(9008)</Message>"},
                   settingCookies(302, {"session=1"}, {{"Location", server.address() + "/login"}}),
                   settingCookies(200, {"csrf=2"}),
                   settingCookies(200, {"auth=3"}),
                   {200, {{"Content-Type", "text/html"}}, enrolmentPage({"/api/check_ga", "/api/check_ga", "/api/check_ga"})},
                   {200, {}, "false"},
                   {200, {}, "false"},
                   {200, {}, "true"},
                   {302, {{"Location", server.address() + "/"}}, ""},
                   {200, {{"Content-Type", "text/plain"}}, configuration}});
    sheet.importButton->performClick();
    platform::RunLoop::main().runUntil([&] { return !run.pane->imports.empty(); }, 30s);
    seen.requests = server.requests();
    seen.alerts = run.alertTitles();
    return run.firstProfile();
}

} // namespace

TEST_F(ApplicationEnrolmentE2E, AnImportAfterEnrolmentConnectsFromTheStatusMenu)
{
    helperroot::PrivateEtc etc;
    ASSERT_TRUE(etc.error().empty()) << etc.error();
    Enrolment seen;
    tamberlynrun::Settings settings;
    settings.labName = tamberlynrun::test::labName("enrol");
    settings.connectionProfile = [&](const std::string& configuration) { return enrolAndImport(configuration, seen); };
    ApplicationRun run(std::move(settings));
    ASSERT_TRUE(run.start()) << run.error() << " after " << seen.requests.size() << " requests";
    EXPECT_EQ(seen.alerts, std::vector<std::string>{"Two-Factor Enrollment Required"});
    ASSERT_EQ(seen.requests.size(), 10u);
    // The page came with the cookies of the sign-in.
    for (const std::string cookie : {"session=1", "csrf=2", "auth=3"})
        EXPECT_NE(seen.requests[4].header("Cookie").find(cookie), std::string::npos) << seen.requests[4].header("Cookie");
    EXPECT_EQ(seen.requests[8].method + " " + seen.requests[8].path, "POST /__logout__");
    EXPECT_EQ(basicCredentials(seen.requests[9].header("Authorization")), "lab-user:lab-password");
    tamberlynrun::test::expectConnectsFromTheStatusMenu(run);
    run.finish();
    EXPECT_TRUE(run.leftovers().empty());
}

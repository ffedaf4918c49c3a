// A profile fetched from the scripted Access Server becomes a connection of the library: the
// pane's stand-in hands it to the connection manager's import, which writes the connection's
// folder with the files the profile holds inline.
#include "ImportTestSupport.hpp"

#include "tests/support/app/connections/ManagerTestFixture.hpp"

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "tests/support/TestCertificates.hpp"

namespace {

using namespace importtest;

// What the Connections pane does with a profile, as far as the manager goes.
class LibraryPane : public ImportFromServerDelegate {
public:
    // Shares ownership of the manager with the fixture, so the pane can be called for as long as
    // the importer holds on to it.
    explicit LibraryPane(std::shared_ptr<VPNConnectionManager> manager) : manager_(std::move(manager)) {}
    std::vector<ImportedConnection> imported;
    void importConnection(const platform::Data& profile, bool) override
    {
        // The profile goes over as text in the last argument. The fixed file name is where the
        // connection's name comes from: "Office.ovpn" becomes the "Office" that the test expects.
        auto made = manager_->importConnection("Office.ovpn", false, std::nullopt, false, true,
                                               std::string(profile.begin(), profile.end()));
        // A refused import adds nothing here, so it shows in the test as a wait for the first
        // entry that runs out.
        if (made) imported.push_back(*made);
    }
    void importFromServerFinished(ImportFromServer&) override {}

private:
    std::shared_ptr<VPNConnectionManager> manager_;
};

// Joins the connection manager's fixture to a real importer. Clicks on the sheet drive the
// importer, the importer hands the fetched profile to the pane, and the pane passes it to the
// fixture's manager, whose library the test then reads from disk.
class LibraryImportTest : public connectiontest::ManagerTest {
protected:
    // The URL session and the main loop run on real time here.
    void SetUp() override
    {
        unsetenv("DISPLAY");
        // server() takes its certificate and key from this folder, so an empty path has to stop
        // the test before the server is first asked for.
        ASSERT_FALSE(certificateFolder().empty());
        platform::Application::shared().setHost(host);
        corvantis::crypto::setServerTrustPrompt(presentServerTrustPanel);
        // Scripted before any connection is opened: the server presents a self-signed certificate,
        // and the question about it needs its answer ready.
        host->scriptModal(corvantis::crypto::serverTrustPanelMessage("Tamberlyn", "127.0.0.1"), answer(1));
        sheet = ImportFromServerSheet::make();
        sheet.parentWindow = std::make_shared<platform::Window>(platform::Rect(100, 100, 600, 500),
                                                                platform::WindowStyleMask::titled);
        pane = std::make_shared<LibraryPane>(manager);
        // The pane has to exist before the importer, and the importer before the sheet can be
        // connected to it.
        importer = ImportFromServer::create(sheet, pane);
        sheet.connect(importer);
    }
    void TearDown() override
    {
        // The importer goes first, while the trust prompt and the window host it works with are
        // still in place.
        importer.reset();
        corvantis::crypto::setServerTrustPrompt({});
        platform::Application::shared().setHost(nullptr);
    }
    static AccessServerFake& server()
    {
        // Built on the first call and the same server on later ones, so its script and its request
        // log are shared by whoever calls.
        static AccessServerFake fake(certificateFolder() / "library", (certificateFolder() / "self.pem").string(),
                                     (certificateFolder() / "self.key").string());
        return fake;
    }

    std::shared_ptr<platform::HeadlessWindowHost> host = std::make_shared<platform::HeadlessWindowHost>();
    ImportFromServerSheet sheet;
    std::shared_ptr<LibraryPane> pane;
    std::shared_ptr<ImportFromServer> importer;
};

} // namespace

TEST_F(LibraryImportTest, AProfileWithItsFilesInlineBecomesAConnectionOfTheLibrary)
{
    ASSERT_TRUE(server().started());
    const auto ca = corvantis::crypto::test::makeCA("Office CA");
    // The key block holds the CA's key, not the one belonging to the "user" certificate. The test
    // asks whether the blocks are written out as files, not whether they form a pair.
    const std::string profile = "client\ndev tun\nproto udp\nremote 10.0.0.1 1194\nremote-cert-tls server\n"
                                "<ca>\n" + ca.certificatePEM() + "</ca>\n<cert>\n" +
                                corvantis::crypto::test::makeCertificate({.commonName = "user"}, &ca).certificatePEM() +
                                "</cert>\n<key>\n" + ca.keyPEM() + "</key>\n";
    // Replies are used in order. The 404 answers the request for the typed address and leads to
    // the name and password; the 200 answers the request sent with them.
    server().script({{404, {}, ""}, {200, {{"Content-Type", "text/plain"}}, profile}});
    importer->importConnectionFromServer();
    sheet.addressField->setStringValue(server().address());
    sheet.importButton->performClick();
    // The name field shows only after the 404 has been handled, so the credentials can't be typed
    // before this wait ends.
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !sheet.nameField->isHidden(); }, 60s));
    sheet.nameField->setStringValue("user");
    sheet.passwordField->setStringValue("pw");
    sheet.importButton->performClick();
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !pane->imported.empty(); }, 60s));

    const auto& made = pane->imported.front();
    EXPECT_EQ(made.name, "Office");
    EXPECT_TRUE(manager->connection(made.uid));
    // The folder carries the connection's uid, not its display name.
    const fs::path folder = library() / made.uid;
    auto configuration = corvantis::OpenVPNConfiguration::fromReadURL(folder / "config.conf");
    ASSERT_TRUE(configuration);
    auto remote = configuration->getCommand("remote");
    ASSERT_TRUE(remote && !remote->empty());
    EXPECT_EQ(remote->front(), "10.0.0.1");
    for (const char* command : {"ca", "cert", "key"}) {
        // The inline block has to be gone from config.conf, with a command of one value in its
        // place that names a file in the same folder.
        EXPECT_FALSE(configuration->existsMultilineCommand(command)) << command;
        auto file = configuration->getCommand(command);
        ASSERT_TRUE(file && file->size() == 1u) << command;
        EXPECT_TRUE(fs::exists(folder / file->front())) << command;
    }
}

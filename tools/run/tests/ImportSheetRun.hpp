// The import sheet as the runs that import their connection drive it: on a headless host of
// this process's own, the server's trust panel for 127.0.0.1 answered with Continue, the
// recording pane taking what the import hands over. Left as it found it on the way out. And the
// application's own sheet, driven through its control socket as a user would.
#pragma once

#include "Tamberlyn/Importers/tests/ImportTestSupport.hpp"
#include "tools/run/tests/ApplicationRunTest.hpp"

#include "CorvantisCrypto/Certificates/ServerTrustPanel.hpp"

#include <functional>
#include <thread>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamberlynrun::test {

class ImportSheetRun {
public:
    enum class Web { none, loginWindows };

    // With loginWindows the sheet's web logins open the real login window.
    explicit ImportSheetRun(Web web) : web_(web)
    {
        using namespace importtest;
        platform::Application::shared().setHost(host);
        corvantis::crypto::setServerTrustPrompt(presentServerTrustPanel);
        if (web_ == Web::loginWindows) installImportWebWindows();
        host->scriptModal(corvantis::crypto::serverTrustPanelMessage("Tamberlyn", "127.0.0.1"), answer(1));
        sheet = ImportFromServerSheet::make();
        sheet.parentWindow =
            std::make_shared<platform::Window>(platform::Rect(0, 0, 600, 500), platform::WindowStyleMask::titled);
        importer = ImportFromServer::create(sheet, pane);
        sheet.connect(importer);
        importer->importConnectionFromServer();
    }
    ~ImportSheetRun()
    {
        importer.reset();
        if (web_ == Web::loginWindows) importtest::setImportWebWindows({});
        corvantis::crypto::setServerTrustPrompt({});
        platform::Application::shared().setHost(nullptr);
    }
    ImportSheetRun(const ImportSheetRun&) = delete;
    ImportSheetRun& operator=(const ImportSheetRun&) = delete;

    // The titles of the alerts shown so far.
    std::vector<std::string> alertTitles() const
    {
        std::vector<std::string> titles;
        for (const auto& r : host->modalRequests())
            if (r.kind == platform::ModalRequest::Kind::alert) titles.push_back(r.title);
        return titles;
    }
    // What the pane was handed first, nothing before that.
    std::optional<std::string> firstProfile() const
    {
        if (pane->imports.empty()) return std::nullopt;
        return pane->imports.front().profile;
    }

    std::shared_ptr<platform::HeadlessWindowHost> host = std::make_shared<platform::HeadlessWindowHost>();
    tamberlyn::ImportFromServerSheet sheet;
    std::shared_ptr<importtest::RecordingPane> pane = std::make_shared<importtest::RecordingPane>();
    std::shared_ptr<tamberlyn::ImportFromServer> importer;

private:
    Web web_;
};

// The application's "Import from Server…" sheet, from the Connections pane's Add menu.
class ApplicationImportSheet {
public:
    static constexpr const char* title = "Import from a VPN Server";

    explicit ApplicationImportSheet(ApplicationRun& run) : run_(run) {}

    // The sheet open in its address stage, the server type chosen; false when it is not shown.
    bool open(const std::string& serverType)
    {
        auto settings = openSettings(run_, ApplicationRun::connectionName);
        if (!settings || !contains(*settings, ApplicationRun::connectionName)) return false;
        if (!run_.nextMenuChoice("Add", "Import from Server…") || run_.control("press Settings\t+") != ok) return false;
        auto shown = run_.waitForReply("windows", [](const auto& titles) { return contains(titles, title); }, 10s);
        return shown && contains(*shown, title) && command("pop-up", serverType);
    }
    // The text into the sheet's shown editable field at that place (0 the address).
    bool type(int place, const std::string& text) const
    {
        return command("type-field", std::to_string(place) + "\t" + text);
    }
    bool press(const std::string& button) const { return command("press", button); }
    bool showing() const
    {
        auto titles = run_.control("windows");
        return titles && std::find(titles->begin(), titles->end(), title) != titles->end();
    }

    // Waits until `done`, accepting the trust panel for 127.0.0.1 whenever it shows; `done`'s
    // last answer.
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) const
    {
        const std::string panel = corvantis::crypto::serverTrustPanelMessage("Tamberlyn", "127.0.0.1");
        for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (done()) return true;
            if (auto titles = run_.control("windows"); titles && std::find(titles->begin(), titles->end(), panel) != titles->end())
                run_.control("alert " + panel + "\t0");
            std::this_thread::sleep_for(100ms);
        }
        return done();
    }
    // The status menu's rows that were not there before.
    std::vector<std::string> newRows(const std::vector<std::string>& before) const
    {
        std::vector<std::string> added;
        for (const auto& row : run_.control("rows").value_or(std::vector<std::string>{}))
            if (!row.empty() && std::find(before.begin(), before.end(), row) == before.end()) added.push_back(row);
        return added;
    }

private:
    bool command(const std::string& word, const std::string& rest) const
    {
        return run_.control(word + " " + title + "\t" + rest) == ok;
    }
    ApplicationRun& run_;
};

} // namespace tamberlynrun::test

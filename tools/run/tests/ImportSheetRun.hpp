// The import sheet as the runs that import their connection drive it: on a headless host of
// this process's own, the server's trust panel for 127.0.0.1 answered with Continue, the
// recording pane taking what the import hands over. Left as it found it on the way out.
#pragma once

#include "Tamberlyn/Importers/tests/ImportTestSupport.hpp"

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

} // namespace tamberlynrun::test

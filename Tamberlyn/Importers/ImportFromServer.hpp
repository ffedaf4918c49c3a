// One import of a connection from a VPN server: the pane's import sheet, the Access Server probe,
// the web and REST sign-ins with their challenges, server trust, cancel and the hand-over of the
// profile to the pane.
//
//   auto sheet = ImportFromServerSheet::make();        // the pane's controls, made once
//   auto importer = ImportFromServer::create(sheet, pane);
//   sheet.connect(importer);                           // Import and Cancel go to this importer
//   importer->importConnectionFromServer();
//
// Threads. Every field is the main queue's: the URL sessions' replies and trust challenges hop
// to the main queue before they touch anything (a trust question waits there for its answer,
// the session's queue waiting with it). Each reply handler keeps the importer alive.
#pragma once

#include "Tamberlyn/Importers/ImportFromServerSheet.hpp"
#include "Tamberlyn/OpenVPN/OpenVPNPrompts.hpp"
#include "Tamberlyn/WebAuth/Requester/WebAuthenticationDelegate.hpp"
#include "Tamberlyn/WebAuth/Requester/WebAuthenticationMode.hpp"

#include "platform/foundation/PropertyList.hpp"
#include "platform/foundation/URL.hpp"
#include "platform/http/URLSession.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvantis::crypto {
class Certificate;
}

namespace tamberlyn {

class ImportFromServer;
class StringRequestWindowController;
class WebAuthenticationWindowController;

enum class ImportFromServerType { openvpn, watchguard };

// The Connections pane.
class ImportFromServerDelegate {
public:
    virtual ~ImportFromServerDelegate() = default;
    // `asText`: the bytes are a configuration the importer rewrote; else the file the server sent.
    virtual void importConnection(const platform::Data& profile, bool asText) = 0;
    // The sheet is closed: the pane lets the importer go.
    virtual void importFromServerFinished(ImportFromServer& importer) = 0;
};

// Server certificates accepted during one import, each with the host it was accepted for.
using TrustedCertificateList = std::vector<std::pair<std::shared_ptr<corvantis::crypto::Certificate>, std::string>>;

// The login window an import opens belongs to Tamberlyn/WebAuth/Login, above this library; the
// application installs these at launch (installImportWebWindows there).
struct ImportWebWindows {
    std::function<std::shared_ptr<WebAuthenticationWindowController>()> create;
    std::function<void(WebAuthenticationWindowController&, const platform::URL& url,
                       std::shared_ptr<WebAuthenticationDelegate> delegate, bool hideWebView, WebAuthenticationMode mode,
                       TrustedCertificateList trustedCertsForSession, std::optional<std::string> expectedHost)>
        start;
    std::function<void(WebAuthenticationWindowController&)> close;
};
void setImportWebWindows(ImportWebWindows windows);
ImportWebWindows importWebWindows();

// The two-factor enrolment session as the import sees it: Cancel marks it cancelled and closes
// its window.
class TwoFactorEnrollmentSession {
public:
    virtual ~TwoFactorEnrollmentSession() = default;
    // Set on the main queue, read on the URL session's.
    std::atomic<bool> canceled = false;
    virtual void closeWindow() = 0;
};

// The enrolment is not built into this library: the starter installed here makes the session,
// which ends with the importer's retryImport() or twoFactorEnrollmentFailed(). Without one,
// Enroll ends the import.
using TwoFactorEnrollmentStarter = std::function<std::shared_ptr<TwoFactorEnrollmentSession>(
    const std::shared_ptr<ImportFromServer>& importer, const platform::URL& serverURL, const std::string& username,
    const std::string& password, TrustedCertificateList trustedCertsForSession)>;
void setTwoFactorEnrollmentStarter(TwoFactorEnrollmentStarter starter);
TwoFactorEnrollmentStarter twoFactorEnrollmentStarter();

// The query of the Access Server's web sign-in page: twelve items, "auth" three times.
std::vector<platform::URL::QueryItem> webAuthenticationQuery();

class ImportFromServer : public WebAuthenticationDelegate,
                         public ChallengeRequestDelegate,
                         public platform::URLSessionDelegate,
                         public std::enable_shared_from_this<ImportFromServer> {
public:
    enum class AuthenticationMethod { automatic, web, rest };

    // Profiles and replies are read up to this size; a longer one fails the request.
    static constexpr std::size_t maximumReplyLength = 4 * 1024 * 1024;

    static std::shared_ptr<ImportFromServer> create(const ImportFromServerSheet& sheet,
                                                    const std::shared_ptr<ImportFromServerDelegate>& delegate);
    ImportFromServer(const ImportFromServerSheet& sheet, const std::shared_ptr<ImportFromServerDelegate>& delegate);
    ~ImportFromServer() override;

    // --- button actions ---------------------------------------------------------------------
    void importConnectionFromServer();
    void importFromServerClicked();
    void cancelImportConnectionFromServer();

    // --- the sheet and the common plumbing ---------------------------------------------------
    void hideAuthenticationFields();
    void showAuthenticationFields();
    static std::optional<platform::URL> serverURL(const std::string& text);
    void probeAuthenticationMethod(const platform::URL& url);
    void send(const platform::URLRequest& request, bool isDownload);
    virtual void importFailed(const std::optional<std::string>& message);
    virtual void completeImport(const platform::Data& profile, bool asText);
    void endImport();
    void retryImport();
    bool isServerTrusted(const std::shared_ptr<corvantis::crypto::Certificate>& certificate, const std::string& host);
    void didReceiveChallenge(platform::URLSession& session, platform::URLSessionDataTask& task,
                             const platform::URLAuthenticationChallenge& challenge,
                             platform::ChallengeCompletionHandler completion) override;

    // --- the Access Server -------------------------------------------------------------------
    void importWithWebAuthentication(const platform::URL& url, bool skipProfilePath);
    // The URL (text) of a profile the web page announced.
    virtual void downloadProfile(const std::string& url);
    void importWithREST(const platform::URL& url);
    void handleChallengeReply(const std::string& text);
    void showChallengePrompt(const std::string& stateID, const std::string& challenge, const std::string& username);
    void answerChallenge(const std::string& username, const std::string& response, const std::string& stateID);
    void handleEnrollmentReply(const std::string& text);
    void startTwoFactorEnrollment();
    // "Two-Factor Enrollment Failed", then the import ends.
    void twoFactorEnrollmentFailed();

    // --- the WatchGuard server: SAML sign-in only ----------------------------------------------
    // Only the address's host is used; the requests always go to "https" on its default port.
    void checkWatchguardStatus(const platform::URL& url);
    void startWatchguardSAMLLogin(const platform::URL& url);
    // The success page's URL as the web window hands it over.
    virtual void processWatchguardSAMLResponse(const std::string& url);
    // The token stands in for the password: it goes into the query and into no log.
    void downloadWatchguardProfile(const std::string& url, const std::string& user, const std::string& token);
    void importWatchguardProfile(const platform::Data& archive, const std::string& host);

    // --- as the web window's requester ---------------------------------------------------------
    void addLogEntry(VPNGUIConnection::LogLevel, const std::string&) override {}
    std::string name() const override { return "Import"; }
    void webAuthenticationFailed(const std::string& reason) override;

    // --- as the prompt's delegate --------------------------------------------------------------
    void stringRequestAnswered(const std::string&, const std::string&) override {}
    void stringRequestCancelled(const std::string& reason) override;
    void challengeAnswered(const std::optional<std::string>& username, const std::string& response,
                           const std::string& reference) override;
    void staticChallengeAnswered(const std::optional<std::string>&, const std::optional<std::string>&,
                                 const std::string&, const std::string&) override {}
    void infoChallengeAnswered(const std::string&) override {}

    // The group of the five credential controls that are still there.
    std::vector<std::shared_ptr<platform::Control>> authenticationFields() const;

    // --- fields (main queue) -----------------------------------------------------------------
    std::weak_ptr<platform::Window> importFromServerWin;
    std::weak_ptr<platform::TextField> importFromServAddressField;
    std::weak_ptr<platform::PopUpButton> importFromServTypeMenu;
    std::weak_ptr<platform::TextField> importFromServNameField;
    std::weak_ptr<platform::TextField> importFromServPasswordField;
    std::weak_ptr<platform::TextField> authenticationTitleField, usernameTitleField, passwordTitleField;
    std::weak_ptr<platform::Window> parentWindow;
    std::weak_ptr<platform::Button> importFromServImportButton;
    std::weak_ptr<platform::ProgressIndicator> importFromServProgress;
    std::optional<platform::URL> importFromServerURL;
    std::shared_ptr<StringRequestWindowController> stringRequestWindow;
    std::shared_ptr<WebAuthenticationWindowController> webAuthenticationWindow;
    std::weak_ptr<ImportFromServerDelegate> delegate;
    bool processing = false;
    std::shared_ptr<platform::URLSessionDataTask> urlTask;
    std::shared_ptr<platform::URLSession> urlSession;
    TrustedCertificateList trustedCertsForSession;
    bool silenceAlert = false;
    AuthenticationMethod authenticationMethod = AuthenticationMethod::automatic;
    ImportFromServerType importFromServerType = ImportFromServerType::openvpn;
    std::shared_ptr<TwoFactorEnrollmentSession> openvpnASOnboarding;
    std::optional<std::string> watchguardSAMLIDPName;
    // The host the SAML sign-in was opened on; a result naming another is refused.
    std::optional<std::string> watchguardSignInHost;

private:
    void setBusy(bool busy);
    void closeWebWindow();
    void closeSheet();
    void authenticationFailed();
    std::shared_ptr<platform::URLSession> makeSession();
    void handleReply(const std::optional<platform::Data>& data, const std::shared_ptr<platform::URLResponse>& response,
                     const std::optional<platform::URLError>& error, bool isDownload);
    // Cancel ended the import, or a later one made a session of its own: the reply is dropped.
    bool isCurrentWatchguardReply(const std::weak_ptr<platform::URLSession>& session) const;
    void handleProbeReply(const platform::URL& url, const std::shared_ptr<platform::URLResponse>& response,
                          const std::optional<platform::URLError>& error);
};

// "Tamberlyn only sends a username and password over a secure (https) connection."
std::string insecureCredentialsMessage();

} // namespace tamberlyn

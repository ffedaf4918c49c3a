/*
 * Takes one import from the click on Import to the profile handed to the pane. For an Access
 * Server the first click sends a HEAD probe, and its reply picks the web sign-in or the name and
 * password fields; REST replies and profile downloads then come back through send() and
 * handleReply(). Success and failure both pass through endImport(), which resets the state for the
 * next attempt. Cancel reads processing to choose between aborting the work and closing the sheet,
 * and an aborted request's own failure normally brings the import to endImport().
 */
#include "Tamberlyn/Importers/ImportFromServer.hpp"
#include "CorvantisCrypto/Certificates/URLSessionTrust.hpp"

#include "Tamberlyn/Windows/StringRequestWindowController.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"

#include "CorvantisCore/Core/DataEncodings.hpp"
#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "CorvantisCrypto/Certificates/Certificate.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/LocalizedString.hpp"

#include <mutex>

namespace tamberlyn {

using corvantis::crypto::Certificate;

namespace {

// Guards both statics below. webWindows() and enrollmentStarter() hand out bare references without
// locking, so their callers must hold this mutex for as long as they use the reference.
std::mutex seamsMutex;
ImportWebWindows& webWindows()
{
    static ImportWebWindows windows;
    return windows;
}
TwoFactorEnrollmentStarter& enrollmentStarter()
{
    static TwoFactorEnrollmentStarter starter;
    return starter;
}

std::string text(const char* key) { return platform::localizedString(key); }

// The frame's origin is its bottom edge, so the height difference goes into y to keep the title
// bar where it is. With y 300 and height 200, a new height of 120 gives y 380, and the top stays
// at 500.
void resizeKeepingTop(platform::Window& window, double height, bool animate)
{
    platform::Rect frame = window.frame();
    frame.origin.y += frame.size.height - height;
    frame.size.height = height;
    window.setFrame(frame, true, animate);
}

// The sheet's controls are held weakly, so one that has gone is skipped without an error.
template <typename T> void setText(const std::weak_ptr<T>& field, const std::string& value)
{
    if (auto f = field.lock()) f->setStringValue(value);
}

} // namespace

void setImportWebWindows(ImportWebWindows windows)
{
    std::lock_guard lock(seamsMutex);
    webWindows() = std::move(windows);
}

void setTwoFactorEnrollmentStarter(TwoFactorEnrollmentStarter starter)
{
    std::lock_guard lock(seamsMutex);
    enrollmentStarter() = std::move(starter);
}

// The copy is made while the lock is held and called after it is released. A callback may
// therefore install new windows without deadlocking, and a replacement does not disturb a call
// under way.
ImportWebWindows importWebWindows()
{
    std::lock_guard lock(seamsMutex);
    return webWindows();
}

TwoFactorEnrollmentStarter twoFactorEnrollmentStarter()
{
    std::lock_guard lock(seamsMutex);
    return enrollmentStarter();
}

std::string insecureCredentialsMessage()
{
    return text("Tamberlyn only sends a username and password over a secure (https) connection.");
}

std::shared_ptr<ImportFromServer> ImportFromServer::create(const ImportFromServerSheet& sheet,
                                                           const std::shared_ptr<ImportFromServerDelegate>& delegate)
{
    return std::make_shared<ImportFromServer>(sheet, delegate);
}

// Controls, windows and delegate are kept as weak references: the importer doesn't prolong their
// lives, and each use has to lock first and cope with null.
ImportFromServer::ImportFromServer(const ImportFromServerSheet& sheet,
                                   const std::shared_ptr<ImportFromServerDelegate>& newDelegate)
    : importFromServerWin(sheet.window), importFromServAddressField(sheet.addressField),
      importFromServTypeMenu(sheet.typeMenu), importFromServNameField(sheet.nameField),
      importFromServPasswordField(sheet.passwordField), authenticationTitleField(sheet.authenticationTitleField),
      usernameTitleField(sheet.usernameTitleField), passwordTitleField(sheet.passwordTitleField),
      parentWindow(sheet.parentWindow), importFromServImportButton(sheet.importButton),
      importFromServProgress(sheet.progress), delegate(newDelegate)
{
}

// Cancels whatever the session still has in flight, since its delegate is this importer.
ImportFromServer::~ImportFromServer()
{
    if (urlSession) urlSession->invalidateAndCancel();
}

// --- the sheet ------------------------------------------------------------------------------------

std::vector<std::shared_ptr<platform::Control>> ImportFromServer::authenticationFields() const
{
    std::vector<std::shared_ptr<platform::Control>> fields;
    for (const auto& weak : {authenticationTitleField, usernameTitleField, passwordTitleField, importFromServNameField,
                             importFromServPasswordField})
        if (auto field = weak.lock()) fields.push_back(field);
    return fields;
}

// Puts the sheet back to its first stage before showing it: the method is automatic again, so the
// next click probes, and certificates accepted in an earlier import no longer count. Without a
// sheet or a parent nothing is changed.
void ImportFromServer::importConnectionFromServer()
{
    auto sheet = importFromServerWin.lock();
    auto parent = parentWindow.lock();
    if (!sheet || !parent) return;
    authenticationMethod = AuthenticationMethod::automatic;
    trustedCertsForSession.clear();
    hideAuthenticationFields();
    parent->beginSheet(*sheet);
}

// Back to the address-only stage. The credential fields are disabled as well as hidden, the
// address becomes editable again and takes the focus.
void ImportFromServer::hideAuthenticationFields()
{
    for (const auto& field : authenticationFields()) {
        field->setHidden(true);
        field->setEnabled(false);
    }
    auto address = importFromServAddressField.lock();
    if (address) address->setEnabled(true);
    if (auto sheet = importFromServerWin.lock()) {
        resizeKeepingTop(*sheet, ImportFromServerSheet::addressHeight, false);
        if (address) sheet->makeFirstResponder(address.get());
    }
}

// The address is locked while credentials are asked for, because the next click parses that field
// again: an edit here would send the name and password to a server that was not the one probed.
void ImportFromServer::showAuthenticationFields()
{
    for (const auto& field : authenticationFields()) {
        field->setHidden(false);
        field->setEnabled(true);
    }
    if (auto address = importFromServAddressField.lock()) address->setEnabled(false);
    if (auto sheet = importFromServerWin.lock()) {
        resizeKeepingTop(*sheet, ImportFromServerSheet::credentialsHeight, true);
        if (auto name = importFromServNameField.lock()) sheet->makeFirstResponder(name.get());
    }
}

// Leaves the Cancel button alone, so a running import can still be stopped.
void ImportFromServer::setBusy(bool busy)
{
    if (auto button = importFromServImportButton.lock()) button->setEnabled(!busy);
    if (auto progress = importFromServProgress.lock()) busy ? progress->startAnimation() : progress->stopAnimation();
}

void ImportFromServer::closeSheet()
{
    auto sheet = importFromServerWin.lock();
    if (!sheet) return;
    sheet->close();
    if (auto parent = parentWindow.lock()) parent->endSheet(*sheet);
}

// The member is emptied before the close callback runs, so a call that comes back here during
// closing finds no window and returns. With no callback installed the reference is simply dropped.
void ImportFromServer::closeWebWindow()
{
    auto window = std::move(webAuthenticationWindow);
    webAuthenticationWindow.reset();
    if (!window) return;
    ImportWebWindows windows = importWebWindows();
    if (windows.close) windows.close(*window);
}

// --- the address ----------------------------------------------------------------------------------

std::optional<platform::URL> ImportFromServer::serverURL(const std::string& typed)
{
    // Text without a scheme is parsed a second time with https in front; a scheme other than http
    // or https is refused. Plain http passes here, and the methods that send credentials check for
    // https themselves.
    auto components = platform::URL::parse(typed);
    if (!components) return std::nullopt;
    if (components->scheme().empty()) {
        components = platform::URL::parse("https://" + typed);
        if (!components) return std::nullopt;
    } else if (components->scheme() != "http" && components->scheme() != "https") {
        return std::nullopt;
    }
    const auto host = components->host();
    if (!host || host->empty()) return std::nullopt;
    // Everything but the user, the password and the query.
    std::string rebuilt = components->scheme() + "://";
    // A host with a colon in it is an IPv6 literal and needs its brackets back, or its last group
    // would read as a port.
    rebuilt += host->find(':') != std::string::npos ? "[" + *host + "]" : platform::percentEncode(*host, "!$&'()*+,;=");
    if (components->port()) rebuilt += ":" + std::to_string(*components->port());
    rebuilt += components->percentEncodedPath();
    if (components->fragment()) rebuilt += "#" + *components->fragment();
    // Parsed once more so that the caller gets a URL or nothing. For example, me@vpn:943/as?x=1
    // under https comes out as vpn:943/as under https.
    return platform::URL::parse(rebuilt);
}

namespace {

// The URL with one more path component, as a file-system path would get it.
platform::URL appendingPathComponent(const platform::URL& url, const std::string& component,
                                     const std::vector<platform::URL::QueryItem>& query)
{
    // One slash joins the parts whatever the address ended with: an empty path gives
    // "/openvpn-api/profile", while "/as" and "/as/" both give "/as/openvpn-api/profile". A
    // fragment is not carried over.
    std::string path = url.path();
    if (path.empty() || path.back() != '/') path += '/';
    path += component;
    return platform::URL::fromComponents(url.scheme(), url.host().value_or(""), url.port(), path, query);
}

} // namespace

// --- the Import button, the probe -------------------------------------------------------------------

void ImportFromServer::importFromServerClicked()
{
    // The same button serves every stage, so the address is read and parsed anew on each click and
    // authenticationMethod tells how far the import has come. An invalid address shows an alert
    // and leaves that state as it was.
    auto address = importFromServAddressField.lock();
    auto url = serverURL(address ? address->stringValue() : std::string());
    if (!url) {
        corvantis::syncOnMain([] {
            TamberlynUI::showAlert(text("Invalid Remote Server Address"),
                                   text("You must enter a valid address for the remote VPN server."));
        });
        return;
    }
    auto menu = importFromServTypeMenu.lock();
    // Index 1 is the WatchGuard entry; any other selection, or a menu that has gone, means an
    // Access Server. The provider name of an earlier sign-in is cleared before the new status
    // check.
    if (menu && menu->indexOfSelectedItem() == 1) {
        importFromServerType = ImportFromServerType::watchguard;
        watchguardSAMLIDPName.reset();
        checkWatchguardStatus(*url);
        return;
    }
    importFromServerType = ImportFromServerType::openvpn;
    // After a probe that found no web sign-in the method is rest, so the second click sends the
    // credentials instead of probing again.
    switch (authenticationMethod) {
    case AuthenticationMethod::automatic: probeAuthenticationMethod(*url); break;
    case AuthenticationMethod::web: importWithWebAuthentication(*url, false); break;
    case AuthenticationMethod::rest: importWithREST(*url); break;
    }
}

// The importer is the session's delegate, which brings the server trust questions to
// didReceiveChallenge(). shared_from_this() requires that a shared_ptr already owns the importer,
// as create() arranges.
std::shared_ptr<platform::URLSession> ImportFromServer::makeSession()
{
    return platform::URLSession::create(platform::URLSessionConfiguration::defaultConfiguration(), shared_from_this());
}

void ImportFromServer::probeAuthenticationMethod(const platform::URL& url)
{
    platform::URLRequest request(appendingPathComponent(url, "openvpn-api/profile", {}),
                                 platform::URLRequest::CachePolicy::useProtocolCachePolicy, 60);
    // The reply's headers alone decide the method, so no body is asked for.
    request.httpMethod = "HEAD";
    request.maximumBodyLength = maximumReplyLength;
    setBusy(true);
    processing = true;
    // Tasks of an earlier attempt are cancelled with their session. The new session is kept, and
    // send() goes on using it for the requests that follow.
    if (urlSession) urlSession->invalidateAndCancel();
    urlSession = makeSession();
    // The handler carries the probed URL along, so the sign-in goes to that server even if the
    // address field has changed since.
    urlTask = urlSession->dataTask(request, [self = shared_from_this(), url](auto, auto response, auto error) {
        platform::DispatchQueue::main()->async(
            [self, url, response, error] { self->handleProbeReply(url, response, error); });
    });
    urlTask->resume();
}

// The status code plays no part: any HTTP reply counts as contact, and the presence of the
// ovpn-webauth header decides. A value containing "CVPN" makes the sign-in page open at the
// address's own path, without the profile path.
void ImportFromServer::handleProbeReply(const platform::URL& url, const std::shared_ptr<platform::URLResponse>& response,
                                        const std::optional<platform::URLError>& error)
{
    auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response);
    if (!http || error) return importFailed(std::nullopt);
    if (auto webauth = http->value("ovpn-webauth")) {
        authenticationMethod = AuthenticationMethod::web;
        const bool cvpn = webauth->find("CVPN") != std::string::npos;
        // A Cancel may have come first.
        if (processing) importWithWebAuthentication(url, cvpn);
        return;
    }
    authenticationMethod = AuthenticationMethod::rest;
    // Nothing runs while the user types the credentials, so Cancel at this stage closes the sheet
    // instead of aborting a request.
    processing = false;
    showAuthenticationFields();
    setBusy(false);
}

// --- requests and replies -----------------------------------------------------------------------------

void ImportFromServer::send(const platform::URLRequest& request, bool isDownload)
{
    processing = true;
    // A session left by the probe or an earlier request is used again; one is made here if there
    // is none.
    if (!urlSession) urlSession = makeSession();
    // The size limit is set on a copy, so it holds for every request sent this way, whatever the
    // caller had set.
    platform::URLRequest capped = request;
    capped.maximumBodyLength = maximumReplyLength;
    urlTask = urlSession->dataTask(capped, [self = shared_from_this(), isDownload](auto data, auto response, auto error) {
        platform::DispatchQueue::main()->async([self, data = std::move(data), response, error, isDownload] {
            self->handleReply(data, response, error, isDownload);
        });
    });
    urlTask->resume();
}

void ImportFromServer::handleReply(const std::optional<platform::Data>& data,
                                   const std::shared_ptr<platform::URLResponse>& response,
                                   const std::optional<platform::URLError>& error, bool isDownload)
{
    auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response);
    if (!data || !http || error) return importFailed(std::nullopt);
    const int status = http->statusCode();
    // A 200 carries the profile itself, both for a REST request and for a download.
    if (status == 200) return completeImport(*data, false);
    // 401 and 403 have a meaning for REST requests alone, where the body may hold a challenge or
    // an enrolment demand. For a download they are failures like any other status.
    if (isDownload || (status != 401 && status != 403)) return importFailed(std::nullopt);
    auto body = corvantis::utf8String(corvantis::Data(data->begin(), data->end()));
    if (!body) return importFailed(std::nullopt);
    if (status == 401)
        handleChallengeReply(*body);
    else
        handleEnrollmentReply(*body);
}

// Without a message the general text about contacting the server is shown. After a Cancel the
// alert is skipped, but endImport() still runs, and that is what clears silenceAlert.
void ImportFromServer::importFailed(const std::optional<std::string>& message)
{
    if (!silenceAlert) {
        const std::string shown = message.value_or(text(
            "The remote server could not be contacted. Please make sure you have entered a valid server address and try again."));
        corvantis::syncOnMain([&] { TamberlynUI::showAlert(text("Connection Failed"), shown); });
    }
    endImport();
}

void ImportFromServer::completeImport(const platform::Data& profile, bool asText)
{
    // This block is queued before those of endImport() below, and the main queue runs them in
    // order: the pane has the profile and the sheet is closed before the controls are reset.
    platform::DispatchQueue::main()->async([self = shared_from_this(), profile, asText] {
        auto pane = self->delegate.lock();
        if (pane) pane->importConnection(profile, asText);
        self->closeSheet();
        setText(self->importFromServAddressField, "");
        setText(self->importFromServNameField, "");
        setText(self->importFromServPasswordField, "");
        // Last, because the pane lets the importer go here; self keeps it alive until the block
        // ends. If the pane no longer exists, the profile is dropped but the sheet has still been
        // closed.
        if (pane) pane->importFromServerFinished(*self);
    });
    endImport();
}

void ImportFromServer::endImport()
{
    // With the URL gone, an answer to a challenge that arrives late is ignored by
    // answerChallenge().
    importFromServerURL.reset();
    trustedCertsForSession.clear();
    auto self = shared_from_this();
    // Queued rather than done at once: endImport() is also reached from calls made by the web
    // window and the prompt, and releasing either right here could destroy it in the middle of its
    // own call. The address text is kept for another try.
    platform::DispatchQueue::main()->async([self] {
        self->closeWebWindow();
        self->setBusy(false);
        setText(self->importFromServNameField, "");
        setText(self->importFromServPasswordField, "");
        // An answered prompt is let go (it holds the importer as its delegate).
        if (self->stringRequestWindow &&
            !(self->stringRequestWindow->isWindowLoaded() && self->stringRequestWindow->window()->isVisible()))
            self->stringRequestWindow.reset();
    });
    // Reset without waiting for the queued blocks. Clearing silenceAlert here limits a Cancel's
    // silence to the import it stopped.
    silenceAlert = false;
    processing = false;
    authenticationMethod = AuthenticationMethod::automatic;
    platform::DispatchQueue::main()->async([self] { self->hideAuthenticationFields(); });
}

// While something runs, Cancel aborts it and leaves the sheet open; when idle, it closes and
// empties the sheet. Leaving during a request thus takes a second Cancel.
void ImportFromServer::cancelImportConnectionFromServer()
{
    if (!processing) {
        closeSheet();
        setText(importFromServAddressField, "");
        setText(importFromServNameField, "");
        setText(importFromServPasswordField, "");
        if (auto menu = importFromServTypeMenu.lock()) menu->selectItemAtIndex(0);
        // The fields are hidden without resizing the sheet or moving the focus, as it is already
        // closed; importConnectionFromServer() restores the height when it is next opened.
        for (const auto& field : authenticationFields()) {
            field->setHidden(true);
            field->setEnabled(false);
        }
        // Comes after the last use of the controls, since the pane drops the importer in this
        // call.
        if (auto pane = delegate.lock()) pane->importFromServerFinished(*this);
        return;
    }
    // Must precede the cancel: the aborted task reports an error, which leads to importFailed(),
    // and that would otherwise show "Connection Failed" for something the user asked for.
    silenceAlert = true;
    if (urlTask) urlTask->cancel();
    if (openvpnASOnboarding && !openvpnASOnboarding->canceled) {
        openvpnASOnboarding->canceled = true;
        openvpnASOnboarding->closeWindow();
    }
    setBusy(false);
    closeWebWindow();
    processing = false;
    // A WatchGuard stage ends here rather than through the cancelled request's failure: the
    // sign-in has no request in flight, and a reply already in is dropped, so nothing else would
    // end the import and clear the silence for the next one.
    if (importFromServerType == ImportFromServerType::watchguard) endImport();
}

// Starts again as if Import had been clicked. After an enrolment the method is still rest and the
// fields are still filled, so the same credentials are sent again.
void ImportFromServer::retryImport()
{
    platform::DispatchQueue::main()->async([self = shared_from_this()] { self->importFromServerClicked(); });
}

// --- server trust ----------------------------------------------------------------------------------

void ImportFromServer::didReceiveChallenge(platform::URLSession&, platform::URLSessionDataTask&,
                                           const platform::URLAuthenticationChallenge& challenge,
                                           platform::ChallengeCompletionHandler completion)
{
    using Disposition = platform::URLSessionAuthChallengeDisposition;
    // Each path calls completion exactly once. Challenges other than server trust get the system's
    // default handling, and a server without a usable certificate chain is refused.
    const auto& space = challenge.protectionSpace;
    if (space.authenticationMethod != platform::URLAuthenticationMethodServerTrust)
        return completion(Disposition::performDefaultHandling, std::nullopt);
    const auto leaf = space.serverTrust ? corvantis::crypto::linkedCertificateChain(space.serverTrust->certificates) : nullptr;
    if (!leaf) return completion(Disposition::cancelAuthenticationChallenge, std::nullopt);
    bool trusted = false;
    // The list is the main queue's; the question, if any, is asked there too.
    corvantis::syncOnMain([&, self = shared_from_this()] { trusted = self->isServerTrusted(leaf, space.host); });
    if (trusted) return completion(Disposition::useCredential, platform::URLCredential::forTrust(space.serverTrust));
    completion(Disposition::cancelAuthenticationChallenge, std::nullopt);
}

// Must run on the main queue, because the list has no lock of its own.
bool ImportFromServer::isServerTrusted(const std::shared_ptr<Certificate>& certificate, const std::string& host)
{
    if (!certificate) return false;
    // Certificate and host must both match: one accepted for host A is evaluated again when host B
    // presents it.
    for (const auto& [accepted, domain] : trustedCertsForSession)
        if (domain == host && accepted && *accepted == *certificate) return true;
    if (certificate->evaluateServerTrust(host, true, "Tamberlyn") != Certificate::CertificateTrustState::trusted)
        return false;
    // A refusal is not stored, so the next connection to that host evaluates the certificate
    // afresh.
    trustedCertsForSession.emplace_back(certificate, host);
    return true;
}

// --- the requesters' ends --------------------------------------------------------------------------

void ImportFromServer::webAuthenticationFailed(const std::string&) { endImport(); }

// Dismissing the prompt ends the import without an alert.
void ImportFromServer::stringRequestCancelled(const std::string&) { endImport(); }

// The reference is the state ID that showChallengePrompt() gave to the prompt, returned unchanged
// so that the server can match the answer to its challenge.
void ImportFromServer::challengeAnswered(const std::optional<std::string>& username, const std::string& response,
                                         const std::string& reference)
{
    answerChallenge(username.value_or(""), response, reference);
}

} // namespace tamberlyn

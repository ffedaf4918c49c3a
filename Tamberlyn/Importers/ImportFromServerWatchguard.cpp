// The WatchGuard Firebox's SSL VPN: the SAML status, the sign-in in the web window, the client
// archive's download and the configuration made from it.
#include "Tamberlyn/Importers/ImportFromServer.hpp"
#include "Tamberlyn/Importers/ProfileArchive.hpp"
#include "Tamberlyn/Importers/WatchguardReplies.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/LocalizedString.hpp"

namespace tamberlyn {

namespace {

// Adjacent literals at a call site join into one key, so rewording any part of a message changes
// the key that is looked up.
std::string text(const char* key) { return platform::localizedString(key); }

// Shared by the status query and the archive download, so the same body limit bounds both replies.
platform::URLRequest watchguardRequest(const platform::URL& url)
{
    platform::URLRequest request(url, platform::URLRequest::CachePolicy::useProtocolCachePolicy, 60);
    request.httpMethod = "GET";
    request.maximumBodyLength = ImportFromServer::maximumReplyLength;
    return request;
}

// An empty body counts as failure even with status 200, and so does any other status, such as 204.
// The cast yields null for a missing or non-HTTP response, and http is tested before its status is
// read.
bool isOK(const std::optional<platform::Data>& data, const std::shared_ptr<platform::URLResponse>& response,
          const std::optional<platform::URLError>& error)
{
    auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response);
    return data && !data->empty() && http && !error && http->statusCode() == 200;
}

} // namespace

// Tells a live reply from a stale one. If session A is replaced by B, A's cancelled request still
// completes with an error; A is not B, so that error is dropped instead of failing the new import.
// A session already destroyed locks to null, which cannot match because urlSession must be set.
bool ImportFromServer::isCurrentWatchguardReply(const std::weak_ptr<platform::URLSession>& session) const
{
    return processing && urlSession && urlSession == session.lock();
}

// First step of the chain: status, sign-in window, sign-in result, download, import. Only the host
// of the entered address is kept; a port or path typed with it is dropped, and the query goes to
// the root over https.
void ImportFromServer::checkWatchguardStatus(const platform::URL& url)
{
    setBusy(true);
    // Must be set before the reply is handled, since isCurrentWatchguardReply rejects replies
    // while it is false.
    processing = true;
    const auto host = url.host();
    if (!host || host->empty()) return importFailed(std::nullopt);
    const auto statusURL = platform::URL::fromComponents(
        "https", *host, std::nullopt, "/",
        {{"action", "sslvpn_logon"}, {"style", "fw_logon.xsl"}, {"fw_logon_type", "status"}});
    if (urlSession) urlSession->invalidateAndCancel();
    urlSession = makeSession();
    // The handler owns the importer, which therefore lives until the reply, but holds the session
    // weakly, just to compare it. The work moves to the main queue before any importer state is
    // touched.
    urlTask = urlSession->dataTask(watchguardRequest(statusURL), [self = shared_from_this(), url,
                                                                  session = std::weak_ptr(urlSession)](
                                                                     auto data, auto response, auto error) {
        platform::DispatchQueue::main()->async([self, url, session, data = std::move(data), response, error] {
            if (!self->isCurrentWatchguardReply(session)) return;
            if (!isOK(data, response, error)) return self->importFailed(std::nullopt);
            const auto status = readWatchguardStatus(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
            if (!status) return self->importFailed(std::nullopt);
            // SAML switched off, a missing provider name and an empty one all end with the same
            // message, because the download address cannot be made without the name.
            if (!status->samlEnabled || !status->idpName || status->idpName->empty())
                return self->importFailed(text("The WatchGuard server is not configured for SAML authentication. "
                                               "Tamberlyn only supports SAML enabled servers. Please contact your VPN "
                                               "administrator for assistance."));
            // Kept for downloadWatchguardProfile, which fails the import if it is unset.
            self->watchguardSAMLIDPName = status->idpName;
            self->startWatchguardSAMLLogin(url);
        });
    });
    urlTask->resume();
}

void ImportFromServer::startWatchguardSAMLLogin(const platform::URL& url)
{
    setBusy(true);
    const auto host = url.host();
    if (!host || host->empty()) return importFailed(std::nullopt);
    const auto signIn =
        platform::URL::fromComponents("https", *host, std::nullopt, "/auth/saml/login", {{"from", "sslvpn_client"}});
    closeWebWindow();
    ImportWebWindows windows = importWebWindows();
    // Both window functions are needed: one makes the window, the other loads the sign-in page
    // into it.
    if (!windows.create || !windows.start) return importFailed(std::nullopt);
    webAuthenticationWindow = windows.create();
    if (!webAuthenticationWindow) return importFailed(std::nullopt);
    // Set before the window starts, so that it is in place when processWatchguardSAMLResponse
    // reads the result against it.
    watchguardSignInHost = host;
    windows.start(*webAuthenticationWindow, signIn, shared_from_this(), false, WebAuthenticationMode::watchguard,
                  trustedCertsForSession, std::nullopt);
}

// A result that cannot be read for the sign-in host is reported as a failed authentication, not as
// a failed import. The url is passed on because the download takes its host from it.
void ImportFromServer::processWatchguardSAMLResponse(const std::string& url)
{
    const auto signIn = readWatchguardSAMLResult(url, watchguardSignInHost.value_or(std::string()));
    if (!signIn) return authenticationFailed();
    downloadWatchguardProfile(url, signIn->user, signIn->token);
}

void ImportFromServer::downloadWatchguardProfile(const std::string& url, const std::string& user,
                                                 const std::string& token)
{
    const auto page = platform::URL::parse(url);
    const auto host = page ? page->host() : std::nullopt;
    if (!host || host->empty() || !watchguardSAMLIDPName) return importFailed(std::nullopt);
    const auto download = platform::URL::parse(watchguardDownloadURL(*host, *watchguardSAMLIDPName, {user, token}));
    if (!download) return importFailed(std::nullopt);
    // The download gets its own session, and replies still pending on the former one no longer
    // match.
    processing = true;
    if (urlSession) urlSession->invalidateAndCancel();
    urlSession = makeSession();
    urlTask = urlSession->dataTask(watchguardRequest(*download), [self = shared_from_this(), host = *host,
                                                                  session = std::weak_ptr(urlSession)](
                                                                     auto data, auto response, auto error) {
        platform::DispatchQueue::main()->async([self, host, session, data = std::move(data), response, error] {
            if (!self->isCurrentWatchguardReply(session)) return;
            if (!isOK(data, response, error))
                return self->importFailed(text("The VPN configuration could not be downloaded from the remote server. "
                                               "Please make sure you have entered the correct server address and try "
                                               "again."));
            self->importWatchguardProfile(*data, host);
        });
    });
    urlTask->resume();
}

// Last step: unpacks the archive in memory and makes one configuration text from its members and
// the host. An unreadable archive gets a message of its own; one that opens but yields no
// configuration fails without specific text.
void ImportFromServer::importWatchguardProfile(const platform::Data& archive, const std::string& host)
{
    const auto members =
        readProfileArchive(std::string_view(reinterpret_cast<const char*>(archive.data()), archive.size()));
    if (!members)
        return importFailed(text("The downloaded VPN configuration could not be extracted or it was in an unexpected "
                                 "format. Please try again or contact your VPN administrator if the error persists."));
    const auto configuration = watchguardConfigurationText(*members, host);
    if (!configuration) return importFailed(std::nullopt);
    completeImport(platform::Data(configuration->begin(), configuration->end()), true);
}

} // namespace tamberlyn

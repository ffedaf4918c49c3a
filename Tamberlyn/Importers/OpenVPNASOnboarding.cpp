/*
 * Runs the sign-in as a chain in which each successful reply starts the next stage on the main
 * queue: fetch cookies, post the credentials, open the window. The stages share one cookie list,
 * filled from replies and redirects and written into later requests by hand. Request handlers hold
 * the session weakly and stop once it is canceled, so dropping or canceling it ends the chain
 * quietly. Trust challenges go through one decision that remembers accepted certificates for the
 * session's lifetime.
 */
#include "Tamberlyn/Importers/OpenVPNASOnboarding.hpp"
#include "CorvantisCrypto/Certificates/URLSessionTrust.hpp"

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "CorvantisCrypto/Certificates/Certificate.hpp"

#include "platform/dispatch/DispatchQueue.hpp"

#include <mutex>

namespace tamberlyn {

using corvantis::crypto::Certificate;
using Disposition = platform::URLSessionAuthChallengeDisposition;

namespace {

std::mutex makerLock;
// Built on first use, so it exists even if a maker is installed during static initialization. The
// reference may be used only while makerLock is held.
OnboardingWindowMaker& windowMaker()
{
    static OnboardingWindowMaker maker;
    return maker;
}

} // namespace

void setOnboardingWindowMaker(OnboardingWindowMaker maker)
{
    std::lock_guard lock(makerLock);
    windowMaker() = std::move(maker);
}

// Blanks are let through the escaping so the loop can turn them into plus signs. A plus in the
// value is already %2B by then, so the two stay distinct: "a b+c" becomes "a b%2Bc", then
// "a+b%2Bc".
std::string formEncode(const std::string& value)
{
    std::string encoded = platform::percentEncode(value, "* ");
    for (auto& c : encoded)
        if (c == ' ') c = '+';
    return encoded;
}

// Encoding each value separately keeps its own "&" and "=" from splitting the body: the password
// "a&b" is sent as "a%26b".
std::string signInBody(const std::string& username, const std::string& password)
{
    return "username=" + formEncode(username) + "&password=" + formEncode(password);
}

// Use this instead of the constructor, which leaves urlSession null while the request methods
// dereference it unchecked. The session takes the object as its delegate, so the object must
// already be owned by a shared pointer.
std::shared_ptr<OpenVPNASOnboarding> OpenVPNASOnboarding::create(const platform::URL& serverURL,
                                                                 const std::string& username,
                                                                 const std::string& password,
                                                                 const std::shared_ptr<ImportFromServer>& delegate,
                                                                 TrustedCertificateList trustedCertsForSession)
{
    auto onboarding = std::make_shared<OpenVPNASOnboarding>(serverURL, username, password, delegate,
                                                            std::move(trustedCertsForSession));
    // Cookies never reach a store: the session collects them and writes the Cookie field itself.
    auto configuration = platform::URLSessionConfiguration::ephemeral();
    configuration.httpCookieStorage = nullptr;
    configuration.httpCookieAcceptPolicy = platform::HTTPCookieStorage::AcceptPolicy::never;
    configuration.httpShouldSetCookies = false;
    onboarding->urlSession = platform::URLSession::create(configuration, onboarding);
    return onboarding;
}

// The caller must keep the returned session: the request's handler does not keep it alive, and
// without an owner the enrolment would stop at the first reply.
TwoFactorEnrollmentStarter OpenVPNASOnboarding::starter()
{
    return [](const std::shared_ptr<ImportFromServer>& importer, const platform::URL& url, const std::string& username,
              const std::string& password, TrustedCertificateList trusted) -> std::shared_ptr<TwoFactorEnrollmentSession> {
        auto onboarding = create(url, username, password, importer, std::move(trusted));
        onboarding->requestSessionCookies();
        return onboarding;
    };
}

OpenVPNASOnboarding::OpenVPNASOnboarding(const platform::URL& serverURL, std::string username, std::string password,
                                         const std::shared_ptr<ImportFromServer>& delegate,
                                         TrustedCertificateList trustedCertsForSession)
    : serverURL(serverURL),
      username(std::move(username)),
      password(std::move(password)),
      delegate(delegate),
      trustedCertsForSession(std::move(trustedCertsForSession))
{
}

OpenVPNASOnboarding::~OpenVPNASOnboarding()
{
    // Null if the object was constructed without create.
    if (urlSession) urlSession->invalidateAndCancel();
}

// Appends to the server's own path and keeps its port, while any query is dropped. An empty path
// gives "/__auth__", and "/portal" gives "/portal/__auth__".
platform::URL OpenVPNASOnboarding::withPathComponent(const std::string& component) const
{
    std::string path = serverURL.path();
    if (path.empty() || path.back() != '/') path += '/';
    return platform::URL::fromComponents(serverURL.scheme(), serverURL.host().value_or(""), serverURL.port(),
                                         path + component, {});
}

// Adds to what earlier replies brought, in order of arrival. A null or non-HTTP response adds
// nothing.
void OpenVPNASOnboarding::collectCookies(const std::shared_ptr<platform::URLResponse>& response, const platform::URL& url)
{
    auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response);
    if (!http) return;
    for (auto& cookie : platform::HTTPCookie::cookies(http->allHeaderFields(), url)) cookies.push_back(std::move(cookie));
}

// Silent after a cancel, and also when the importer no longer exists.
void OpenVPNASOnboarding::failed()
{
    if (canceled) return;
    if (auto importer = delegate.lock()) importer->twoFactorEnrollmentFailed();
}

// Neither the error nor the status is examined; what counts is whether a cookie arrived. Redirects
// passed on the way have already added theirs through willPerformHTTPRedirection, so the final
// reply need not carry one.
void OpenVPNASOnboarding::requestSessionCookies()
{
    platform::URLRequest request(serverURL, platform::URLRequest::CachePolicy::useProtocolCachePolicy, 10);
    request.httpMethod = "GET";
    request.maximumBodyLength = ImportFromServer::maximumReplyLength;
    std::weak_ptr<OpenVPNASOnboarding> weak = shared_from_this();
    currentTask = urlSession->dataTask(request, [weak](auto, auto response, auto) {
        auto self = weak.lock();
        if (!self || self->canceled) return;
        if (response) self->collectCookies(response, response->url());
        // Without a cookie the sign-in cannot succeed: reported rather than left busy.
        if (self->cookies.empty()) return self->failed();
        // The queued block owns the session, and canceled is tested again because a cancel can
        // come between the reply and this block.
        platform::DispatchQueue::main()->async([self] {
            if (!self->canceled) self->authenticate();
        });
    });
    currentTask->resume();
}

void OpenVPNASOnboarding::authenticate()
{
    platform::URLRequest request(withPathComponent("__auth__"), platform::URLRequest::CachePolicy::useProtocolCachePolicy,
                                 10);
    request.httpMethod = "POST";
    request.maximumBodyLength = ImportFromServer::maximumReplyLength;
    request.setValue("1", "X-OpenVPN");
    request.setValue("2", "X-CWS-Proto-Ver");
    request.setValue("application/x-www-form-urlencoded; charset=UTF-8", "Content-Type");
    // The URL session is configured not to send cookies, so without these fields the server could
    // not tie the sign-in to the earlier reply.
    for (auto& field : platform::HTTPCookie::requestHeaderFields(cookies)) request.allHTTPHeaderFields.push_back(field);
    const std::string body = signInBody(username, password);
    request.httpBody = std::vector<std::uint8_t>(body.begin(), body.end());
    std::weak_ptr<OpenVPNASOnboarding> weak = shared_from_this();
    currentTask = urlSession->dataTask(request, [weak](auto, auto response, auto error) {
        auto self = weak.lock();
        if (!self || self->canceled) return;
        if (response) self->collectCookies(response, response->url());
        auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response);
        // Status 200 alone is not enough: the window relies on the collected cookies, so an empty
        // list counts as a failure too.
        if (!error && http && http->statusCode() == 200 && !self->cookies.empty()) {
            platform::DispatchQueue::main()->async([self] {
                if (!self->canceled) self->showOnboardingWindow();
            });
            return;
        }
        self->failed();
    });
    currentTask->resume();
}

void OpenVPNASOnboarding::showOnboardingWindow()
{
    OnboardingWindowMaker maker;
    {
        // The maker is copied under the lock and called after its release. Called inside, a maker
        // that installed another maker would block on this non-recursive mutex.
        std::lock_guard lock(makerLock);
        maker = windowMaker();
    }
    // With no maker installed, or one that returns null, the enrolment fails here instead of
    // waiting for a window.
    webView = maker ? maker() : nullptr;
    if (!webView) return failed();
    webView->start(shared_from_this(), serverURL);
}

void OpenVPNASOnboarding::closeWindow()
{
    if (webView) webView->close();
}

// The completion receives the reply or the error unjudged, so the caller decides what a failed
// sign-out means. It is not called if the session is canceled or destroyed first.
void OpenVPNASOnboarding::logout(platform::DataTaskCompletionHandler completion)
{
    platform::URLRequest request(withPathComponent("__logout__"),
                                 platform::URLRequest::CachePolicy::useProtocolCachePolicy, 5);
    request.httpMethod = "POST";
    request.maximumBodyLength = ImportFromServer::maximumReplyLength;
    // Without its cookies the sign-out would end no session.
    for (auto& field : platform::HTTPCookie::requestHeaderFields(cookies)) request.allHTTPHeaderFields.push_back(field);
    // Set before the request starts, so that a redirect answering the sign-out is declined. It is
    // not reset, so later redirects on this session are declined as well.
    ignoreRedirects = true;
    std::weak_ptr<OpenVPNASOnboarding> weak = shared_from_this();
    currentTask = urlSession->dataTask(request, [weak, completion](auto data, auto response, auto error) {
        auto self = weak.lock();
        if (!self || self->canceled) return;
        if (completion) completion(std::move(data), std::move(response), std::move(error));
    });
    currentTask->resume();
}

void OpenVPNASOnboarding::willPerformHTTPRedirection(platform::URLSession&, platform::URLSessionDataTask& task,
                                                     const std::shared_ptr<platform::HTTPURLResponse>& response,
                                                     platform::URLRequest newRequest,
                                                     platform::RedirectCompletionHandler completion)
{
    // Cookies set by a redirecting reply must be taken here, since the request's handler sees just
    // the final response. Without a response, the task's current address serves as their origin.
    collectCookies(response, response ? response->url() : task.currentRequest().url);
    if (ignoreRedirects) return completion(std::nullopt);
    completion(std::move(newRequest));
}

void OpenVPNASOnboarding::didReceiveChallenge(platform::URLSession&, platform::URLSessionDataTask&,
                                              const platform::URLAuthenticationChallenge& challenge,
                                              platform::ChallengeCompletionHandler completion)
{
    handleChallenge(challenge, std::move(completion));
}

// Decides server trust alone and leaves other kinds of challenge to the default handling. A
// missing trust object or an unusable chain cancels the connection. Each path calls the completion
// exactly once, which the waiting connection depends on.
void OpenVPNASOnboarding::handleChallenge(const platform::URLAuthenticationChallenge& challenge,
                                          platform::ChallengeCompletionHandler completion)
{
    const auto& space = challenge.protectionSpace;
    if (space.authenticationMethod != platform::URLAuthenticationMethodServerTrust)
        return completion(Disposition::performDefaultHandling, std::nullopt);
    const auto leaf = space.serverTrust ? corvantis::crypto::linkedCertificateChain(space.serverTrust->certificates) : nullptr;
    if (!leaf) return completion(Disposition::cancelAuthenticationChallenge, std::nullopt);
    bool trusted = false;
    // The trust panel is the main thread's.
    corvantis::syncOnMain([&] { trusted = isTrusted(leaf, space.host); });
    if (trusted) return completion(Disposition::useCredential, platform::URLCredential::forTrust(space.serverTrust));
    completion(Disposition::cancelAuthenticationChallenge, std::nullopt);
}

// An earlier acceptance counts only for the same host and an equal certificate, so one accepted
// for host A is evaluated afresh when host B presents it.
bool OpenVPNASOnboarding::isTrusted(const std::shared_ptr<Certificate>& certificate, const std::string& host)
{
    if (!certificate) return false;
    for (const auto& [accepted, domain] : trustedCertsForSession)
        if (domain == host && accepted && *accepted == *certificate) return true;
    if (certificate->evaluateServerTrust(host, true, "Tamberlyn") != Certificate::CertificateTrustState::trusted)
        return false;
    // Remembered so that later requests to this host do not evaluate the certificate again.
    // Refusals are not stored, so a refused certificate is evaluated at the next challenge.
    trustedCertsForSession.emplace_back(certificate, host);
    return true;
}

} // namespace tamberlyn

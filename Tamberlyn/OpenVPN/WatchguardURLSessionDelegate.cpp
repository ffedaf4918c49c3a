/*
 * Answers the server-trust challenge of a WatchGuard request by accepting or refusing the server's
 * certificate for the requested host. The challenge's chain is reduced to its leaf, which is
 * looked up among the accepted pairs of certificate and host and evaluated if it is not there. An
 * accepted pair joins the list, so a later challenge can be answered from it. The mutex guards
 * that list.
 */
#include "Tamberlyn/OpenVPN/WatchguardURLSessionDelegate.hpp"
#include "CorvantisCrypto/Certificates/URLSessionTrust.hpp"

#include "CorvantisCrypto/Certificates/Certificate.hpp"

namespace tamberlyn {

using corvantis::crypto::Certificate;
using Disposition = platform::URLSessionAuthChallengeDisposition;

void WatchguardURLSessionDelegate::didReceiveChallenge(platform::URLSession&, platform::URLSessionDataTask&,
                                                       const platform::URLAuthenticationChallenge& challenge,
                                                       platform::ChallengeCompletionHandler completion)
{
    const auto& space = challenge.protectionSpace;
    if (space.authenticationMethod != platform::URLAuthenticationMethodServerTrust)
        return completion(Disposition::performDefaultHandling, std::nullopt);
    // Missing server trust and a chain without a leaf both give null, which cancels the challenge
    // instead of leaving it to the default handling.
    const auto leaf = space.serverTrust ? corvantis::crypto::linkedCertificateChain(space.serverTrust->certificates) : nullptr;
    if (!leaf) return completion(Disposition::cancelAuthenticationChallenge, std::nullopt);
    if (verifyServerCertificate(leaf, space.host))
        return completion(Disposition::useCredential, platform::URLCredential::forTrust(space.serverTrust));
    completion(Disposition::cancelAuthenticationChallenge, std::nullopt);
}

bool WatchguardURLSessionDelegate::verifyServerCertificate(const std::shared_ptr<Certificate>& certificate,
                                                           const std::string& host)
{
    if (!certificate) return false;
    if (isTrusted(*certificate, host)) return true;
    // Not under the lock: the evaluation may wait for the user.
    if (!evaluateServerTrust(*certificate, host)) return false;
    // Two calls evaluating the same pair at once may both append it; isTrusted stops at the first
    // match, so a duplicate changes no answer.
    std::lock_guard lock(mutex_);
    trustedCertsForSession_.emplace_back(certificate, host);
    return true;
}

WatchguardURLSessionDelegate::TrustedCertificates WatchguardURLSessionDelegate::trustedCertsForSession() const
{
    std::lock_guard lock(mutex_);
    return trustedCertsForSession_;
}

bool WatchguardURLSessionDelegate::isTrusted(const Certificate& certificate, const std::string& host) const
{
    std::lock_guard lock(mutex_);
    // Hosts are compared as exact strings and certificates by value, not by pointer; the null
    // check comes before the dereference.
    for (const auto& [trusted, trustedHost] : trustedCertsForSession_)
        if (trustedHost == host && trusted && *trusted == certificate) return true;
    return false;
}

bool WatchguardURLSessionDelegate::evaluateServerTrust(const Certificate& certificate, const std::string& host)
{
    return certificate.evaluateServerTrust(host, true, "Tamberlyn") == Certificate::CertificateTrustState::trusted;
}

} // namespace tamberlyn

// The server certificates the WatchGuard requests accept: one the user (or the system) accepted
// for a host once is accepted again for that host without asking; any other is evaluated, and
// the user may be asked. The list only grows; the login window gets a copy.
#pragma once

#include "Tamberlyn/OpenVPN/ConnectionWebLogins.hpp"

#include "platform/http/URLSession.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace tamberlyn {

class WatchguardURLSessionDelegate : public platform::URLSessionDelegate {
public:
    using TrustedCertificates = ConnectionWebLogin::TrustedCertificates;

    // Server trust: the chain linked leaf first, then verifyServerCertificate for the host.
    void didReceiveChallenge(platform::URLSession& session, platform::URLSessionDataTask& task,
                             const platform::URLAuthenticationChallenge& challenge,
                             platform::ChallengeCompletionHandler completion) override;
    // The leaf with its chain linked; may ask the user (and waits for the answer).
    virtual bool verifyServerCertificate(const std::shared_ptr<corvantis::crypto::Certificate>& certificate,
                                         const std::string& host);
    // Read on any thread.
    TrustedCertificates trustedCertsForSession() const;
    // Whether the user (or the system) accepted exactly this chain for the host.
    bool isTrusted(const corvantis::crypto::Certificate& certificate, const std::string& host) const;

protected:
    // The system's trust, or the user's answer when the system does not trust it.
    virtual bool evaluateServerTrust(const corvantis::crypto::Certificate& certificate, const std::string& host);

private:
    mutable std::mutex mutex_;
    TrustedCertificates trustedCertsForSession_;
};

} // namespace tamberlyn

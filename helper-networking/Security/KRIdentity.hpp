#pragma once

// A client certificate (with its chain) and its private key, as a TLS delegate supplies them.
// There are no keychain identities on Linux: nothing is ever added, so nothing is removed.

#include "helper-networking/Security/KRCertificate.hpp"
#include "helper-networking/Security/KRKey.hpp"

#include <memory>

namespace corvantis::crypto {
class Identity;
}

namespace kr {

class KRIdentity {
public:
    using IdentityRef = std::shared_ptr<corvantis::crypto::Identity>;

    // Nothing when the key is not a private key of the certificate's key type.
    static std::shared_ptr<KRIdentity> identityWithCertificate(std::shared_ptr<KRCertificate> certificate,
                                                               std::shared_ptr<KRKey> key);
    KRIdentity(IdentityRef identity, std::shared_ptr<KRCertificate> certificate, std::shared_ptr<KRKey> key);
    virtual ~KRIdentity() = default;

    virtual void setAutoRemoveFromKeychain(bool autoRemove) { autoRemove_ = autoRemove; }
    virtual const IdentityRef& secIdentityRef() const { return identity_; }
    virtual std::shared_ptr<KRCertificate> certificate() const { return certificate_; }
    virtual std::shared_ptr<KRKey> privateKey() const { return key_; }
    virtual bool addedToKeychain() const { return false; }
    virtual bool removeFromKeychain() { return true; }

private:
    IdentityRef identity_;
    std::shared_ptr<KRCertificate> certificate_;
    std::shared_ptr<KRKey> key_;
    bool autoRemove_ = false;
};

} // namespace kr

/*
 * Pairs a certificate with its private key, letting the certificate library accept or refuse the
 * match before the wrapper object is built.
 */
#include "helper-networking/Security/KRIdentity.hpp"

#include "CorvantisCrypto/Certificates/Identity.hpp"

namespace kr {

std::shared_ptr<KRIdentity> KRIdentity::identityWithCertificate(std::shared_ptr<KRCertificate> certificate,
                                                                std::shared_ptr<KRKey> key)
{
    // Null inputs are refused first because the key class is read here and both objects are
    // dereferenced below.
    if (!certificate || !key || key->keyClass() != KRKeyClassPrivate) return nullptr;
    auto identity = corvantis::crypto::Identity::create(certificate->secCertificateRef(), key->secKeyRef());
    if (!identity) return nullptr;
    // The moves come last, since the calls above still read both objects.
    return std::make_shared<KRIdentity>(std::move(identity), std::move(certificate), std::move(key));
}

KRIdentity::KRIdentity(IdentityRef identity, std::shared_ptr<KRCertificate> certificate, std::shared_ptr<KRKey> key)
    : identity_(std::move(identity)), certificate_(std::move(certificate)), key_(std::move(key))
{
}

} // namespace kr

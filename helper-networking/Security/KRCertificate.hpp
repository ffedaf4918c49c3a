/*
 * Declares a shared wrapper whose certificate is fixed at construction and whose link to the next
 * one may change later. Factories return null on bad input, and an object without a certificate
 * answers its queries with nothing, false, 0 or undecided. Holding the head keeps the linked
 * certificates alive.
 */
#pragma once

// One certificate of the certificate library, optionally the head of a chain through
// chainedCertificate. Reads DER, PEM (one block or several in a row), base64 and files, writes
// them back, reads the certificate's fields and evaluates trust for a host name against the
// system's CA bundle.

#include "helper-networking/Buffer/KRBuffer.hpp"
#include "helper-networking/Security/KRKey.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvantis::crypto {
// A forward declaration is enough because the header only holds shared pointers to it; code that
// calls into the certificate needs the library's own header.
class Certificate;
}

namespace kr {

// 0 trusted, 1 refused, 2 undecided.
using KRCertificateTrust = std::int32_t;
inline constexpr KRCertificateTrust KRCertificateTrustTrusted = 0, KRCertificateTrustRefused = 1,
                                    KRCertificateTrustUndecided = 2;

// The mutex member makes the class neither copyable nor movable, so objects are passed as shared
// pointers and duplicated with copy().
class KRCertificate {
public:
    using CertificateRef = std::shared_ptr<corvantis::crypto::Certificate>;
    using Date = std::chrono::system_clock::time_point;

    // Each gives nothing when the input does not make a certificate.
    static std::shared_ptr<KRCertificate> certificateWithSecCertificateRef(CertificateRef certificate);
    static std::shared_ptr<KRCertificate> certificateWithCopiedSecCertificateRef(const CertificateRef& certificate);
    static std::shared_ptr<KRCertificate> certificateWithDERData(const Data& data);
    static std::shared_ptr<KRCertificate> certificateWithPEMData(const Data& data);
    static std::shared_ptr<KRCertificate> certificateWithPEMString(const std::optional<std::string>& text);
    static std::shared_ptr<KRCertificate> initWithBase64EncodedData(const std::optional<Data>& data);
    // Accepts either PEM or DER and picks by content.
    static std::shared_ptr<KRCertificate> certificateWithData(const Data& data);
    static std::shared_ptr<KRCertificate> certificateWithCertificateFile(const std::filesystem::path& file);

    // Public so that make_shared can reach it. It accepts a null reference, which the factories
    // refuse, so the methods check for null themselves.
    explicit KRCertificate(CertificateRef certificate);

    // The returned reference is valid only as long as this object lives.
    const CertificateRef& secCertificateRef() const { return secCertificateRef_; }
    std::shared_ptr<KRCertificate> chainedCertificate() const;
    void setChainedCertificate(std::shared_ptr<KRCertificate> next);
    std::optional<std::string> subject() const { return std::nullopt; }

    std::optional<Data> certificateAsDER() const;
    std::optional<std::string> certificateAsBase64() const;
    std::optional<std::string> certificateAsPEM() const;
    // The other plural exports are built from this list and share its order.
    std::optional<std::vector<CertificateRef>> certificatesAsSecCertificateRef() const;
    std::optional<std::vector<Data>> certificatesAsDER() const;
    std::optional<std::vector<std::string>> certificatesAsBase64() const;
    std::optional<std::string> certificatesAsPEM() const;

    std::optional<std::string> commonName() const;
    std::optional<std::string> emailAddress() const;
    std::optional<std::string> shortDescription() const;
    std::optional<std::string> longDescription() const;
    std::optional<std::string> summary() const;
    std::optional<std::map<std::string, std::string>> issuer() const;
    std::optional<Data> serialNumber() const;
    std::optional<Date> notValidBefore() const;
    std::optional<Date> notValidAfter() const;
    bool expired() const;
    std::shared_ptr<KRKey> publicKey() const;
    std::optional<Data> publicKeyHash() const;

    KRCertificateTrust isTrustedBySystemForHostName(const std::string& host) const;
    bool isEqualToCertificate(const KRCertificate* other) const;
    bool operator==(const KRCertificate& other) const { return isEqualToCertificate(&other); }
    // Consistent with operator==, so both can serve an unordered container.
    std::size_t hash() const;
    std::optional<std::string> description() const { return longDescription(); }
    // This certificate alone, without its chain.
    std::shared_ptr<KRCertificate> copy() const;

private:
    // Not reassigned after construction, so it is read without the lock.
    CertificateRef secCertificateRef_;
    // Guards chainedCertificate_ alone; mutable so that the const getter can lock it.
    mutable std::mutex chainMutex_;
    std::shared_ptr<KRCertificate> chainedCertificate_;
};

} // namespace kr

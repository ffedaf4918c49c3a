/*
 * Turns DER, PEM, base64 or file bytes into certificate objects and writes them back out. The byte
 * and text factories all end in one DER parse, and several PEM blocks become a linked list with
 * the first block at its head. Field readers look at this object's own certificate, while the
 * plural exports, equality and trust evaluation first walk the links through
 * certificatesAsSecCertificateRef. The link is the only state that changes after construction, and
 * a mutex guards it.
 */
#include "helper-networking/Security/KRCertificate.hpp"

#include "CorvantisCrypto/Certificates/Base64.hpp"
#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "CorvantisCrypto/Certificates/DistinguishedName.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLKeyBacking.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLKey.hpp"
#include "CorvantisCrypto/Certificates/ServerTrust.hpp"

#include <openssl/sha.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>

namespace kr {

namespace {

namespace crypto = corvantis::crypto;

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// Gives an empty string for text that is all whitespace. Otherwise the length is last minus first
// plus one: for " ab " that is 2 - 1 + 1 = 2.
std::string trimmed(const std::string& text)
{
    const char* space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

} // namespace

KRCertificate::KRCertificate(CertificateRef certificate) : secCertificateRef_(std::move(certificate)) {}

std::shared_ptr<KRCertificate> KRCertificate::certificateWithSecCertificateRef(CertificateRef certificate)
{
    // certificateWithDERData passes its parse result straight in, so this check also turns a null
    // parse result into a null return.
    if (!certificate) return nullptr;
    return std::make_shared<KRCertificate>(std::move(certificate));
}

std::shared_ptr<KRCertificate> KRCertificate::certificateWithCopiedSecCertificateRef(const CertificateRef& certificate)
{
    if (!certificate) return nullptr;
    // Parses the DER again instead of sharing the caller's reference.
    return certificateWithDERData(certificate->derData());
}

std::shared_ptr<KRCertificate> KRCertificate::certificateWithDERData(const Data& data)
{
    // The OpenSSL backing is requested because publicKeyHash gives nothing for a key with another
    // backing.
    return certificateWithSecCertificateRef(
        crypto::Certificate::fromDerData(data, crypto::Certificate::PreferredBacking::openSSL));
}

std::shared_ptr<KRCertificate> KRCertificate::certificateWithPEMData(const Data& data)
{
    if (!isValidUTF8(data.data(), data.size())) return nullptr;
    return certificateWithPEMString(std::string(data.begin(), data.end()));
}

// Builds the chain in text order and returns its head, or null when there is no complete block.
// One block that fails to decode or parse discards the whole result, including the certificates
// already read. Text between blocks is skipped, and a begin marker with no end marker stops the
// scan but keeps what came before it.
std::shared_ptr<KRCertificate> KRCertificate::certificateWithPEMString(const std::optional<std::string>& text)
{
    if (!text) return nullptr;
    std::shared_ptr<KRCertificate> head, last;
    // Every block from a begin marker to the first end marker after it, in order.
    for (std::size_t from = 0;;) {
        const auto begin = text->find(kBegin, from);
        if (begin == std::string::npos) break;
        const auto bodyStart = begin + kBegin.size();
        const auto end = text->find(kEnd, bodyStart);
        if (end == std::string::npos) break;
        // The next search starts after this end marker, so each pass moves forward and the loop
        // must end.
        from = end + kEnd.size();
        std::string body;
        // Only line breaks are removed; spaces and other characters still reach the decoder.
        for (const char c : std::string_view(*text).substr(bodyStart, end - bodyStart))
            if (c != '\n' && c != '\r') body += c;
        auto der = crypto::base64Decoded(body);
        if (!der || der->empty()) return nullptr;
        auto certificate = certificateWithDERData(*der);
        if (!certificate) return nullptr;
        // Only the head is held locally; each later certificate is owned by the link of the one
        // before it.
        if (last) last->setChainedCertificate(certificate);
        else head = certificate;
        last = certificate;
    }
    return head;
}

// Unlike the PEM path, this hands the text to the decoder as it is, without removing line breaks
// first.
std::shared_ptr<KRCertificate> KRCertificate::initWithBase64EncodedData(const std::optional<Data>& data)
{
    if (!data || data->empty()) return nullptr;
    auto der = crypto::base64Decoded(std::string(data->begin(), data->end()));
    if (!der || der->empty()) return nullptr;
    return certificateWithDERData(*der);
}

std::shared_ptr<KRCertificate> KRCertificate::certificateWithData(const Data& data)
{
    // PEM is chosen only when the begin marker is the first thing after leading whitespace, so a
    // file with a note above the marker is parsed as DER. The DER branch gets the original bytes,
    // not the trimmed text, because a DER byte may happen to equal a whitespace character.
    if (isValidUTF8(data.data(), data.size())) {
        const std::string text = trimmed(std::string(data.begin(), data.end()));
        if (text.starts_with(kBegin)) return certificateWithPEMString(text);
    }
    return certificateWithDERData(data);
}

std::shared_ptr<KRCertificate> KRCertificate::certificateWithCertificateFile(const std::filesystem::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    if (!stream) return nullptr;
    Data bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad()) return nullptr;
    return certificateWithData(bytes);
}

std::shared_ptr<KRCertificate> KRCertificate::chainedCertificate() const
{
    // The shared pointer is copied under the lock, so the caller's link stays alive even if
    // another thread replaces it right after.
    std::lock_guard lock(chainMutex_);
    return chainedCertificate_;
}

// The new link must not lead back to this certificate: the chain walk stops only at a null link,
// and a cycle of shared pointers would never be freed.
void KRCertificate::setChainedCertificate(std::shared_ptr<KRCertificate> next)
{
    std::lock_guard lock(chainMutex_);
    chainedCertificate_ = std::move(next);
}

std::optional<Data> KRCertificate::certificateAsDER() const
{
    if (!secCertificateRef_) return std::nullopt;
    return secCertificateRef_->derData();
}

std::optional<std::string> KRCertificate::certificateAsBase64() const
{
    if (!secCertificateRef_) return std::nullopt;
    return secCertificateRef_->base64DER();
}

std::optional<std::string> KRCertificate::certificateAsPEM() const
{
    if (!secCertificateRef_) return std::nullopt;
    return secCertificateRef_->pemString();
}

// Gives nothing only when this certificate has no reference; a later link without one is skipped
// and the walk goes on. The order is this certificate first, then its links.
std::optional<std::vector<KRCertificate::CertificateRef>> KRCertificate::certificatesAsSecCertificateRef() const
{
    if (!secCertificateRef_) return std::nullopt;
    std::vector<CertificateRef> list;
    // Owns the link that the raw pointer refers to; without it, another thread changing the chain
    // could free that link during the walk.
    std::shared_ptr<KRCertificate> next;
    for (const KRCertificate* link = this; link; link = next.get()) {
        if (link->secCertificateRef_) list.push_back(link->secCertificateRef_);
        next = link->chainedCertificate();
    }
    return list;
}

std::optional<std::vector<Data>> KRCertificate::certificatesAsDER() const
{
    auto certificates = certificatesAsSecCertificateRef();
    if (!certificates) return std::nullopt;
    std::vector<Data> list;
    for (const auto& certificate : *certificates) list.push_back(certificate->derData());
    return list;
}

std::optional<std::vector<std::string>> KRCertificate::certificatesAsBase64() const
{
    auto certificates = certificatesAsSecCertificateRef();
    if (!certificates) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& certificate : *certificates) list.push_back(certificate->base64DER());
    return list;
}

std::optional<std::string> KRCertificate::certificatesAsPEM() const
{
    auto certificates = certificatesAsSecCertificateRef();
    if (!certificates) return std::nullopt;
    std::string text;
    for (const auto& certificate : *certificates) {
        // The separator goes before every certificate but the first, so the text gains no extra
        // line break at its end.
        if (!text.empty()) text += "\n";
        text += certificate->pemString();
    }
    return text;
}

std::optional<std::string> KRCertificate::commonName() const
{
    return secCertificateRef_ ? secCertificateRef_->commonName() : std::nullopt;
}

std::optional<std::string> KRCertificate::emailAddress() const
{
    return secCertificateRef_ ? secCertificateRef_->emailAddress() : std::nullopt;
}

std::optional<std::string> KRCertificate::shortDescription() const
{
    return secCertificateRef_ ? secCertificateRef_->shortDescriptionIfAvailable() : std::nullopt;
}

std::optional<std::string> KRCertificate::longDescription() const
{
    return secCertificateRef_ ? secCertificateRef_->longDescription() : std::nullopt;
}

std::optional<std::string> KRCertificate::summary() const
{
    return secCertificateRef_ ? secCertificateRef_->subjectSummary() : std::nullopt;
}

// Attributes that the issuer lacks are left out, so a certificate with a readable issuer name may
// still give an empty map.
std::optional<std::map<std::string, std::string>> KRCertificate::issuer() const
{
    auto name = secCertificateRef_ ? secCertificateRef_->issuer() : nullptr;
    if (!name) return std::nullopt;
    using Type = crypto::DistinguishedName::AttributeType;
    const std::pair<Type, const char*> keys[] = {
        {Type::countryName, "CountryName"},           {Type::stateOrProvinceName, "StateProvinceName"},
        {Type::localityName, "LocalityName"},         {Type::organizationName, "OrganizationName"},
        {Type::email, "EmailAddress"},                {Type::commonName, "CommonName"}};
    std::map<std::string, std::string> issuer;
    for (const auto& [type, key] : keys) {
        const auto found = name->attributes().find(type);
        // A later component with the same label replaces an earlier one.
        if (found != name->attributes().end() && !found->second.empty()) issuer[key] = found->second.back();
    }
    return issuer;
}

std::optional<Data> KRCertificate::serialNumber() const
{
    return secCertificateRef_ ? secCertificateRef_->serialNumberData() : std::nullopt;
}

std::optional<KRCertificate::Date> KRCertificate::notValidBefore() const
{
    auto date = secCertificateRef_ ? secCertificateRef_->notBefore() : std::nullopt;
    if (!date) return std::nullopt;
    // Drops the fraction of a second: 10.7 seconds after the epoch becomes 10.
    return std::chrono::time_point_cast<std::chrono::seconds>(*date);
}

std::optional<KRCertificate::Date> KRCertificate::notValidAfter() const
{
    auto date = secCertificateRef_ ? secCertificateRef_->notAfter() : std::nullopt;
    if (!date) return std::nullopt;
    return std::chrono::time_point_cast<std::chrono::seconds>(*date);
}

// A certificate without a readable end date counts as not expired, and so does one whose end is
// exactly now.
bool KRCertificate::expired() const
{
    const auto after = notValidAfter();
    return after && *after < std::chrono::system_clock::now();
}

std::shared_ptr<KRKey> KRCertificate::publicKey() const
{
    return secCertificateRef_ ? KRKey::keyWithSecKeyRef(secCertificateRef_->publicKey()) : nullptr;
}

// Gives a 20-byte SHA-1 digest of the key bytes alone, without the algorithm identifier that a
// SubjectPublicKeyInfo would add. Nothing is returned when the key has no OpenSSL backing.
std::optional<Data> KRCertificate::publicKeyHash() const
{
    auto key = secCertificateRef_ ? secCertificateRef_->publicKey() : nullptr;
    auto backing = key ? std::dynamic_pointer_cast<crypto::OpenSSLKeyBacking>(key->keyBacking()) : nullptr;
    if (!backing || !backing->opensslKey()) return std::nullopt;
    // The key's external form: PKCS#1 RSAPublicKey for RSA, the point for an EC key.
    unsigned char* external = nullptr;
    // Given a null pointer, OpenSSL allocates the buffer itself and stores its address, which is
    // why it is released with OPENSSL_free after hashing.
    const int size = i2d_PublicKey(backing->opensslKey()->key(), &external);
    if (size <= 0) return std::nullopt;
    Data digest(SHA_DIGEST_LENGTH);
    SHA1(external, static_cast<std::size_t>(size), digest.data());
    OPENSSL_free(external);
    return digest;
}

// Evaluates the whole chain, this certificate first, under the TLS policy for the host. Undecided
// also covers a missing certificate and a trust object that could not be created.
KRCertificateTrust KRCertificate::isTrustedBySystemForHostName(const std::string& host) const
{
    auto chain = certificatesAsSecCertificateRef();
    if (!chain) return KRCertificateTrustUndecided;
    auto trust = crypto::ServerTrust::create(*chain, crypto::ServerTrust::Policy::ssl(host));
    if (!trust) return KRCertificateTrustUndecided;
    trust->evaluate();
    using Result = crypto::ServerTrust::Result;
    // Unspecified is accepted just like proceed, while a result not named here falls to undecided
    // and never to trusted.
    switch (trust->trustResult()) {
    case Result::proceed:
    case Result::unspecified: return KRCertificateTrustTrusted;
    case Result::deny:
    case Result::fatalTrustFailure: return KRCertificateTrustRefused;
    default: return KRCertificateTrustUndecided;
    }
}

// Compares the DER of the full chains in order, so the same certificate with and without a chain
// is unequal. Two objects without a certificate are equal.
bool KRCertificate::isEqualToCertificate(const KRCertificate* other) const
{
    if (!other) return false;
    if (other == this) return true;
    return certificatesAsDER() == other->certificatesAsDER();
}

// Uses only this certificate's DER. Equal chains start with equal DER and so hash alike, while
// chains that differ only further down share a hash and are told apart by equality.
std::size_t KRCertificate::hash() const
{
    const auto der = certificateAsDER();
    if (!der) return 0;
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(der->data()), der->size()));
}

// The copy has no link, so it does not compare equal to an original that has a chain.
std::shared_ptr<KRCertificate> KRCertificate::copy() const
{
    auto der = certificateAsDER();
    return der ? certificateWithDERData(*der) : nullptr;
}

} // namespace kr

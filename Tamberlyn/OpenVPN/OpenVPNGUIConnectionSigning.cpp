// External certificates and keys: the identity the configuration's "system-identity" asks for,
// its certificate sent to OpenVPN, the signatures OpenVPN asks for during each TLS handshake,
// and the PKCS#11 identity list that OpenVPN offers for a choice.
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "Tamberlyn/OpenVPN/PKCS11ID.hpp"
#include "Tamberlyn/OpenVPN/internal/TextPieces.hpp"

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "CorvantisCrypto/Certificates/Base64.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/security/TokenIdentities.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

namespace tamberlyn {

namespace {

using corvantis::crypto::Identity;
using corvantis::crypto::IdentityList;
using corvantis::crypto::Key;
using Algorithm = Key::SignatureAlgorithm;

// Logged by both signRequest and processPKSign when a request cannot be used. Those paths then
// disconnect with kSignReason, which is also the reason given when the signing itself fails.
constexpr const char* kInvalidSignRequest = "Error: The sign data request was invalid";
constexpr const char* kSignReason = "Private Key Sign";

std::string lowercased(std::string text)
{
    // The lambda takes an unsigned char because std::tolower is undefined for the negative values
    // that a plain char can have for bytes outside ASCII.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trimmedBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string(text);
}

// Strips every single quote at either end rather than one matching pair, so 'abc gives abc as
// well. Quotes inside the text stay.
std::string trimmedQuotes(std::string_view text)
{
    while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
    while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
    return std::string(text);
}

// Infers the digest from its size in bytes when the request does not name one: 32 bytes give
// sha256. With any other length than these five, processPKSign falls back to plain ecdsa for ECDSA
// and chooses no algorithm for PSS.
std::optional<std::string> digestNameForLength(std::size_t length)
{
    switch (length) {
    case 20: return "sha1";
    case 28: return "sha224";
    case 32: return "sha256";
    case 48: return "sha384";
    case 64: return "sha512";
    default: return std::nullopt;
    }
}

// The lookup is case-sensitive and the tables use lower case, which is why processPKSign
// lowercases the parameter values it stores.
std::optional<Algorithm> byHash(const std::string& hash, const std::map<std::string, Algorithm>& table)
{
    auto found = table.find(hash);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

// A block that the key's raw operation may take: exactly the modulus's length, and a PKCS#1
// type 1 block (00 01 FF.. 00, at least eight FF) or an RSA-PSS encoding (ends in BC, its
// top bits above the modulus's clear). Anything else could make the key decrypt for a peer.
bool isPaddedBlock(std::span<const std::uint8_t> block, std::int64_t keySize)
{
    // Rounds the bits up to whole bytes: 2048 bits take 256 bytes, 2049 bits take 257. The size
    // test must come before block[0] is read; with at least 512 bits the length cannot be zero, so
    // an empty block is refused here.
    const auto length = static_cast<std::size_t>((keySize + 7) / 8);
    if (keySize < 512 || block.size() != length) return false;
    if (block[0] == 0x00 && block[1] == 0x01) {
        std::size_t i = 2;
        while (i < block.size() && block[i] == 0xff) ++i;
        // The FF bytes start at index 2, so i >= 10 means at least eight of them. The bound is
        // tested before block[i] because a block of FF to its very end has no closing zero to
        // read.
        return i >= 10 && i < block.size() && block[i] == 0x00;
    }
    // The encoded message has keySize - 1 bits.
    const int unusedBits = static_cast<int>(8 * length - static_cast<std::size_t>(keySize - 1));
    // For a 2048-bit key, 8 * 256 - 2047 leaves 1 unused bit and the mask is 0x80. For 2049 bits,
    // 8 * 257 - 2048 leaves 8, and the whole first byte must be zero. unusedBits stays between 1
    // and 8, so the shift stays between 0 and 7.
    const std::uint8_t topMask = static_cast<std::uint8_t>(0xff << (8 - unusedBits));
    return block.back() == 0xbc && (block[0] & topMask) == 0;
}

} // namespace

// --- the identity ----------------------------------------------------------------------------------

std::optional<IdentityList> OpenVPNGUIConnection::findSystemIdentity(const std::string& requirement)
{
    // The requirement reads term:value and is split at the first colon, so later colons stay in
    // the value. An empty optional means the requirement itself is unusable, an empty list that no
    // identity matched. processNeedCertificate depends on the difference: only the second can lead
    // to waiting for a token.
    const auto colon = requirement.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string term = lowercased(requirement.substr(0, colon));
    const std::string value = requirement.substr(colon + 1);

    const std::string domainText =
        lowercased(openVPNConfiguration->getFirstParameterOfMetaCommand("system-identity-domain").value_or("all"));
    KeychainDomain domain = keychainDomainIndex(domainText);
    // An unknown domain name widens the search to all keychains, the same as leaving the meta
    // command out.
    if (domain == KeychainDomain::none) domain = KeychainDomain::all;
    const IdentityList identities = keychainIdentities(domain);

    IdentityList matching;
    if (term == "subject" || term == "subj" || term == "issuer") {
        auto name = corvantis::crypto::DistinguishedName::fromString(value);
        if (!name) return std::nullopt;
        matching = term == "issuer" ? corvantis::crypto::identitiesMatchingIssuer(*name, identities)
                                    : corvantis::crypto::identitiesMatchingSubject(*name, identities);
    } else if (term == "thumbprint" || term == "fingerprint" || term == "thumb") {
        std::string fingerprint = value;
        // Lets a fingerprint be written in blank-separated groups. Other separators reach the
        // matcher as they stand.
        std::erase_if(fingerprint, [](char c) { return c == ' ' || c == '\t'; });
        matching = corvantis::crypto::identitiesMatchingFingerprint(fingerprint, identities);
    } else {
        return std::nullopt;
    }
    // Callers take front() without looking further, so entries without a certificate and expired
    // ones must be gone by now. The null tests come first because isExpired is called through the
    // pointer.
    std::erase_if(matching, [](const std::shared_ptr<Identity>& identity) {
        return !identity || !identity->certificate() || identity->certificate()->isExpired();
    });
    return matching;
}

// Stores the identity in the same block that sends its certificate, so that later signatures come
// from the key belonging to the certificate OpenVPN was given. The block is queued, and self keeps
// the connection alive until it has run. An identity without a certificate is dropped with no
// answer.
void OpenVPNGUIConnection::sendCertificate(const std::shared_ptr<Identity>& identity)
{
    if (!identity || !identity->certificate()) return;
    auto self = std::static_pointer_cast<OpenVPNGUIConnection>(shared_from_this());
    onLockQueueAsync([self, identity] {
        self->systemIdentity = identity;
        self->sendManagementLine("certificate\n" + identity->certificate()->pemString() + "\nEND\n");
    });
}

// Ends in one of three ways: the certificate of a matching identity is sent, a token is waited
// for, or the attempt is disconnected with a reason that tells a missing, an invalid and an
// unmatched requirement apart.
void OpenVPNGUIConnection::processNeedCertificate()
{
    const auto parameters = openVPNConfiguration->getMetaCommand("system-identity");
    if (!parameters || parameters->empty()) {
        disconnect(true, "No System Identity");
        return;
    }
    const std::string requirement = (*parameters)[0];
    const auto found = findSystemIdentity(requirement);
    if (!found) {
        addLogEntry(LogLevel::error, "The system identity requirement is invalid: " + requirement);
        disconnect(true, "Invalid System Identity Requirement");
        return;
    }
    if (!found->empty()) {
        // With several matches the first in list order is used; the user is not asked.
        sendCertificate(found->front());
        return;
    }
    if (parameters->size() >= 2 && (*parameters)[1] == "token") {
        // Nothing is sent or disconnected on this path. The call is synchronous, so the block may
        // use the local requirement by reference.
        corvantis::syncOnMain([&] { waitForTokenIdentity(requirement); });
        return;
    }
    addLogEntry(LogLevel::error, "No system identites were found matching: " + requirement);
    disconnect(true, "No Matching System Identity");
}

void OpenVPNGUIConnection::waitForTokenIdentity(const std::string& requirement)
{
    // The member is emptied before the old window closes, so code that runs during close() no
    // longer finds that window in tokenWindow. Without prompts no new one is opened.
    if (auto open = std::exchange(tokenWindow, nullptr)) open->close();
    if (prompts) tokenWindow = prompts->watchForToken(shared_from_this(), requirement);
}

// --- signatures ------------------------------------------------------------------------------------

void OpenVPNGUIConnection::signRequest(const std::string& data, std::optional<Algorithm> algorithm,
                                       const std::string& answer)
{
    // Shared end of both kinds of signing request. Each failure is logged and disconnects; the
    // answer is written only once a signature exists.
    const auto bytes = corvantis::crypto::base64Decoded(data);
    // The local copy keeps the identity, and with it the key referred to below, alive even if
    // systemIdentity is replaced during the signing.
    const auto identity = systemIdentity;
    if (!bytes || !identity || !identity->key()) {
        addLogEntry(LogLevel::error, kInvalidSignRequest);
        disconnect(true, kSignReason);
        return;
    }
    const Key& key = *identity->key();
    Key::SignatureResult result;
    // An RSA key with no algorithm counts as raw so that it is refused just below instead of
    // reaching the key. Raw RSA proper must pass isPaddedBlock first. Other key types go on to
    // key.sign even without an algorithm.
    const bool raw = key.keyType() == Key::KeyType::rsa && (!algorithm || *algorithm == Algorithm::rsaRaw);
    if (raw && !algorithm)
        result.error = "Unsupported algorithm for key type";
    else if (raw && !isPaddedBlock(*bytes, key.keySize()))
        result.error = "Invalid digest length for algorithm";
    else {
        // Created at the first signature and kept in the connection, so later signatures are given
        // the same TokenLogins object.
        if (!tokenLogins) tokenLogins = std::make_shared<platform::TokenLogins>();
        result = key.sign(*bytes, algorithm, *tokenLogins);
    }
    if (!result.signature) {
        addLogEntry(LogLevel::error, "Error: The data could not be signed. Reason: " + result.error.value_or("Unknown"));
        disconnect(true, kSignReason);
        return;
    }
    sendManagementLine(answer + "\n" + corvantis::crypto::base64Encoded(*result.signature) + "\nEND\n");
}

// This request names no algorithm, so PKCS#1 signing is fixed here. As that is not rsaRaw,
// signRequest does not apply isPaddedBlock to the data.
void OpenVPNGUIConnection::processRSASign(const std::string& data)
{
    signRequest(data, Algorithm::rsaRawPKCS1, "rsa-sig");
}

void OpenVPNGUIConnection::processPKSign(const std::vector<std::string>& fields)
{
    // The first field is the base64 data, the second the algorithm's name, and the rest are
    // optional name=value pairs. The first two are indexed below, so fewer cannot be processed.
    if (fields.size() < 2) {
        addLogEntry(LogLevel::error, kInvalidSignRequest);
        disconnect(true, kSignReason);
        return;
    }
    std::map<std::string, std::string> parameters;
    for (std::size_t i = 2; i < fields.size(); ++i) {
        const auto pieces = detail::splitAll(fields[i], '=');
        // Pieces that are not exactly a name and a value are skipped without failing the request.
        // A repeated name keeps its last value, and hashalg=SHA256 is stored as sha256.
        if (pieces.size() == 2 && !pieces[0].empty() && !pieces[1].empty()) parameters[pieces[0]] = lowercased(pieces[1]);
    }
    const auto bytes = corvantis::crypto::base64Decoded(fields[0]);
    const std::size_t length = bytes ? bytes->size() : 0;
    std::optional<std::string> hash;
    // A named hash wins over the one inferred from the data's length, even if the two disagree.
    if (auto found = parameters.find("hashalg"); found != parameters.end())
        hash = found->second;
    else
        hash = digestNameForLength(length);

    const std::string& name = fields[1];
    std::optional<Algorithm> algorithm;
    if (name == "ECDSA") {
        // A missing or unlisted hash is no error for ECDSA: value_or falls back to the plain ecdsa
        // algorithm, so this branch always sets one.
        algorithm = (hash ? byHash(*hash, {{"sha1", Algorithm::ecdsaSHA1},
                                           {"sha224", Algorithm::ecdsaSHA224},
                                           {"sha256", Algorithm::ecdsaSHA256},
                                           {"sha384", Algorithm::ecdsaSHA384},
                                           {"sha512", Algorithm::ecdsaSHA512}})
                          : std::nullopt)
                        .value_or(Algorithm::ecdsa);
    } else if (name == "RSA_NO_PADDING") {
        algorithm = Algorithm::rsaRaw;
    } else if (name == "RSA_PKCS1_PADDING") {
        algorithm = Algorithm::rsaRawPKCS1;
    } else if (name == "RSA_PKCS1_PSS_PADDING") {
        // Unlike ECDSA, PSS has no fallback. Without a known hash the algorithm stays empty, and
        // signRequest turns down an RSA key in that state.
        if (!hash) {
            addLogEntry(LogLevel::error, "Error: No Signing Hash Algorithm");
        } else {
            algorithm = byHash(*hash, {{"sha1", Algorithm::rsaPSSSHA1},
                                       {"sha224", Algorithm::rsaPSSSHA224},
                                       {"sha256", Algorithm::rsaPSSSHA256},
                                       {"sha384", Algorithm::rsaPSSSHA384},
                                       {"sha512", Algorithm::rsaPSSSHA512}});
            if (!algorithm) addLogEntry(LogLevel::error, "Error: Unsupported Signing Hash Algorithm: " + *hash);
        }
        const auto identity = systemIdentity;
        if (bytes && identity && identity->key()) {
            std::string requested = "auto";
            if (auto found = parameters.find("saltlen"); found != parameters.end()) requested = found->second;
            std::int64_t expected = static_cast<std::int64_t>(length);
            if (requested == "max" || requested == "auto") {
                // The encoded message has one bit less than the key, so this rounds keySize - 1 up
                // to bytes: 2048 bits give 256. With a 32-byte digest the largest salt is 256 - 32
                // - 2 = 222, which differs from 32 and brings the warning below. The warning does
                // not stop the signing.
                const std::int64_t encoded = (identity->key()->keySize() + 6) / 8;
                const std::int64_t largest = encoded - static_cast<std::int64_t>(length) - 2;
                expected = largest >= 1 ? largest : static_cast<std::int64_t>(length);
            }
            if (expected != static_cast<std::int64_t>(length))
                addLogEntry(LogLevel::error, "Warning: A PSS salt length other than digest length is not supported");
        }
    } else if (name == "ED25519") {
        addLogEntry(LogLevel::error, "Error: Signing using ED25519 not supported");
    } else if (name == "ED448") {
        addLogEntry(LogLevel::error, "Error: Signing using ED448 not supported");
    } else {
        addLogEntry(LogLevel::error, "Warning: Signing request using unknown algorithm: " + name);
    }
    // Also reached when no algorithm was chosen above, as for ED25519 or an unknown name, so those
    // branches only log the cause and signRequest decides the outcome.
    signRequest(fields[0], algorithm, "pk-sig");
}

// --- PKCS#11 identities ----------------------------------------------------------------------------

void OpenVPNGUIConnection::processPKCS11IDCount(const std::string& count)
{
    // Zero stands unless the whole text parses as a number, so 3x, an empty text or an overflowing
    // value all count as no identities. One leading plus is removed by hand because
    // std::from_chars does not accept it.
    pkcs11DeviceCount = 0;
    std::string_view text = count;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    if (!text.empty() && text.front() != '+') {
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size()) pkcs11DeviceCount = value;
    }
    auto self = std::static_pointer_cast<OpenVPNGUIConnection>(shared_from_this());
    if (*pkcs11DeviceCount < 1) {
        platform::DispatchQueue::main()->async([self] { self->presentEmptyPKCS11Chooser(); });
        return;
    }
    for (std::int64_t i = 0; i < *pkcs11DeviceCount; ++i) {
        // Checked on each round because the channel may go away while the requests are being sent.
        if (!channel()) break;
        sendManagementLine("pkcs11-id-get " + std::to_string(i) + "\n");
    }
}

void OpenVPNGUIConnection::processPKCS11IDEntry(const std::vector<std::string>& fields)
{
    // Each reply brings one entry, so the list grows over several calls and is created by the
    // first.
    if (!pkcs11Certificates) pkcs11Certificates.emplace();
    if (fields.size() >= 3) {
        const std::string idField = trimmedBlanks(fields[1]);
        const std::string blobField = trimmedBlanks(fields[2]);
        const auto idAt = idField.find("ID:");
        const auto blobAt = blobField.find("BLOB:");
        // OpenVPN always sends both; an entry without them is left out.
        if (idAt != std::string::npos && blobAt != std::string::npos) {
            // Skips the three characters of ID: and, below, the five of BLOB:, then the quotes
            // around the value.
            const std::string uri = trimmedQuotes(std::string_view(idField).substr(idAt + 3));
            const std::string blob = trimmedQuotes(std::string_view(blobField).substr(blobAt + 5));
            if (auto entry = PKCS11ID::create(blob, uri)) pkcs11Certificates->push_back(std::move(entry));
        }
    }
    // Opens the chooser once the entries kept are as many as processPKCS11IDCount stored, not
    // after the first reply.
    if (pkcs11DeviceCount && *pkcs11DeviceCount == static_cast<std::int64_t>(pkcs11Certificates->size())) {
        auto self = std::static_pointer_cast<OpenVPNGUIConnection>(shared_from_this());
        platform::DispatchQueue::main()->async([self] { self->presentPKCS11Chooser(); });
    }
}

void OpenVPNGUIConnection::presentPKCS11Chooser()
{
    // The list belongs to lockQueue, the window to the main thread.
    auto self = std::static_pointer_cast<OpenVPNGUIConnection>(shared_from_this());
    lockQueue->async([self] {
        // The window gets its own copy of the list, taken on lockQueue, so the main thread never
        // reads the member itself.
        auto identities = self->pkcs11Certificates.value_or(std::vector<std::shared_ptr<PKCS11ID>>{});
        platform::DispatchQueue::main()->async([self, identities] { self->showPKCS11Chooser(identities); });
    });
}

// Skips the trip through lockQueue because there is no list to read; processPKCS11IDCount posts it
// to the main queue directly.
void OpenVPNGUIConnection::presentEmptyPKCS11Chooser() { showPKCS11Chooser({}); }

void OpenVPNGUIConnection::showPKCS11Chooser(const std::vector<std::shared_ptr<PKCS11ID>>& identities)
{
    // An existing chooser is filled again instead of opening a second one. The cast gives null
    // both for no window and for one of another type, and then a new one is made, if there are
    // prompts to make it.
    auto chooser = std::dynamic_pointer_cast<CertificateChooser>(pkcs11Window);
    if (!chooser) {
        if (!prompts) return;
        chooser = prompts->makeCertificateChooser();
        pkcs11Window = chooser;
    }
    chooser->setUp(shared_from_this(), identities);
    chooser->show();
}

} // namespace tamberlyn

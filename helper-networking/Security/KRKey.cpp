#include "helper-networking/Security/KRKey.hpp"

#include "CorvantisCrypto/Certificates/Base64.hpp"
#include "CorvantisCrypto/Certificates/Key.hpp"
#include "CorvantisCrypto/Certificates/OpenSSL.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLKey.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLKeyBacking.hpp"
#include "CorvantisCrypto/Certificates/PEMHelpers.hpp"
#include "helper-networking/Buffer/KRLog.hpp"
#include "platform/security/SecItem.hpp"
#include "platform/security/SecKey.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>

namespace kr {

namespace {

namespace crypto = corvantis::crypto;

constexpr std::uint8_t kTagInteger = 2, kTagBitString = 3, kTagOctetString = 4, kTagOID = 6, kTagSequence = 16;
// Deeper nesting than any key structure has; keeps hostile input from exhausting the stack.
constexpr int kMaxSequenceDepth = 32;
// Far above what any exporter uses; a larger count from outside would hold the caller for minutes.
constexpr std::int64_t kMaxIterations = 1'000'000;

const char* const kPBES2 = "1.2.840.113549.1.5.13";
const char* const kPBKDF2 = "1.2.840.113549.1.5.12";
const char* const kDESEDE3CBC = "1.2.840.113549.3.7";

struct Field {
    KRDERValue value;
    std::uint8_t tagNumber;
    std::uint64_t length;
};

std::optional<Field> nextField(const Data& data, std::size_t offset)
{
    if (offset > data.size()) return std::nullopt;
    std::uint16_t header = 0;
    std::uint64_t length = 0;
    auto value = KRKey::parseNextDERField(data.data() + offset, data.size() - offset, &header, &length);
    if (!value) return std::nullopt;
    return Field{std::move(*value), static_cast<std::uint8_t>(header & 0x1F), length};
}

const Data* bytesOf(const KRDERValue& value) { return std::get_if<Data>(&value.value); }
const std::string* textOf(const KRDERValue& value) { return std::get_if<std::string>(&value.value); }
const KRDERList* listOf(const KRDERValue& value) { return std::get_if<KRDERList>(&value.value); }
const std::int64_t* numberOf(const KRDERValue& value) { return std::get_if<std::int64_t>(&value.value); }

KRDERList parseSequence(const Data& data, int depth)
{
    KRDERList list;
    std::size_t offset = 0;
    while (offset < data.size()) {
        auto field = nextField(data, offset);
        if (!field) break;
        offset += field->length;
        if (field->tagNumber == kTagSequence) {
            if (depth >= kMaxSequenceDepth) break;
            list.push_back(KRDERValue{parseSequence(*bytesOf(field->value), depth + 1)});
        } else {
            list.push_back(std::move(field->value));
        }
    }
    return list;
}

int evpTypeOf(KRKeyType keyType)
{
    switch (keyType) {
    case KRKeyTypeRSA: return EVP_PKEY_RSA;
    case KRKeyTypeDSA: return EVP_PKEY_DSA;
    case KRKeyTypeECDSA:
    case KRKeyTypeEC:
    case KRKeyTypeECSECPrimeRandom: return EVP_PKEY_EC;
    default: return EVP_PKEY_NONE;
    }
}

// The platform's key creation from raw bytes: every byte must belong to the key, of the kind asked.
KRKey::KeyRef makeKey(const Data& data, KRKeyType keyType, KRKeyClass keyClass)
{
    crypto::OpenSSL::initializeOnce();
    const int wanted = evpTypeOf(keyType);
    if (wanted == EVP_PKEY_NONE || data.empty()) return nullptr;
    if (keyClass != KRKeyClassPublic && keyClass != KRKeyClassPrivate) return nullptr;
    EVP_PKEY* key = nullptr;
    const unsigned char* cursor = data.data();
    const long size = static_cast<long>(data.size());
    if (keyClass == KRKeyClassPrivate) {
        key = d2i_AutoPrivateKey(nullptr, &cursor, size);
    } else {
        key = d2i_PUBKEY(nullptr, &cursor, size);
        if (!key && wanted == EVP_PKEY_RSA) {
            cursor = data.data();
            key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, size);
        }
    }
    if (!key) return nullptr;
    if (cursor != data.data() + data.size() || EVP_PKEY_get_base_id(key) != wanted) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    auto opensslKey = crypto::OpenSSLKey::create(
        key, keyClass == KRKeyClassPrivate ? crypto::Key::KeyClass::privateKey : crypto::Key::KeyClass::publicKey);
    return opensslKey ? crypto::Key::fromOpenSSLKey(opensslKey) : nullptr;
}

EVP_PKEY* evpOf(const KRKey::KeyRef& key)
{
    if (!key) return nullptr;
    auto backing = std::dynamic_pointer_cast<crypto::OpenSSLKeyBacking>(key->keyBacking());
    return backing && backing->opensslKey() ? backing->opensslKey()->key() : nullptr;
}

const EVP_MD* digestOf(std::uint32_t selector)
{
    switch (selector) {
    case KRPRFHmacSHA1: return EVP_sha1();
    case KRPRFHmacSHA224: return EVP_sha224();
    case KRPRFHmacSHA256: return EVP_sha256();
    case KRPRFHmacSHA384: return EVP_sha384();
    case KRPRFHmacSHA512: return EVP_sha512();
    default: return nullptr;
    }
}

std::optional<std::uint32_t> prfSelector(const std::string& oid)
{
    if (oid == "1.2.840.113549.2.7") return KRPRFHmacSHA1;
    if (oid == "1.2.840.113549.2.8") return KRPRFHmacSHA224;
    if (oid == "1.2.840.113549.2.9") return KRPRFHmacSHA256;
    if (oid == "1.2.840.113549.2.10") return KRPRFHmacSHA384;
    if (oid == "1.2.840.113549.2.11") return KRPRFHmacSHA512;
    return std::nullopt;
}

bool isKindWord(std::string_view word)
{
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// "([A-Z]+ )?(PUBLIC|PRIVATE) KEY": the kind word (may be empty) and whether it is PRIVATE.
std::optional<std::pair<std::string, bool>> keyLabel(std::string_view label)
{
    constexpr std::string_view suffix = " KEY";
    if (label.size() < suffix.size() || label.substr(label.size() - suffix.size()) != suffix) return std::nullopt;
    label.remove_suffix(suffix.size());
    std::string_view word;
    if (const auto space = label.find(' '); space != std::string_view::npos) {
        word = label.substr(0, space);
        label.remove_prefix(space + 1);
        if (!isKindWord(word)) return std::nullopt;
    }
    if (label != "PUBLIC" && label != "PRIVATE") return std::nullopt;
    return std::make_pair(std::string(word), label == "PRIVATE");
}

struct PEMBlock {
    std::string kind;
    bool isPrivate;
    std::string body;
};

// The first key block as the reader's pattern finds it: the leftmost begin line with a key label,
// up to the first end line with a key label after it (the two labels need not agree).
std::optional<PEMBlock> firstKeyBlock(std::string_view text)
{
    constexpr std::string_view begin = "-----BEGIN ", end = "-----END ", dashes = "-----";
    std::size_t searchFrom = 0;
    for (;;) {
        const auto start = text.find(begin, searchFrom);
        if (start == std::string_view::npos) return std::nullopt;
        searchFrom = start + 1;
        const auto labelStart = start + begin.size();
        const auto labelEnd = text.find(dashes, labelStart);
        if (labelEnd == std::string_view::npos) return std::nullopt;
        auto label = keyLabel(text.substr(labelStart, labelEnd - labelStart));
        if (!label) continue;
        const auto bodyStart = labelEnd + dashes.size();
        for (auto endAt = text.find(end, bodyStart); endAt != std::string_view::npos;
             endAt = text.find(end, endAt + 1)) {
            const auto endLabelStart = endAt + end.size();
            const auto endLabelEnd = text.find(dashes, endLabelStart);
            if (endLabelEnd == std::string_view::npos) return std::nullopt;
            if (!keyLabel(text.substr(endLabelStart, endLabelEnd - endLabelStart))) continue;
            std::string body;
            for (const char c : text.substr(bodyStart, endAt - bodyStart))
                if (c != '\n' && c != '\r') body += c;
            return PEMBlock{label->first, label->second, std::move(body)};
        }
        return std::nullopt;
    }
}

} // namespace

std::shared_ptr<KRKey> KRKey::keyWithSecKeyRef(KeyRef key)
{
    if (!key) return nullptr;
    return std::make_shared<KRKey>(std::move(key));
}

KRKey::KRKey(KeyRef key) : secKeyRef_(std::move(key)) { updateAttributesFromSecKeyRef(); }

std::shared_ptr<KRKey> KRKey::keyWithPKCS1Data(const Data& data, KRKeyType keyType, KRKeyClass keyClass)
{
    return keyWithData(data, std::nullopt, keyType, keyClass);
}

std::shared_ptr<KRKey> KRKey::keyWithData(const Data& data, const std::optional<Data>& container, KRKeyType keyType,
                                          KRKeyClass keyClass)
{
    // An EC private key inside PKCS#8 leaves its curve in the container, so the key is made
    // from the container when there is one.
    auto key = container ? makeKey(*container, keyType, keyClass) : nullptr;
    if (!key) key = makeKey(data, keyType, keyClass);
    if (!key) return nullptr;
    auto result = std::make_shared<KRKey>();
    result->secKeyRef_ = std::move(key);
    result->rawData_ = data;
    result->keyType_ = keyType;
    result->keyClass_ = keyClass;
    return result;
}

std::shared_ptr<KRKey> KRKey::keyWithPKCS8Data(const Data& data, KRKeyClass keyClass)
{
    KRKeyType keyType = KRKeyTypeUnknown;
    auto raw = PKCS8toPKCS1(data, keyClass, &keyType);
    if (!raw) return nullptr;
    return keyWithData(*raw, data, keyType, keyClass);
}

std::shared_ptr<KRKey> KRKey::keyWithPEMData(const Data& data)
{
    if (!isValidUTF8(data.data(), data.size())) return nullptr;
    return keyWithPEMString(std::string(data.begin(), data.end()));
}

std::shared_ptr<KRKey> KRKey::keyWithPEMString(const std::string& text)
{
    KRKeyClass keyClass = KRKeyClassUnknown;
    KRKeyType keyType = KRKeyTypeUnknown;
    std::optional<Data> container;
    auto raw = PEMToPKCS1(text, &keyClass, &keyType, &container);
    if (!raw) return nullptr;
    return keyWithData(*raw, container, keyType, keyClass);
}

std::optional<Data> KRKey::PEMToPKCS1(const std::string& text, KRKeyClass* keyClass, KRKeyType* keyType)
{
    return PEMToPKCS1(text, keyClass, keyType, nullptr);
}

std::optional<Data> KRKey::PEMToPKCS1(const std::string& text, KRKeyClass* keyClass, KRKeyType* keyType,
                                      std::optional<Data>* container)
{
    auto block = firstKeyBlock(text);
    if (!block) return std::nullopt;
    const KRKeyClass foundClass = block->isPrivate ? KRKeyClassPrivate : KRKeyClassPublic;
    if (keyClass) *keyClass = foundClass;
    // Decoded exactly: an extra byte would make the key's own DER reader refuse it.
    auto bytes = corvantis::crypto::base64Decoded(block->body);
    if (!bytes) return std::nullopt;
    const std::string& kind = block->kind;
    auto setType = [&](KRKeyType type) {
        if (keyType) *keyType = type;
        return std::optional<Data>(std::move(*bytes));
    };
    if (kind.empty() || kind == "ANY") {
        if (container) *container = *bytes;
        return PKCS8toPKCS1(*bytes, foundClass, keyType);
    }
    if (kind == "RSA") return setType(KRKeyTypeRSA);
    if (kind == "DSA") return setType(KRKeyTypeDSA);
    if (kind == "ECDSA" || kind == "EC") return setType(KRKeyTypeECDSA);
    if (kind == "ENCRYPTED" && block->isPrivate) {
        auto decrypted = decryptPKCS8(*bytes, keyWrappingPassphrase());
        if (!decrypted) return std::nullopt;
        if (container) *container = *decrypted;
        return PKCS8toPKCS1(*decrypted, KRKeyClassPrivate, keyType);
    }
    return std::nullopt;
}

std::optional<Data> KRKey::PKCS8toPKCS1(const Data& data, KRKeyClass keyClass, KRKeyType* keyType)
{
    auto outer = nextField(data, 0);
    if (!outer || outer->tagNumber != kTagSequence) return std::nullopt;
    const Data& content = *bytesOf(outer->value);
    std::size_t offset = 0;
    if (keyClass == KRKeyClassPrivate) {
        auto version = nextField(content, 0);
        if (!version || version->tagNumber != kTagInteger) return std::nullopt;
        offset = version->length;
    }
    auto algorithm = nextField(content, offset);
    if (!algorithm || algorithm->tagNumber != kTagSequence) return std::nullopt;
    auto oid = nextField(*bytesOf(algorithm->value), 0);
    if (!oid || oid->tagNumber != kTagOID) return std::nullopt;
    KRKeyType found = oidToKeyType(*textOf(oid->value));
    if (found == KRKeyTypeUnknown) found = KRKeyTypeRSA;
    auto key = nextField(content, offset + algorithm->length);
    if (!key || (key->tagNumber != kTagBitString && key->tagNumber != kTagOctetString)) return std::nullopt;
    if (keyType) *keyType = found;
    if (keyClass == KRKeyClassPrivate) return *bytesOf(key->value);
    return data;
}

std::optional<Data> KRKey::decryptPKCS8(const Data& data, const std::string& password)
{
    auto outer = nextField(data, 0);
    if (!outer || outer->tagNumber != kTagSequence) return std::nullopt;
    const Data& content = *bytesOf(outer->value);
    auto algorithm = nextField(content, 0);
    if (!algorithm || algorithm->tagNumber != kTagSequence) return std::nullopt;
    const Data& algorithmContent = *bytesOf(algorithm->value);
    auto oid = nextField(algorithmContent, 0);
    if (!oid || oid->tagNumber != kTagOID || *textOf(oid->value) != kPBES2) return std::nullopt;
    KRDERList parameters;
    if (auto field = nextField(algorithmContent, oid->length); field && field->tagNumber == kTagSequence)
        parameters = parseDERSequenceData(*bytesOf(field->value));
    auto encrypted = nextField(content, algorithm->length);
    if (!encrypted || (encrypted->tagNumber != kTagOctetString && encrypted->tagNumber != kTagBitString))
        return std::nullopt;
    if (parameters.size() < 2) return std::nullopt;

    const KRDERList* derivation = listOf(parameters[0]);
    if (!derivation || derivation->size() < 2 || !textOf((*derivation)[0]) || *textOf((*derivation)[0]) != kPBKDF2)
        return std::nullopt;
    const KRDERList* pbkdf2 = listOf((*derivation)[1]);
    if (!pbkdf2 || pbkdf2->size() < 2) return std::nullopt;
    const Data* salt = bytesOf((*pbkdf2)[0]);
    const std::int64_t* iterations = numberOf((*pbkdf2)[1]);
    if (!salt || !iterations || *iterations < 1 || *iterations > kMaxIterations) return std::nullopt;
    std::int64_t keyLength = 24;
    std::uint32_t prf = KRPRFHmacSHA1;
    for (std::size_t i = 2; i < pbkdf2->size(); ++i) {
        if (const auto* number = numberOf((*pbkdf2)[i]); number && i == 2) {
            keyLength = *number;
        } else if (const auto* function = listOf((*pbkdf2)[i]); function && !function->empty()) {
            // The pseudo-random function named here is the one the key was made with.
            const auto* name = textOf((*function)[0]);
            auto selector = name ? prfSelector(*name) : std::nullopt;
            if (!selector) return std::nullopt;
            prf = *selector;
        } else {
            return std::nullopt;
        }
    }
    if (keyLength != 24) return std::nullopt;

    const KRDERList* scheme = listOf(parameters[1]);
    if (!scheme || scheme->size() < 2 || !textOf((*scheme)[0]) || *textOf((*scheme)[0]) != kDESEDE3CBC)
        return std::nullopt;
    const Data* iv = bytesOf((*scheme)[1]);
    if (!iv) return std::nullopt;

    auto key = keyForPassword(password, *salt, static_cast<std::size_t>(keyLength),
                              static_cast<std::uint32_t>(*iterations), prf);
    if (!key) return std::nullopt;
    return DES3DecryptData(*bytesOf(encrypted->value), *iv, *key);
}

std::optional<Data> KRKey::keyForPassword(const std::string& password, const Data& salt, std::size_t keySize,
                                          std::uint32_t iterations, std::uint32_t hash)
{
    crypto::OpenSSL::initializeOnce();
    const EVP_MD* digest = digestOf(hash);
    if (!digest || keySize == 0 || iterations == 0) return std::nullopt;
    Data key(keySize);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), digest,
                          static_cast<int>(keySize), key.data()) != 1)
        return std::nullopt;
    return key;
}

std::optional<Data> KRKey::DES3DecryptData(const Data& data, const Data& iv, const Data& key)
{
    crypto::OpenSSL::initializeOnce();
    // A key of any other length is not the one the data was encrypted with.
    if (key.size() != 24 || iv.size() != 8 || data.empty()) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                              EVP_CIPHER_CTX_free);
    if (!context) return std::nullopt;
    Data plain(data.size() + 8);
    int written = 0, final = 0;
    if (EVP_DecryptInit_ex(context.get(), EVP_des_ede3_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_DecryptUpdate(context.get(), plain.data(), &written, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_DecryptFinal_ex(context.get(), plain.data() + written, &final) != 1)
        return std::nullopt;
    plain.resize(static_cast<std::size_t>(written + final));
    return plain;
}

std::optional<KRDERValue> KRKey::parseNextDERField(const Data& data, std::uint16_t* header, std::uint64_t* length)
{
    return parseNextDERField(data.data(), data.size(), header, length);
}

std::optional<KRDERValue> KRKey::parseNextDERField(const std::uint8_t* data, std::size_t size,
                                                   std::uint16_t* header, std::uint64_t* length)
{
    if (data == nullptr || size < 2) return std::nullopt;
    const std::uint8_t tag = data[0];
    const std::uint8_t tagNumber = tag & 0x1F;
    const std::uint8_t first = data[1];
    if (tagNumber == 31 || (first & 0x7F) == 0) return std::nullopt;
    std::uint64_t contentLength = first;
    std::uint64_t headerLength = 2;
    if (first >= 128) {
        const std::uint64_t count = first & 0x7F;
        if (count > 4 || size < 2 + count) return std::nullopt;
        contentLength = 0;
        for (std::uint64_t i = 0; i < count; ++i) contentLength = (contentLength << 8) | data[2 + i];
        headerLength = 2 + count;
    }
    // A long form can still say zero; no field has empty content, as with the short form.
    if (contentLength == 0) return std::nullopt;
    // In 64 bits against what remains: a length near 2^32 must not wrap round to a small one.
    if (contentLength > size - headerLength) return std::nullopt;
    if (header) *header = static_cast<std::uint16_t>(tag | (first << 8));
    if (length) *length = headerLength + contentLength;
    const std::uint8_t* content = data + headerLength;
    const Data bytes(content, content + contentLength);
    auto isASCII = [&] { return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 128; }); };
    switch (tagNumber) {
    case 1: return KRDERValue{static_cast<std::int64_t>(static_cast<std::int8_t>(content[0]))};
    case 2: {
        if (contentLength >= 5) return KRDERValue{bytes};
        std::int32_t number = static_cast<std::int8_t>(content[0]);
        for (std::uint64_t i = 1; i < contentLength; ++i)
            number = static_cast<std::int32_t>(static_cast<std::uint32_t>(number) << 8 | content[i]);
        return KRDERValue{static_cast<std::int64_t>(number)};
    }
    case 3:
        if (content[0] > 7) return std::nullopt;
        return KRDERValue{Data(bytes.begin() + 1, bytes.end())};
    case 4:
    case 16: return KRDERValue{bytes};
    case 5: return KRDERValue{KRDERNull{}};
    case 6: {
        auto oid = parseOid(bytes);
        if (!oid) return std::nullopt;
        return KRDERValue{*oid};
    }
    case 12:
        if (isValidUTF8(bytes.data(), bytes.size())) return KRDERValue{std::string(bytes.begin(), bytes.end())};
        return KRDERValue{bytes};
    case 18:
    case 19:
    case 20:
    case 22:
        if (isASCII()) return KRDERValue{std::string(bytes.begin(), bytes.end())};
        return KRDERValue{bytes};
    default: return std::nullopt;
    }
}

KRDERList KRKey::parseDERSequenceData(const Data& data) { return parseSequence(data, 0); }

std::optional<std::string> KRKey::parseOid(const Data& data)
{
    if (data.empty()) return std::nullopt;
    if (data.size() == 1) return std::to_string(data[0]);
    std::string text = data[0] >= 80 ? "2." + std::to_string(data[0] - 80)
                                     : std::to_string(data[0] / 40) + "." + std::to_string(data[0] % 40);
    std::uint64_t arc = 0;
    bool open = false;
    for (std::size_t i = 1; i < data.size(); ++i) {
        if (arc > (UINT64_MAX >> 7)) return std::nullopt;
        arc = (arc << 7) | (data[i] & 0x7F);
        open = (data[i] & 0x80) != 0;
        if (!open) {
            text += "." + std::to_string(arc);
            arc = 0;
        }
    }
    if (open) return std::nullopt;
    return text;
}

KRKeyType KRKey::oidToKeyType(const std::string& oid)
{
    static const std::array<const char*, 9> rsa = {
        "1.2.840.113549.1.1.1", "1.2.840.113549.1.1.2",  "1.2.840.113549.1.1.3",
        "1.2.840.113549.1.1.4", "1.2.840.113549.1.1.5",  "1.2.840.113549.1.1.11",
        "1.2.840.113549.1.1.12", "1.2.840.113549.1.1.13", "1.2.840.113549.1.1.14"};
    static const std::array<const char*, 4> dsa = {"1.2.840.10040.4.1", "1.2.840.10040.4.3",
                                                   "2.16.840.1.101.3.4.3.1", "2.16.840.1.101.3.4.3.2"};
    static const std::array<const char*, 6> ecdsa = {"1.2.840.10045.4.1",   "1.2.840.10045.4.3.1",
                                                     "1.2.840.10045.4.3.2", "1.2.840.10045.4.3.3",
                                                     "1.2.840.10045.4.3.4", "1.2.840.10045.2.1"};
    auto in = [&](const auto& list) { return std::find(list.begin(), list.end(), oid) != list.end(); };
    if (in(rsa)) return KRKeyTypeRSA;
    if (in(dsa)) return KRKeyTypeDSA;
    if (in(ecdsa)) return KRKeyTypeECDSA;
    return KRKeyTypeUnknown;
}

const std::string& KRKey::keyWrappingPassphrase()
{
    static const std::string passphrase = [] {
        crypto::OpenSSL::initializeOnce();
        std::array<unsigned char, 9> random{};
        if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
            krLog("Error: no random bytes for the key-wrapping passphrase");
            std::abort();
        }
        std::string letters;
        for (const auto byte : random) letters += static_cast<char>('a' + byte % 26);
        return letters;
    }();
    return passphrase;
}

std::string KRKey::keyTypeAsString(KRKeyType keyType)
{
    static const std::array<const char*, 12> names = {"Unknown", "RSA",  "DSA",  "AES",   "DES",   "3DES",
                                                      "RC4",     "RC2",  "CAST", "ECDSA", "EC",    "ECSECPrimeRandom"};
    if (keyType < 1 || keyType > 11) return "Unknown";
    return names[static_cast<std::size_t>(keyType)];
}

void KRKey::updateAttributesFromSecKeyRef()
{
    EVP_PKEY* key = evpOf(secKeyRef_);
    if (!key) return;
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: keyType_ = KRKeyTypeRSA; break;
    case EVP_PKEY_DSA: keyType_ = KRKeyTypeDSA; break;
    // The platform names its elliptic-curve keys with one value that the ECDSA entry matches first.
    case EVP_PKEY_EC: keyType_ = KRKeyTypeECDSA; break;
    default: keyType_ = KRKeyTypeUnknown; break;
    }
    keyClass_ = secKeyRef_->keyClass() == crypto::Key::KeyClass::privateKey ? KRKeyClassPrivate : KRKeyClassPublic;
    keySize_ = EVP_PKEY_get_bits(key);
}

std::int64_t KRKey::keySize()
{
    if (!secKeyRef_) return -1;
    if (keySize_ == -1) updateAttributesFromSecKeyRef();
    return keySize_;
}

std::optional<Data> KRKey::keyAsPKCS1() const
{
    if (!secKeyRef_) return std::nullopt;
    if (rawData_) return rawData_;
    EVP_PKEY* key = evpOf(secKeyRef_);
    if (!key) return std::nullopt;
    Data der;
    if (keyClass_ == KRKeyClassPrivate) {
        PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
        if (!info) return std::nullopt;
        unsigned char* out = nullptr;
        const int size = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
        PKCS8_PRIV_KEY_INFO_free(info);
        if (size <= 0) return std::nullopt;
        der.assign(out, out + size);
        OPENSSL_free(out);
    } else {
        unsigned char* out = nullptr;
        const int size = i2d_PUBKEY(key, &out);
        if (size <= 0) return std::nullopt;
        der.assign(out, out + size);
        OPENSSL_free(out);
    }
    return PKCS8toPKCS1(der, keyClass_ == KRKeyClassPrivate ? KRKeyClassPrivate : KRKeyClassPublic, nullptr);
}

std::optional<std::string> KRKey::keyAsBase64() const
{
    auto bytes = keyAsPKCS1();
    if (!bytes) return std::nullopt;
    return corvantis::crypto::base64Encoded(*bytes);
}

std::optional<std::string> KRKey::keyAsPEM() const
{
    auto bytes = keyAsPKCS1();
    if (!bytes) return std::nullopt;
    const char* kind = keyType_ == KRKeyTypeRSA ? "RSA" : keyType_ == KRKeyTypeDSA ? "DSA"
                                                       : keyType_ == KRKeyTypeECDSA ? "ECDSA" : nullptr;
    if (!kind || (keyClass_ != KRKeyClassPrivate && keyClass_ != KRKeyClassPublic)) return std::nullopt;
    const std::string label = std::string(kind) + (keyClass_ == KRKeyClassPrivate ? " PRIVATE KEY" : " PUBLIC KEY");
    return corvantis::crypto::pemText(label, *bytes);
}

namespace {

// The key as a key item of the helper's store, with the class and type its queries name;
// nothing for a kind or class the store does not hold.
struct KeyItem {
    std::shared_ptr<const platform::SecKey> key;
    platform::SecItem::KeyClass keyClass;
    platform::SecItem::KeyType keyType;
};

std::optional<KeyItem> keyItemOf(const KRKey::KeyRef& reference, KRKeyType keyType, KRKeyClass keyClass)
{
    using platform::SecItem;
    std::optional<SecItem::KeyType> type;
    switch (keyType) {
    case KRKeyTypeRSA: type = SecItem::KeyType::rsa; break;
    case KRKeyTypeECDSA:
    case KRKeyTypeEC:
    case KRKeyTypeECSECPrimeRandom: type = SecItem::KeyType::ec; break;
    default: break;
    }
    // Private for 2, public for 1, symmetric otherwise; the store holds no symmetric keys.
    const SecItem::KeyClass itemClass = keyClass == KRKeyClassPrivate  ? SecItem::KeyClass::privateKey
                                        : keyClass == KRKeyClassPublic ? SecItem::KeyClass::publicKey
                                                                       : SecItem::KeyClass::symmetric;
    EVP_PKEY* key = evpOf(reference);
    if (!type || itemClass == SecItem::KeyClass::symmetric || !key) return std::nullopt;
    unsigned char* out = nullptr;
    const int size = itemClass == SecItem::KeyClass::privateKey ? i2d_PrivateKey(key, &out) : i2d_PUBKEY(key, &out);
    if (size <= 0) return std::nullopt;
    auto item = platform::SecKey::createWithData({out, static_cast<std::size_t>(size)}, *type, itemClass);
    OPENSSL_clear_free(out, static_cast<std::size_t>(size));
    if (!item) return std::nullopt;
    return KeyItem{std::move(item), itemClass, *type};
}

// The query naming exactly this key: the store finds keys by their public half, which a
// private key shares with its public key, so the class and type belong to it too.
platform::SecItem::Query keyQuery(const KeyItem& item)
{
    platform::SecItem::Query query;
    query.itemClass = platform::SecItem::Class::key;
    query.keyClass = item.keyClass;
    query.keyType = item.keyType;
    query.valueRef = item.key;
    return query;
}

} // namespace

bool KRKey::inKeychain() const
{
    auto item = keyItemOf(secKeyRef_, keyType_, keyClass_);
    if (!item) return false;
    auto query = keyQuery(*item);
    query.returnAttributes = true;
    // Only a found key counts: a store that refuses to open holds nothing we could use.
    return platform::SecItem::copyMatching(query, nullptr) == platform::errSecSuccess;
}

bool KRKey::saveToKeychain()
{
    if (!secKeyRef_) return false;
    if (inKeychain()) return true;
    auto item = keyItemOf(secKeyRef_, keyType_, keyClass_);
    platform::OSStatus status = platform::errSecParam;
    if (item) {
        auto attributes = keyQuery(*item);
        attributes.returnAttributes = true;
        status = platform::SecItem::add(attributes);
    }
    if (status == platform::errSecSuccess) return true;
    krLog("Save error: Error Domain=NSOSStatusErrorDomain Code=" + std::to_string(status));
    return false;
}

bool KRKey::removeFromKeychain()
{
    if (!secKeyRef_) return false;
    if (!inKeychain()) return true;
    return platform::SecItem::remove(keyQuery(*keyItemOf(secKeyRef_, keyType_, keyClass_))) == platform::errSecSuccess;
}

} // namespace kr

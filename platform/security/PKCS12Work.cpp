#include "platform/security/PKCS12Work.hpp"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <optional>

namespace platform::detail {

namespace {

long iterationsOf(const ASN1_INTEGER* count)
{
    if (count == nullptr) return 1;
    // OpenSSL derives nothing for a count it cannot read or one below 1.
    const long value = ASN1_INTEGER_get(count);
    return value > 0 ? value : 0;
}

// The iterations an encryption's algorithm asks for; nothing for a derivation of another kind.
std::optional<long> iterationsOf(const X509_ALGOR* algorithm)
{
    if (algorithm == nullptr) return 0;
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    if (OBJ_obj2nid(object) != NID_pbes2) {
        // PKCS#12 and PKCS#5 v1 encryptions; a parameter that does not decode derives nothing.
        PBEPARAM* pbe = static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter));
        const long count = pbe ? iterationsOf(pbe->iter) : 0;
        PBEPARAM_free(pbe);
        return count;
    }
    PBE2PARAM* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter));
    if (pbe2 == nullptr) return 0;
    std::optional<long> count;
    if (OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_id_pbkdf2) {
        PBKDF2PARAM* kdf =
            static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
        count = kdf ? iterationsOf(kdf->iter) : 0;
        PBKDF2PARAM_free(kdf);
    }
    PBE2PARAM_free(pbe2);
    return count;
}

struct Budget {
    long left;
    bool spend(std::optional<long> iterations)
    {
        if (!iterations || *iterations > left) return false;
        left -= *iterations;
        return true;
    }
};

bool bagsWithin(const STACK_OF(PKCS12_SAFEBAG)* bags, Budget& budget)
{
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_pkcs8ShroudedKeyBag: {
            const X509_ALGOR* algorithm = nullptr;
            X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
            if (!budget.spend(iterationsOf(algorithm))) return false;
            break;
        }
        case NID_safeContentsBag:
            if (!bagsWithin(PKCS12_SAFEBAG_get0_safes(bag), budget)) return false;
            break;
        default:
            break;
        }
    }
    return true;
}

} // namespace

bool pkcs12IterationsWithin(const PKCS12* p12, const char* password, long limit)
{
    Budget budget{limit};
    const bool noPassword = password == nullptr || *password == '\0';
    if (PKCS12_mac_present(p12)) {
        const ASN1_INTEGER* count = nullptr;
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &count, p12);
        // Without a password both the absent and the empty one are tried.
        const long once = iterationsOf(count);
        if (!budget.spend(once) || (noPassword && !budget.spend(once))) return false;
        // The password the reader goes on with, as it chooses it.
        if (noPassword)
            password = PKCS12_verify_mac(const_cast<PKCS12*>(p12), nullptr, 0) ? nullptr : "";
    } else if (noPassword) {
        password = nullptr;
    }
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    if (safes == nullptr) return true;  // the reader stops here too
    bool within = true;
    for (int i = 0; within && i < sk_PKCS7_num(safes); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        const int kind = OBJ_obj2nid(safe->type);
        if (kind == NID_pkcs7_data) {
            bags = PKCS12_unpack_p7data(safe);
        } else if (kind == NID_pkcs7_encrypted) {
            const X509_ALGOR* algorithm = safe->d.encrypted && safe->d.encrypted->enc_data
                                              ? safe->d.encrypted->enc_data->algorithm
                                              : nullptr;
            within = budget.spend(iterationsOf(algorithm));
            if (within) bags = PKCS12_unpack_p7encdata(safe, password, -1);
        } else {
            continue;
        }
        // A safe that does not open ends the reader's work as it ends this walk.
        if (within && bags == nullptr) break;
        within = within && bagsWithin(bags, budget);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return within;
}

} // namespace platform::detail

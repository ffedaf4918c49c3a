#include "helper-networking/Security/KRKey.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

// Key bytes and PEM text come from files and peers. The field reader must stay inside the
// bytes it is given and report every field's length within them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::uint16_t header = 0;
    std::uint64_t length = 0;
    if (kr::KRKey::parseNextDERField(data, size, &header, &length) && (length < 2 || length > size))
        __builtin_trap();
    const kr::Data bytes(data, data + size);
    (void)kr::KRKey::parseDERSequenceData(bytes);
    kr::KRKeyType keyType = 0;
    (void)kr::KRKey::PKCS8toPKCS1(bytes, kr::KRKeyClassPrivate, &keyType);
    (void)kr::KRKey::PKCS8toPKCS1(bytes, kr::KRKeyClassPublic, &keyType);
    (void)kr::KRKey::decryptPKCS8(bytes, "password");
    if (auto key = kr::KRKey::keyWithPEMString(std::string(bytes.begin(), bytes.end()))) (void)key->keyAsPEM();
    return 0;
}

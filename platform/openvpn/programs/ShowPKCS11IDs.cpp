#include "ShowPKCS11IDs.hpp"

#include <openssl/evp.h>
#include <pkcs11-helper-1.0/pkcs11h-certificate.h>
#include <pkcs11-helper-1.0/pkcs11h-core.h>

#include <vector>

namespace platform {

namespace {

PKCS11H_BOOL refuseToken(void*, void*, const pkcs11h_token_id_t, const unsigned) { return FALSE; }
PKCS11H_BOOL refusePIN(void*, void*, const pkcs11h_token_id_t, const unsigned, char* const, const size_t) {
  return FALSE;
}

std::string base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return out;
}

}  // namespace

int showPKCS11IDs(const std::string& provider, std::ostream& out, std::ostream& diagnostics) {
  CK_RV rv = pkcs11h_initialize();
  if (rv != CKR_OK) {
    diagnostics << "PKCS#11: cannot initialize: " << pkcs11h_getMessage(rv) << "\n";
    return 1;
  }
  pkcs11h_setForkMode(FALSE);
  pkcs11h_setTokenPromptHook(refuseToken, nullptr);
  pkcs11h_setPINPromptHook(refusePIN, nullptr);
  int status = 0;
  rv = pkcs11h_addProvider(provider.c_str(), provider.c_str(), FALSE, PKCS11H_PRIVATEMODE_MASK_AUTO,
                           PKCS11H_SLOTEVENT_METHOD_AUTO, 0, FALSE);
  if (rv != CKR_OK) {
    diagnostics << "PKCS#11: cannot load provider " << provider << ": " << pkcs11h_getMessage(rv) << "\n";
    status = 1;
  } else {
    pkcs11h_certificate_id_list_t certificates = nullptr;
    rv = pkcs11h_certificate_enumCertificateIds(PKCS11H_ENUM_METHOD_CACHE_EXIST, nullptr, 0, nullptr, &certificates);
    if (rv != CKR_OK) {
      diagnostics << "PKCS#11: cannot list certificates: " << pkcs11h_getMessage(rv) << "\n";
      status = 1;
    }
    for (auto entry = certificates; entry; entry = entry->next) {
      const pkcs11h_certificate_id_t id = entry->certificate_id;
      size_t size = 0;
      if (pkcs11h_certificate_serializeCertificateId(nullptr, &size, id) != CKR_OK || size == 0) continue;
      std::vector<char> text(size);
      if (pkcs11h_certificate_serializeCertificateId(text.data(), &size, id) != CKR_OK) continue;
      out << "Serialized id: " << std::string(text.data()) << "\n";
      if (id->certificate_blob && id->certificate_blob_size > 0)
        out << "Blob: " << base64(id->certificate_blob, id->certificate_blob_size) << "\n";
    }
    pkcs11h_certificate_freeCertificateIdList(certificates);
  }
  out.flush();
  pkcs11h_terminate();
  return status;
}

}  // namespace platform

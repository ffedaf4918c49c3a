// "--show-pkcs11-ids <provider>": the certificates of one PKCS#11 provider, each as
// "Serialized id: <id>" (pkcs11-helper's form, as "pkcs11-id" takes it) and "Blob: <base64 DER>".
// Never logs in, asks for a PIN or reads standard input.
#pragma once

#include <ostream>
#include <string>

namespace platform {

// Exit status: 0 after listing (possibly nothing), 1 when the provider cannot be used.
int showPKCS11IDs(const std::string& provider, std::ostream& out, std::ostream& diagnostics);

}  // namespace platform

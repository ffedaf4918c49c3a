// What the OpenVPN program's "--show-pkcs11-ids" listing says, and the providers field's text
// as the list of provider paths to ask it about.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tamberlyn {

class PKCS11ID;

// The certificates of the listing's lines, in order: each "Serialized id:" line names the
// certificate of the next "Blob:" line (base64 DER). A later id replaces a pending one; a blob
// with no pending id, or one that is not a certificate, is skipped together with its id.
std::vector<std::shared_ptr<PKCS11ID>> parsePKCS11Listing(const std::vector<std::string>& lines);

// One path per provider: a double-quoted run is one provider without its quotes, so that a
// path with a blank stays whole; other text splits at blanks and tabs.
std::vector<std::string> splitPKCS11Providers(const std::string& text);

}  // namespace tamberlyn

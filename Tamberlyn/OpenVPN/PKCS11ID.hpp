// A certificate object on a PKCS#11 token as OpenVPN names it: the identifier text exactly as
// OpenVPN gave it (what goes back to OpenVPN when the user chooses it), the same text read as a
// PKCS#11 URI (RFC 7512) for the choosers' texts, and the certificate. Values; never changed.
//
//   auto entry = PKCS11ID::create(base64DER, "pkcs11:token=My%20Card;id=%01");  // null: no certificate
//   entry->uri.token;        // "My Card"
//   entry->displayName();    // "Alice (Example)"
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::crypto {
class Certificate;
}

namespace tamberlyn {

struct PKCS11URI {
  std::optional<std::string> model;
  std::optional<std::string> token;
  std::optional<std::string> manufacturer;
  std::optional<std::string> serial;
  std::optional<std::vector<std::uint8_t>> id;
  std::optional<std::string> object;
  std::optional<std::string> type;
  // Every other path attribute, by its lower-case name.
  std::map<std::string, std::string> extraAttributes;

  // Never fails: text that is not a PKCS#11 URI gives fewer or no attributes. The query part
  // is ignored.
  explicit PKCS11URI(std::string_view string);
  PKCS11URI() = default;

  bool operator==(const PKCS11URI&) const = default;

  // The "id" attribute's bytes: "%" and two hexadecimal digits give one byte, anything else
  // stays as its own bytes.
  static std::vector<std::uint8_t> decodeIDBytes(std::string_view value);
};

class PKCS11ID {
 public:
  // `certificateData` is base64 DER; nothing when it is not a certificate.
  static std::shared_ptr<PKCS11ID> create(const std::string& certificateData, const std::string& uri);

  const PKCS11URI uri;
  const std::string originalURIString;  // as received, not trimmed
  const std::shared_ptr<corvantis::crypto::Certificate> certificate;

  // The common name, with the e-mail address (else the subject's first organization) in
  // parentheses; either alone; "Unknown" without both.
  std::string displayName() const;

 private:
  PKCS11ID(PKCS11URI uri, std::string originalURIString, std::shared_ptr<corvantis::crypto::Certificate> certificate);
};

}  // namespace tamberlyn

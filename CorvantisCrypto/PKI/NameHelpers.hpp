// Conversions between DistinguishedName and OpenSSL's X509_NAME.
#pragma once

#include <memory>
#include <string>

#include <openssl/types.h>

#include "CorvantisCrypto/Certificates/DistinguishedName.hpp"

namespace corvantis::crypto {

// One UTF-8 entry at the end of `name`, in a relative distinguished name of its own; the result
// of X509_NAME_add_entry_by_txt (1 on success).
int appendNameEntry(const std::string& field, const std::string& value, X509_NAME* name);

namespace PKIBuilder {

// Entries in the order C, ST, L, O, OU, CN, emailAddress, each type's values in stored order.
// nullptr when an entry is refused. The caller frees the name.
X509_NAME* x509Name(const DistinguishedName& name);
// nullptr when the name holds none of the seven attribute types.
std::shared_ptr<DistinguishedName> distinguishedName(const X509_NAME* name);

}  // namespace PKIBuilder
}  // namespace corvantis::crypto

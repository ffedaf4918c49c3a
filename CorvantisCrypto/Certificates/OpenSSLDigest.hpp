// Placeholder for an OpenSSL digest backend. The library's digests (Digest.hpp) call OpenSSL's
// one-shot digest directly and need no state, so this class has none.
#pragma once

namespace corvantis::crypto {

class OpenSSLDigest final {};

}  // namespace corvantis::crypto

// The process-wide OpenSSL set-up shared by the whole crypto library.
#pragma once

#include <string_view>

namespace corvantis::crypto {

class OpenSSL final {
 public:
  OpenSSL() = delete;

  // The OpenSSL release the library was built against, e.g. "OpenSSL 3.0.22 25 Aug 2026".
  static std::string_view version();

  // Loads the "default" and then the "legacy" provider into the default library context, once
  // per process; concurrent first callers wait for that one run. Load failures are not
  // reported: algorithms of a missing provider simply fail where they are fetched.
  static void initializeOnce();

  // Same set-up under the name the key readers and big numbers use.
  static void loadProviders() { initializeOnce(); }
};

}  // namespace corvantis::crypto

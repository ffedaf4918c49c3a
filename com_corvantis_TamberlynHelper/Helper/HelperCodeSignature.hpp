#pragma once

// Code that the application hands the helper (a copy of its bundle, the tools inside it) runs
// only when signed by a signer that the helper's own signed bundle information allows in its
// "KRAllowedUpgrade" entries.

#include "CorvantisCore/Sockets/TamberlynIPCDelegate.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tamberlyn::helper {

// The requirement text of the allowed signers; nothing when it cannot be built. The first form
// reads the helper's own signed information.
std::optional<std::string> upgradeRequirement(bool omitIdentifierAndVersion);
std::optional<std::string> upgradeRequirement(bool omitIdentifierAndVersion,
                                              const std::optional<corvantis::IPCDictionary>& signatureInfo);

// True when the program (or the main executable of the bundle folder) at `url` is validly
// signed and satisfies the requirement. Failures other than a signature that does not
// validate go to the system log.
bool checkCodeSignature(const std::filesystem::path& url, const std::string& requirement,
                        const std::optional<platform::Data>& detachedSignature);

// The program a bundle folder stands for: Contents/MacOS/ and its "CFBundleExecutable", which
// must be a plain file name. A file stands for itself.
std::optional<std::filesystem::path> mainExecutableOfCode(const std::filesystem::path& url);

} // namespace tamberlyn::helper

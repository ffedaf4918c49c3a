// Signature requirement texts (the helper's and the programs' own, and any a peer's bundle
// names), parsed and checked against a signature, anchored and not.

#include "platform/security/CodeSignature.hpp"
#include "platform/security/SecRequirement.hpp"

#include <cstdlib>

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)compareVersionText(text.substr(0, size / 2), text.substr(size / 2));
    auto requirement = SecRequirement::parse(text);
    if (!requirement) return 0;
    if (!SecRequirement::parse(requirement->text())) std::abort();
    CodeSignature signature;
    signature.identifier = "com.corvantis.TamberlynHelper";
    signature.team = "T4MB3RLYN0";
    signature.version = "1.2.3";
    signature.info = {{"CFBundleVersion", "1.2.3"}, {"CFBundleShortVersionString", "1.2"}};
    (void)requirement->isSatisfiedBy(signature, true);
    (void)requirement->isSatisfiedBy(signature, false);
    return 0;
}

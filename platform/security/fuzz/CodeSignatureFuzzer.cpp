// "<program>.signature" files as the helper reads them beside a peer's program: read, write,
// read again; the canonical bytes are what a verifier signs over.

#include "platform/security/CodeSignature.hpp"
#include "platform/security/SecRequirement.hpp"

#include <cstdlib>

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CodeSignature signature;
    try {
        signature = CodeSignature::fromData(std::span<const std::uint8_t>(data, size));
    } catch (const CodeSignatureError&) {
        return 0;
    }
    CodeSignature again = CodeSignature::fromData(signature.data());
    if (again.identifier != signature.identifier || again.team != signature.team || again.version != signature.version ||
        again.info != signature.info || again.entitlements != signature.entitlements || again.sha256 != signature.sha256 ||
        again.signature != signature.signature || again.canonicalBytes() != signature.canonicalBytes())
        std::abort();
    static const auto requirement = SecRequirement::parse(
        "anchor apple generic and identifier \"com.corvantis.Tamberlyn\" and certificate leaf[subject.OU] = "
        "\"T4MB3RLYN0\" and info [CFBundleVersion] >= \"1.0\"");
    (void)requirement->isSatisfiedBy(signature, true);
    return 0;
}

// Distinguished-name patterns from configurations ("CN=*.example.com, O=\"Acme, Inc.\"").

#include "CorvantisCrypto/Certificates/DistinguishedName.hpp"

#include <cstdlib>

using namespace corvantis::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto name = DistinguishedName::fromString(text);
    if (!name) return 0;
    (void)name->description();
    // A name without wildcards matches itself.
    if (!name->matches(*name, false)) std::abort();
    (void)name->matches(*name, true);
    std::map<std::string, std::vector<std::string>> byName;
    for (const auto& [type, values] : name->attributes()) byName[std::string(rawValue(type))] = values;
    (void)DistinguishedName::fromAttributes(byName);
    return 0;
}

// Requests on the adapter's hook connections, written by the scripts openvpn runs: decode,
// encode, decode again; and what of a request would reach the helper for a root script.

#include "platform/openvpn/ConfigurationWords.hpp"
#include "platform/openvpn/HookRequest.hpp"
#include "platform/openvpn/ScriptEnvironment.hpp"

#include <cstdio>
#include <cstdlib>

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    bool malformed = false;
    auto request = HookRequest::decode(text, malformed);
    if (request && malformed) std::abort();
    if (!request) return 0;
    const std::string encoded = request->encode();
    bool again = false;
    auto decoded = HookRequest::decode(encoded, again);
    if (!decoded || again || decoded->kind != request->kind || decoded->arguments != request->arguments ||
        decoded->environment != request->environment) {
        std::fprintf(stderr, "hook request does not read back:\n%s\n", encoded.c_str());
        std::abort();
    }

    // A root script's environment: openvpn's variables, our PATH, and one helper line each.
    const ScriptEnvironment kept = rootScriptEnvironment(request->environment);
    if (kept.at("PATH") != kRootScriptPath) std::abort();
    for (const auto& [name, value] : kept) {
        if (name == "PATH") continue;
        if (!isScriptVariable(name) || name.rfind("LD_", 0) == 0 || name == "BASH_ENV" || name == "ENV" || name == "IFS") {
            std::fprintf(stderr, "kept for a root script: %s\n", name.c_str());
            std::abort();
        }
        const std::string line = "EXECUTE-ENV:" + quoteConfigurationWord(name + "=" + value);
        if (!request->breaksLines() && line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) std::abort();
    }
    return 0;
}

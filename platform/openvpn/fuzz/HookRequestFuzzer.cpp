// Requests on the adapter's hook socket, written by the scripts openvpn runs: decode, encode,
// decode again.

#include "platform/openvpn/HookRequest.hpp"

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
    return 0;
}

// A REST reply's text as the challenge and enrolment handling read it.
#include "Tamberlyn/Importers/AccessServerReplies.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto challenge = tamberlyn::findCRV1Challenge(text)) {
        (void)challenge->needsResponse();
        (void)tamberlyn::decodeCRV1Username(challenge->usernameBase64);
    }
    (void)tamberlyn::findMessageErrorCode(text);
    (void)tamberlyn::fromBase64(text);
    return 0;
}

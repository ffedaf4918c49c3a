// A server's request text, in both kinds and modes: a request or nothing, and its client data.
#include "Tamberlyn/WebAuth/FIDO/FIDORequest.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/foundation/Base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tamberlyn;
    // The raw bytes as the text, and as what the text decodes to.
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string encoded = platform::base64Encode({data, size});
    for (const auto& text : {raw, encoded}) {
        for (const auto mode : {FIDOMode::u2f, FIDOMode::fido2}) {
            if (auto request = FIDOAuthenticationRequest::create(mode, text, "https://vpn.example.com", "user")) {
                (void)request->clientData();
            }
            if (auto request = FIDORegistrationRequest::create(mode, text, "https://vpn.example.com", "user")) {
                (void)request->clientData();
            }
        }
    }
    return 0;
}

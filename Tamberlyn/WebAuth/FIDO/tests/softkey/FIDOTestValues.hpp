// What the security-key tests build their requests from: one origin and application id, the
// SHA-256 of a text, and a JSON object as the Base64 text a server sends.
#pragma once

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "Tamberlyn/WebAuth/FIDO/FIDOValues.hpp"
#include "platform/foundation/Base64.hpp"

namespace tamberlyn::test {

inline const std::string origin = "https://vpn.example.com";
inline const std::string appID = "https://vpn.example.com/app-id.json";

inline FIDOBytes sha256(std::string_view text)
{
    FIDOBytes out(32);
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr);
    return out;
}

inline std::string encoded(const nlohmann::json& object)
{
    const auto text = object.dump();
    return platform::base64Encode(FIDOBytes(text.begin(), text.end()));
}

} // namespace tamberlyn::test

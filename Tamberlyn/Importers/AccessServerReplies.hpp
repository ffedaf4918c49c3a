// What an OpenVPN Access Server's REST replies say: the CRV1 challenge of a 401 and the error
// number of a 403. The texts come from the server: nothing here trusts their shape or size.
#pragma once

#include "platform/foundation/PropertyList.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn {

struct CRV1Challenge {
    std::vector<std::string> flags;
    std::string stateID;
    // Standard Base64 of the UTF-8 username.
    std::string usernameBase64;
    std::string challengeText;

    // The flag "R": the user must type a response.
    bool needsResponse() const;
};

// The first "<Message>CRV1:flags:state:user:text</Message>" of the text.
std::optional<CRV1Challenge> findCRV1Challenge(std::string_view text);
// The number in parentheses that ends the first "<Message>" element holding one.
std::optional<std::int64_t> findMessageErrorCode(std::string_view text);

// Standard alphabet, padded to a multiple of four; nothing for anything else.
std::optional<platform::Data> fromBase64(std::string_view text);
// Standard alphabet, padded, no line breaks.
std::string base64(std::string_view bytes);
// The username of a challenge: Base64 of UTF-8.
std::optional<std::string> decodeCRV1Username(std::string_view base64Username);

} // namespace tamberlyn

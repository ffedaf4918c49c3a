// The request that a redirect reply proposes.
#pragma once

#include <optional>

#include "platform/http/HTTPHeaderFields.hpp"
#include "platform/http/URLRequest.hpp"

namespace platform {

// For 301, 302, 303, 307 and 308 with one non-empty Location that resolves against the request's URL to an
// http or https URL: the next request. 303 (and 301 or 302 after a POST) turns into a GET without
// the body; 307 and 308 keep method and body. Credentials and an explicit Cookie field do not
// follow to another scheme, host or port. Nothing otherwise: the reply stands as it is.
std::optional<URLRequest> redirectRequest(const URLRequest& request, int statusCode, const HTTPHeaderFields& responseFields);

}  // namespace platform

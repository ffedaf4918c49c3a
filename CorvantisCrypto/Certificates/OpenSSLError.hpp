// The text of OpenSSL's oldest queued error on the calling thread.
#pragma once

#include <string>
#include <string_view>

namespace corvantis::crypto {

// Takes the oldest error off this thread's queue; the fallback when the queue is empty.
std::string opensslErrorDescription(std::string_view fallback);

}  // namespace corvantis::crypto

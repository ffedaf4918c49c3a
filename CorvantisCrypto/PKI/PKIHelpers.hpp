// Small OpenSSL steps shared by the PKI builder.
#pragma once

#include <cstdint>

#include "CorvantisCore/Core/Data.hpp"

namespace corvantis::crypto::PKIBuilder {

// One RAND_bytes call over the first `count` bytes of `bytes`; its result (1 on success). A count
// that is negative or larger than `bytes` fills nothing and gives 0.
int fillRandomBytes(Data& bytes, std::int32_t count);

}  // namespace corvantis::crypto::PKIBuilder

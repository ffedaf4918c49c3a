// DNS name lists in wire form from arbitrary bytes.
#include "Tamberlyn/OpenVPN/DNSNameList.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tamberlyn::decodeDNSNameList({data, size});
    return 0;
}

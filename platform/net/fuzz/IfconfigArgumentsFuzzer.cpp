// The ifconfig shim's command line, as OpenVPN's hooks and the helper build it (one argument a line).

#include "platform/net/IfconfigCommand.hpp"
#include "platform/net/fuzz/ShimArguments.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)platform::parseIfconfigArguments(platform::fuzzing::argumentLines(data, size));
    return 0;
}

// What the web-request child prints, as the helper checks it, and the same bytes as the child's
// environment (one NAME=value a line), as the child reads it.

#include "com_corvantis_TamberlynHelper/Helper/WebRequest.hpp"
#include "com_corvantis_TamberlynHelper/Helper/fuzz/ClientEnvironment.hpp"

using namespace tamberlyn::helper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)webResponseFromChildOutput(std::span(data, size));
    (void)readWebRequestInput(clientEnvironmentFromInput(data, size), "example.test");
    return 0;
}

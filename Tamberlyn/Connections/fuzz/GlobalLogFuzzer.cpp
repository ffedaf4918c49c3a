// The global log's text: any existing bytes and any line give a log that ends with the line.
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The bytes before the first NUL are the file, the rest the appended line.
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    const std::string existing = input.substr(0, split);
    const std::string line = split == std::string::npos ? std::string() : input.substr(split + 1);
    const std::string log = tamberlyn::VPNConnectionManager::appendedGlobalLog(existing, line);
    if (log.size() < line.size() || log.compare(log.size() - line.size(), line.size(), line) != 0) std::abort();
    if (log.size() > existing.size() + line.size() + 1) std::abort();
    return 0;
}

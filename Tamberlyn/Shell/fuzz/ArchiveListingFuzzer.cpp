// The unpacking tools' listings: any bytes give at most one bundle folder name without a slash,
// and ".ovpn" names without line breaks, each of them a piece of the listing.
#include "Tamberlyn/Shell/ConnectionFileArchives.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string listing(reinterpret_cast<const char*>(data), size);
    if (auto folder = tamberlyn::ConnectionFileArchives::tarBundleFolder(listing)) {
        if (folder->empty() || folder->find('/') != std::string::npos || folder->find('\n') != std::string::npos)
            std::abort();
        if (listing.find(*folder) == std::string::npos) std::abort();
    }
    for (const auto& name : tamberlyn::ConnectionFileArchives::unzipConfigurationFiles(listing)) {
        if (!name.ends_with(".ovpn") || name.find('\n') != std::string::npos) std::abort();
        if (listing.find(name) == std::string::npos) std::abort();
    }
    return 0;
}

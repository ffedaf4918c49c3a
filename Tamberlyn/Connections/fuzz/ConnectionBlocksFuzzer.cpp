// An imported text cut into its "<connection>" blocks and a credentials file cut into lines:
// any bytes give blocks that stand in the text between their tags and hold no closing tag, a
// common part no longer than the text, and at least one line. Its certificate and key blocks
// are loaded as the import checks them: a block found unsound is one of those it holds.
#include "Tamberlyn/Connections/ConnectionFiles.hpp"

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto pieces = tamberlyn::ConnectionFiles::connectionBlocks(text);
    for (const auto& block : pieces.blocks) {
        if (text.find("<connection>" + block + "</connection>") == std::string::npos) std::abort();
        if (block.find("</connection>") != std::string::npos) std::abort();
    }
    if (pieces.common.size() > text.size()) std::abort();
    if (pieces.blocks.empty() && pieces.common != text) std::abort();
    const auto lines = tamberlyn::ConnectionFiles::lines(text);
    if (lines.empty()) std::abort();
    const auto configuration = corvantis::OpenVPNConfiguration::fromString(text, std::nullopt);
    if (const auto block = tamberlyn::ConnectionFiles::unsoundInlineBlock(*configuration)) {
        if (*block != "ca" && *block != "cert" && *block != "key") std::abort();
        if (!configuration->existsMultilineCommand(*block)) std::abort();
    }
    return 0;
}

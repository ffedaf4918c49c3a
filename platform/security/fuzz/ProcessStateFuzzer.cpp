// What code identity reads from /proc about a peer: its environment block, the text of a
// status file and its maps.

#include "platform/security/ProcessState.hpp"

#include <algorithm>
#include <cstdlib>

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto name = codeLoadingVariableIn(text)) {
        // Whatever it names was in the block, as a variable that loads code.
        if (!isCodeLoadingVariable(*name) || text.find(*name + "=") == std::string_view::npos) std::abort();
    }
    if (auto tracer = tracerPidIn(text); tracer && *tracer < 0) std::abort();
    if (auto mappings = executableMappingsIn(text)) {
        // At most a mapping a line, and only a text of whole lines is read.
        if (mappings->size() > static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'))) std::abort();
        if (!text.empty() && text.back() != '\n') std::abort();
    }
    return 0;
}

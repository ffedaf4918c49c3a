// The "tree" reply of an application, as the live run reads it for its rows' places.
#include "tools/run/MenuTree.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (const char* title : {"client", "Quit Tamberlyn", ""})
        if (auto spot = tamberlynrun::rowSpot(lines, title)) (void)spot->inSight();
    (void)tamberlynrun::menuTakesClicks(lines);
    return 0;
}

// Data under the pane's row type as any program may put it on the drag pasteboard: an array of
// strings or nothing, and what is read writes back to the same.
#include "Tamberlyn/PreferencesWindow/PreferencesConnectionsView.hpp"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::uint8_t> bytes(data, data + size);
    const auto uuids = tamberlyn::PreferencesConnectionsView::draggedUuids(bytes);
    if (uuids && tamberlyn::PreferencesConnectionsView::draggedUuids(
                     tamberlyn::PreferencesConnectionsView::draggedUuidsData(*uuids)) != uuids)
        std::abort();
    return 0;
}

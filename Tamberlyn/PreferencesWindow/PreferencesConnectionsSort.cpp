// Sorting from the Connections pane: which sorts the clicked row and the selection allow, the
// confirmation, and the sort itself, which is the tree's own.
#include "Tamberlyn/PreferencesWindow/PreferencesConnectionsView.hpp"

#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "platform/foundation/LocalizedString.hpp"

namespace tamberlyn {

using platform::localizedString;

// Decides which sorts fit, asks, and sorts, with pendingSort joining the steps: it holds the
// chosen mode and the row clicked when the question was put. confirmSort checks the mode against
// sortAvailability, stores the pair and shows the alert. performPendingSort checks again when the
// answer comes, sorts, refreshes, saves and clears the pair. The check uses the stored row while
// there is one, since the list's clicked row may have moved on by then.
PreferencesConnectionsView::SortAvailability PreferencesConnectionsView::sortAvailability() const
{
    SortAvailability result;
    if (!accountList || accountList->numberOfRows() == 0) return result;
    result.allOffered = true;

    // While a question is open its answer is judged against the row it was asked about.
    const int reference =
        pendingSort && pendingSort->second ? *pendingSort->second : accountList->clickedRow();
    const std::set<int>& selected = accountList->selectedRowIndexes();
    const bool referenceSelected = selected.contains(reference);
    auto referenceNode = accountList->itemAtRow(reference).get<MenuObject>();
    const bool referenceIsFolder = referenceNode && referenceNode->isFolder();
    // A connection clicked outside the selection says nothing about the selected rows, so Sort All
    // is all that remains.
    if (!referenceIsFolder && !referenceSelected) return result;

    int folders = 0, connections = 0;
    std::shared_ptr<MenuObject> commonParent;
    for (const int row : selected) {
        auto node = accountList->itemAtRow(row).get<MenuObject>();
        auto parent = node ? node->parent() : nullptr;
        if (!parent) continue;
        if (!commonParent) commonParent = parent;
        // A group is sorted among one parent's children, so a selection spread over two parents
        // can't be sorted as one.
        if (parent != commonParent) return result;
        ++(node->isFolder() ? folders : connections);
    }

    // A folder clicked alone or outside the selection means its contents; clicked as part of a
    // larger selection, it means the selected rows.
    if (referenceIsFolder && (!referenceSelected || selected.size() == 1)) {
        result.folderOffered = true;
        return result;
    }
    // One connection has nothing to be ordered against. One folder and two connections under the
    // same parent give folders 1, connections 2 and selectedCount 3.
    if (folders >= 1 || connections >= 2) {
        result.selectedOffered = true;
        result.selectedConnections = connections;
        result.selectedFolders = folders;
        result.selectedCount = connections + folders;
    }
    return result;
}

void PreferencesConnectionsView::confirmSort(const std::string& mode)
{
    const SortAvailability available = sortAvailability();
    std::string title, message;
    // Tells whether the nested-folders checkbox has anything to act on: true for all items,
    // otherwise when a direct child or a selected row is a folder.
    bool nesting = false;
    if (mode == "all" && available.allOffered) {
        title = localizedString("Sort All Items");
        message = localizedString("Are you sure you want to sort all items? All connections and folders will be "
                                  "sorted alphabetically.");
        nesting = true;
    } else if (mode == "folder" && available.folderOffered) {
        auto node = accountList ? accountList->itemAtRow(accountList->clickedRow()).get<MenuObject>() : nullptr;
        if (!node) return;
        long long children = 0;
        {
            // One lock covers both reads, so the count in the message and the nesting test
            // describe the same children.
            std::lock_guard guard(node->lock);
            children = static_cast<long long>(node->subObjects.size());
            for (const auto& child : node->subObjects) nesting = nesting || child->isFolder();
        }
        title = localizedString("Sort Folder");
        message = platform::format(localizedString("Are you sure you want to sort items in the folder '%@'? The "
                                                   "folder contains %d items which will be sorted alphabetically."),
                                   node->name(), children);
    } else if (mode == "selected" && available.selectedOffered) {
        title = localizedString("Sort Selected Items");
        message = platform::format(localizedString("Are you sure you want to sort the %d selected items? The items "
                                                   "will be sorted alphabetically."),
                                   available.selectedCount);
        nesting = available.selectedFolders > 0;
    } else {
        return;
    }

    pendingSort = std::make_pair(mode, accountList ? std::optional<int>(accountList->clickedRow()) : std::nullopt);
    if (!sortAlertWindow) return;
    std::weak_ptr<PreferencesConnectionsView*> weak = self_;
    sortAlertWindow->show(title, message, localizedString("Sort"), localizedString("Cancel"),
                          localizedString("Sort items in nested folders"), nesting, nesting,
                          [weak](const PreferencesAlertWindowResult& result) {
                              if (auto self = weak.lock()) (**self).performPendingSort(result);
                          });
}

void PreferencesConnectionsView::performPendingSort(const PreferencesAlertWindowResult& result)
{
    if (result.button == PreferencesAlertWindowButton::first && pendingSort) {
        // An answer without a checkbox value counts as yes, so nested folders are sorted too.
        const bool nested = result.checkboxSelected.value_or(true);
        // Worked out again because the selection and the tree can change while the alert is open;
        // a sort no longer offered is passed over.
        const SortAvailability available = sortAvailability();
        const std::string& mode = pendingSort->first;
        auto tree = root();
        if (mode == "all" && available.allOffered) {
            if (tree) tree->sortSubObjects(std::nullopt, nested);
        } else if (mode == "folder" && available.folderOffered && pendingSort->second && accountList) {
            if (auto node = accountList->itemAtRow(*pendingSort->second).get<MenuObject>())
                node->sortSubObjects(std::nullopt, nested);
        } else if (mode == "selected" && available.selectedOffered && accountList) {
            std::vector<std::shared_ptr<MenuObject>> nodes;
            for (const int row : accountList->selectedRowIndexes())
                if (auto node = accountList->itemAtRow(row).get<MenuObject>()) nodes.push_back(std::move(node));
            // The check above found one common parent, so the first node's parent stands for the
            // whole group.
            if (!nodes.empty())
                if (auto parent = nodes.front()->parent()) parent->sortSubObjects(nodes, nested);
        }
        if (auto held = manager()) held->refreshViews(true, true, false);
        if (tree) tree->savePreferences();
    }
    // Cleared for either answer, as a pair left behind would tie the next check to an old row. It
    // has to follow the last use of mode, which refers into the pair.
    pendingSort.reset();
}

} // namespace tamberlyn

#pragma once

// The calls the helper's start-up clean-up makes on the system configuration dynamic store.
// The store itself lives elsewhere; it plugs in through a factory.

#include "platform/foundation/PropertyList.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn::helper {

class HelperDynamicStore {
public:
    virtual ~HelperDynamicStore() = default;
    // Values of the keys matching any of the patterns (regular expressions over whole key
    // names); nothing when the store cannot be read.
    virtual std::optional<std::map<std::string, platform::PropertyList>> copyMultiple(
        const std::vector<std::string>& patterns) = 0;
    virtual std::optional<std::vector<std::string>> copyKeyList(const std::string& pattern) = 0;
    virtual bool removeValue(const std::string& key) = 0;
    // Sets and removes in one change; `notify` keys get a notification only.
    virtual bool setMultiple(const std::map<std::string, platform::PropertyList>& set,
                             const std::vector<std::string>& remove, const std::vector<std::string>& notify) = 0;
    // A value that goes away with this handle; false when the key already has one.
    virtual bool addTemporaryValue(const std::string& key, const platform::PropertyList& value)
    {
        (void)key;
        (void)value;
        return false;
    }
};

// A fresh handle under a session name ("Tamberlyn"); nothing when the store cannot be had.
using HelperDynamicStoreFactory = std::function<std::shared_ptr<HelperDynamicStore>(const std::string& name)>;

} // namespace tamberlyn::helper

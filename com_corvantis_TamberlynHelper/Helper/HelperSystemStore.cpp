#include "com_corvantis_TamberlynHelper/Helper/HelperSystemStore.hpp"

#include "platform/sysconfig/DynamicStore.hpp"

namespace tamberlyn::helper {

namespace {

class SystemStore : public HelperDynamicStore {
public:
    explicit SystemStore(std::shared_ptr<platform::DynamicStore> store) : store_(std::move(store)) {}

    std::optional<std::map<std::string, platform::PropertyList>> copyMultiple(
        const std::vector<std::string>& patterns) override
    {
        auto values = store_->copyMultiple({}, patterns);
        return std::map<std::string, platform::PropertyList>(values.begin(), values.end());
    }
    std::optional<std::vector<std::string>> copyKeyList(const std::string& pattern) override
    {
        return store_->copyKeyList(pattern);
    }
    bool removeValue(const std::string& key) override { return store_->removeValue(key); }
    bool setMultiple(const std::map<std::string, platform::PropertyList>& set, const std::vector<std::string>& remove,
                     const std::vector<std::string>& notify) override
    {
        return store_->setMultiple(platform::PropertyList::Dictionary(set.begin(), set.end()), remove, notify);
    }
    bool addTemporaryValue(const std::string& key, const platform::PropertyList& value) override
    {
        return store_->addTemporaryValue(key, value);
    }

private:
    std::shared_ptr<platform::DynamicStore> store_;
};

} // namespace

HelperDynamicStoreFactory systemDynamicStoreFactory()
{
    return [](const std::string& name) -> std::shared_ptr<HelperDynamicStore> {
        auto store = platform::DynamicStore::create(name);
        if (!store) return nullptr;
        return std::make_shared<SystemStore>(std::move(store));
    };
}

} // namespace tamberlyn::helper

#include "platform/security/KeyItemStore.hpp"

#include "platform/foundation/AtomicFile.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/security/SecKey.hpp"
#include "platform/security/SystemLog.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::size_t maximumStoreSize = 16 << 20;

const char* classText(SecItem::KeyClass c)
{
    switch (c) {
    case SecItem::KeyClass::publicKey: return "public";
    case SecItem::KeyClass::privateKey: return "private";
    case SecItem::KeyClass::symmetric: return "symmetric";
    }
    return "";
}

std::optional<SecItem::KeyClass> classFromText(const std::string& text)
{
    if (text == "public")
        return SecItem::KeyClass::publicKey;
    if (text == "private")
        return SecItem::KeyClass::privateKey;
    return std::nullopt;  // no symmetric key can be made, so none can be stored
}

const char* typeText(SecItem::KeyType t) { return t == SecItem::KeyType::rsa ? "rsa" : "ec"; }

std::optional<SecItem::KeyType> typeFromText(const std::string& text)
{
    if (text == "rsa")
        return SecItem::KeyType::rsa;
    if (text == "ec")
        return SecItem::KeyType::ec;
    return std::nullopt;
}

KeyItem itemOf(const SecKey& key)
{
    return {key.keyClass(), key.keyType(), key.sizeInBits(), key.applicationLabel(), key.externalRepresentation()};
}

bool matches(const KeyItem& item, const SecItem::Query& query)
{
    if (query.keyClass && *query.keyClass != item.keyClass)
        return false;
    if (query.keyType && *query.keyType != item.keyType)
        return false;
    if (query.applicationLabel && *query.applicationLabel != item.applicationLabel)
        return false;
    if (query.valueRef && query.valueRef->applicationLabel() != item.applicationLabel)
        return false;
    return true;
}

bool usable(const SecItem::Query& query)
{
    return !query.service && !query.server && !query.protocol && !query.port && !query.account;
}

OSStatus refuse(const std::string& why)
{
    systemLog("Keychain: the helper's key store is refused: " + why);
    return errSecNotAvailable;
}

// Root's own and closed to everyone else.
bool privateToRoot(const struct stat& st, bool directory)
{
    return (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) && st.st_uid == 0 && (st.st_mode & 077) == 0;
}

std::mutex storeMutex;

// The store's items, or the refusal. `create` makes the folder when it is missing.
OSStatus load(bool create, std::vector<KeyItem>* items)
{
    if (::geteuid() != 0)
        return errSecNotAvailable;
    const auto file = KeyItemStore::path();
    const auto folder = file.parent_path();
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return refuse(folder.string() + " cannot be read");
        if (!create) {
            items->clear();
            return errSecSuccess;
        }
        std::error_code ec;
        std::filesystem::create_directories(folder.parent_path(), ec);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return refuse(folder.string() + " cannot be made");
        if (::lstat(folder.c_str(), &st) != 0)
            return errSecNotAvailable;
    }
    if (!privateToRoot(st, true))
        return refuse(folder.string() + " is not a folder of root's alone");

    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            items->clear();
            return errSecSuccess;
        }
        return refuse(file.string() + " cannot be opened");
    }
    Data bytes;
    bool ok = ::fstat(fd, &st) == 0 && privateToRoot(st, false) && static_cast<std::size_t>(st.st_size) <= maximumStoreSize;
    if (ok) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (ok && done < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            done += ok ? static_cast<std::size_t>(n) : 0;
        }
    }
    ::close(fd);
    if (!ok)
        return refuse(file.string() + " is not a file of root's alone");
    auto parsed = KeyItemStore::parse(bytes);
    std::fill(bytes.begin(), bytes.end(), 0);
    if (!parsed)
        return refuse(file.string() + " is not a key store");
    *items = std::move(*parsed);
    return errSecSuccess;
}

OSStatus save(const std::vector<KeyItem>& items)
{
    Data bytes = KeyItemStore::serialize(items);
    std::string error;
    bool ok = writeFileAtomically(KeyItemStore::path(), bytes, 0600, &error);
    std::fill(bytes.begin(), bytes.end(), 0);
    return ok ? errSecSuccess : refuse("cannot write: " + error);
}

} // namespace

std::filesystem::path KeyItemStore::path()
{
    return Paths::systemDirectory() / "keychain" / "items.plist";
}

std::optional<std::vector<KeyItem>> KeyItemStore::parse(std::span<const std::uint8_t> bytes)
{
    PropertyList root;
    try {
        root = PropertyListSerialization::propertyList(bytes);
    } catch (const PropertyListError&) {
        return std::nullopt;
    }
    const PropertyList* list = root.find("items");
    if (!list || !list->asArray())
        return std::nullopt;
    std::vector<KeyItem> items;
    for (const auto& entry : *list->asArray()) {
        const PropertyList* keyClass = entry.find("keyClass");
        const PropertyList* keyType = entry.find("keyType");
        const PropertyList* size = entry.find("keySizeInBits");
        const PropertyList* label = entry.find("applicationLabel");
        const PropertyList* data = entry.find("keyData");
        if (!keyClass || !keyClass->asString() || !keyType || !keyType->asString() || !size || !size->asInt64() ||
            !label || !label->asData() || !data || !data->asData())
            return std::nullopt;
        auto c = classFromText(*keyClass->asString());
        auto t = typeFromText(*keyType->asString());
        if (!c || !t)
            return std::nullopt;
        // The key must still be the key it was stored as.
        auto key = SecKey::createWithData(*data->asData(), *t, *c);
        if (!key || key->applicationLabel() != *label->asData() || key->sizeInBits() != *size->asInt64())
            return std::nullopt;
        items.push_back(itemOf(*key));
    }
    return items;
}

Data KeyItemStore::serialize(const std::vector<KeyItem>& items)
{
    PropertyList::Array list;
    for (const auto& item : items) {
        PropertyList::Dictionary entry;
        entry["keyClass"] = classText(item.keyClass);
        entry["keyType"] = typeText(item.keyType);
        entry["keySizeInBits"] = item.keySizeInBits;
        entry["applicationLabel"] = item.applicationLabel;
        entry["keyData"] = item.keyData;
        list.emplace_back(std::move(entry));
    }
    PropertyList::Dictionary root;
    root["items"] = std::move(list);
    return PropertyListSerialization::xmlData(root);
}

OSStatus KeyItemStore::copyMatching(const SecItem::Query& query, SecItem::Result* result)
{
    if (!usable(query))
        return errSecParam;
    std::lock_guard lock(storeMutex);
    std::vector<KeyItem> items;
    if (OSStatus status = load(false, &items); status != errSecSuccess)
        return status;
    for (const auto& item : items) {
        if (!matches(item, query))
            continue;
        if (result) {
            SecItem::Result found;
            if (query.returnAttributes) {
                SecItem::Query attributes;
                attributes.itemClass = SecItem::Class::key;
                attributes.keyClass = item.keyClass;
                attributes.keyType = item.keyType;
                attributes.applicationLabel = item.applicationLabel;
                found.attributes = std::move(attributes);
                found.keySizeInBits = item.keySizeInBits;
            }
            if (query.returnRef)
                found.ref = SecKey::createWithData(item.keyData, item.keyType, item.keyClass);
            if (query.returnData)
                found.data = item.keyData;
            *result = std::move(found);
        }
        return errSecSuccess;
    }
    return errSecItemNotFound;
}

OSStatus KeyItemStore::add(const SecItem::Query& attributes)
{
    if (!usable(attributes) || !attributes.valueRef)
        return errSecParam;
    const SecKey& key = *attributes.valueRef;
    if ((attributes.keyClass && *attributes.keyClass != key.keyClass()) ||
        (attributes.keyType && *attributes.keyType != key.keyType()))
        return errSecParam;
    std::lock_guard lock(storeMutex);
    std::vector<KeyItem> items;
    if (OSStatus status = load(true, &items); status != errSecSuccess)
        return status;
    KeyItem item = itemOf(key);
    for (const auto& existing : items) {
        if (existing.applicationLabel == item.applicationLabel && existing.keyClass == item.keyClass &&
            existing.keyType == item.keyType)
            return errSecDuplicateItem;
    }
    items.push_back(std::move(item));
    return save(items);
}

OSStatus KeyItemStore::update(const SecItem::Query& query, const SecItem::Changes& changes)
{
    // A key item's value is the key, which names the item; nothing of it can change.
    if (!usable(query) || changes.account || changes.valueData)
        return errSecParam;
    return copyMatching(query, nullptr);
}

OSStatus KeyItemStore::remove(const SecItem::Query& query)
{
    if (!usable(query))
        return errSecParam;
    std::lock_guard lock(storeMutex);
    std::vector<KeyItem> items;
    if (OSStatus status = load(false, &items); status != errSecSuccess)
        return status;
    auto before = items.size();
    std::erase_if(items, [&](const KeyItem& item) { return matches(item, query); });
    if (items.size() == before)
        return errSecItemNotFound;
    return save(items);
}

} // namespace platform

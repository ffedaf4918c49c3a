#include "platform/security/SecItem.hpp"

#include "platform/security/KeyItemStore.hpp"
#include "platform/security/SecItemPasswords.hpp"

namespace platform {

namespace {

struct ProtocolCode {
    SecItem::Protocol protocol;
    const char* code;
};
constexpr ProtocolCode protocolCodes[] = {
    {SecItem::Protocol::httpProxy, "htpx"},
    {SecItem::Protocol::httpsProxy, "htsx"},
    {SecItem::Protocol::socks, "sox "},
    {SecItem::Protocol::http, "http"},
    {SecItem::Protocol::https, "htps"},
};

// A key item's class follows from its value, as an add naming only the key gives it.
bool isKey(const SecItem::Query& query)
{
    return query.itemClass == SecItem::Class::key || query.valueRef;
}

} // namespace

const char* SecItem::protocolCode(Protocol protocol)
{
    for (const auto& entry : protocolCodes) {
        if (entry.protocol == protocol)
            return entry.code;
    }
    return "";
}

std::optional<SecItem::Protocol> SecItem::protocolFromCode(std::string_view code)
{
    for (const auto& entry : protocolCodes) {
        if (code == entry.code)
            return entry.protocol;
    }
    return std::nullopt;
}

OSStatus SecItem::copyMatching(const Query& query, Result* result)
{
    return isKey(query) ? KeyItemStore::copyMatching(query, result) : detail::passwordCopyMatching(query, result);
}

OSStatus SecItem::add(const Query& attributes)
{
    return isKey(attributes) ? KeyItemStore::add(attributes) : detail::passwordAdd(attributes);
}

OSStatus SecItem::update(const Query& query, const Changes& changes)
{
    return isKey(query) ? KeyItemStore::update(query, changes) : detail::passwordUpdate(query, changes);
}

OSStatus SecItem::remove(const Query& query)
{
    return isKey(query) ? KeyItemStore::remove(query) : detail::passwordRemove(query);
}

} // namespace platform

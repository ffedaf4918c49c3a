#pragma once

// The Secret Service half of SecItem: generic and internet passwords.

#include "platform/security/SecItem.hpp"

namespace platform::detail {

OSStatus passwordCopyMatching(const SecItem::Query& query, SecItem::Result* result);
OSStatus passwordAdd(const SecItem::Query& attributes);
OSStatus passwordUpdate(const SecItem::Query& query, const SecItem::Changes& changes);
OSStatus passwordRemove(const SecItem::Query& query);

} // namespace platform::detail

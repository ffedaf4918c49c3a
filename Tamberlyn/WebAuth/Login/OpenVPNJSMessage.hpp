// A message a login page posted to the window's "jsHandler": its type and its data, when the
// data is a text or an object whose values are all texts. Pages post either an object or the
// JSON text of one.
#pragma once

#include "platform/foundation/PropertyList.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

struct OpenVPNJSMessage {
    std::string type;
    std::optional<std::string> dataString;
    std::optional<std::map<std::string, std::string>> dataDictionary;

    // None without a "type" text (an empty dictionary included).
    static std::optional<OpenVPNJSMessage> fromDictionary(const platform::PropertyList::Dictionary& dictionary);
    // The JSON text of such an object; none for anything else.
    static std::optional<OpenVPNJSMessage> fromJSON(std::string_view json);
    // A posted body: a dictionary, or a text holding the JSON form; none for anything else.
    static std::optional<OpenVPNJSMessage> fromBody(const std::optional<platform::PropertyList>& body);
};

} // namespace tamberlyn

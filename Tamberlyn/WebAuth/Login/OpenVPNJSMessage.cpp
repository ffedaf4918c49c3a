/*
 * Turns a posted message body, either a dictionary or JSON text, into a typed message. Both forms
 * end in fromDictionary(), so they obey the same rules: a missing or non-text type rejects the
 * message, whereas unusable data merely leaves the data fields empty.
 */
#include "Tamberlyn/WebAuth/Login/OpenVPNJSMessage.hpp"

#include "platform/web/WebMessageBody.hpp"

namespace tamberlyn {

std::optional<OpenVPNJSMessage> OpenVPNJSMessage::fromDictionary(const platform::PropertyList::Dictionary& dictionary)
{
    auto type = dictionary.find("type");
    if (type == dictionary.end() || !type->second.asString()) return std::nullopt;
    OpenVPNJSMessage message{*type->second.asString(), std::nullopt, std::nullopt};
    auto data = dictionary.find("data");
    if (data == dictionary.end()) return message;
    if (const auto* text = data->second.asString()) message.dataString = *text;
    if (const auto* object = data->second.asDictionary()) {
        std::map<std::string, std::string> texts;
        for (const auto& [key, value] : *object) {
            // One value that is not a text discards the whole dictionary, not just its key:
            // {"a":"x","b":1} yields a message with its type and no data. Collecting into a local
            // map keeps half-filled data out of the result.
            if (!value.asString()) return message;
            texts[key] = *value.asString();
        }
        message.dataDictionary = std::move(texts);
    }
    return message;
}

std::optional<OpenVPNJSMessage> OpenVPNJSMessage::fromJSON(std::string_view json)
{
    // The web layer's reader bounds the nesting a page may send; nulls are dropped, which
    // leaves a null "data" absent as decoding would.
    auto value = platform::webMessageBodyFromJSON(json);
    if (!value || !value->asDictionary()) return std::nullopt;
    return fromDictionary(*value->asDictionary());
}

std::optional<OpenVPNJSMessage> OpenVPNJSMessage::fromBody(const std::optional<platform::PropertyList>& body)
{
    if (!body) return std::nullopt;
    if (const auto* dictionary = body->asDictionary()) return fromDictionary(*dictionary);
    if (const auto* text = body->asString()) return fromJSON(*text);
    return std::nullopt;
}

} // namespace tamberlyn

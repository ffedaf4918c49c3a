#include "platform/web/WebMessageBody.hpp"

#include <nlohmann/json.hpp>

#include "platform/foundation/PropertyListJSON.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"

namespace platform {

namespace {

// The parse below keeps the nesting within the property lists' depth, so this recursion is
// bounded.
void dropNulls(nlohmann::json& json) {
  if (json.is_object()) {
    for (auto it = json.begin(); it != json.end();) {
      if (it->is_null()) {
        it = json.erase(it);
      } else {
        dropNulls(*it);
        ++it;
      }
    }
  } else if (json.is_array()) {
    auto& items = json.get_ref<nlohmann::json::array_t&>();
    std::erase_if(items, [](const nlohmann::json& item) { return item.is_null(); });
    for (auto& item : items) dropNulls(item);
  }
}

}  // namespace

std::optional<PropertyList> webMessageBodyFromJSON(std::string_view text) {
  // The parser stops at the first value too deep, so nothing of a hostile nesting is built.
  const nlohmann::json::parser_callback_t depthLimit = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > PropertyListSerialization::maximumDepth) throw PropertyListError("JSON nested too deeply");
    return true;
  };
  try {
    nlohmann::json json = nlohmann::json::parse(text.begin(), text.end(), depthLimit, false);
    if (json.is_discarded() || json.is_null()) return std::nullopt;
    dropNulls(json);
    return propertyListFromJSON(json);
  } catch (const PropertyListError&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace platform

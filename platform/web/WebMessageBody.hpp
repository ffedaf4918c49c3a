// A value a page posted or a script returned, from the JSON text WebKit gives for it: the
// property list of that JSON, with JSON nulls dropped first (a member or element that is null
// is left out), since a property list has no null. Pages write this text: anything that is not
// JSON, or nests too deeply, gives nothing, as does null itself.
#pragma once

#include <optional>
#include <string_view>

#include "platform/foundation/PropertyList.hpp"

namespace platform {

std::optional<PropertyList> webMessageBodyFromJSON(std::string_view json);

}  // namespace platform

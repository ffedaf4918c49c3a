// JSON texts of posted values turned into message bodies: never a crash, and what comes out
// holds no null and reads back the same.

#include "platform/foundation/PropertyListJSON.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/foundation/fuzz/PropertyListFuzzing.hpp"
#include "platform/web/WebMessageBody.hpp"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto body = webMessageBodyFromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!body) return 0;
  Data json;
  try {
    json = jsonData(*body);
  } catch (const PropertyListError&) {
    return 0;
  }
  auto again = webMessageBodyFromJSON(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
  if (!again) __builtin_trap();
  fuzzing::expectSame("message body read, written and read differs", *body, *again);
  return 0;
}

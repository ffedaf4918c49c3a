// What a login page posts as text: the JSON form of a message.
#include "Tamberlyn/WebAuth/Login/OpenVPNJSMessage.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto message = tamberlyn::OpenVPNJSMessage::fromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
    if (message && message->dataDictionary) (void)message->dataDictionary->size();
    return 0;
}

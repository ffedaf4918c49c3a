// Requests as a client sends them to the extension: every frame the stream holds is answered,
// and only a request whose command is exactly "test" is answered OK.

#include "network-extension/Extension/TamberlynNetworkExtension.hpp"
#include "platform/ipc/XPCFrame.hpp"

#include <cstdlib>

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    XPCFrameReader reader;
    reader.append(std::span<const std::uint8_t>(data, size));
    XPCFrame frame;
    while (reader.next(frame) == XPCFrameReader::Status::frame) {
        if (frame.kind != XPCFrame::Kind::request || !frame.body) continue;
        const auto* command = frame.body->find("command");
        if (!command || !command->isString()) continue;
        auto reply = tamberlyn::extension::TamberlynNetworkExtension::reply(*command->asString());
        auto entry = reply.find("status");
        const auto* status = entry == reply.end() ? nullptr : entry->second.asString();
        if (!status || (*status == "OK") != (*command->asString() == "test")) std::abort();
    }
    return 0;
}

// Command-channel frames as a peer sends them: the stream cut at every size the first byte
// chooses gives the same frames as the whole of it, and each frame encodes and reads back.

#include "platform/foundation/fuzz/PropertyListFuzzing.hpp"
#include "platform/ipc/XPCFrame.hpp"

#include <cstdlib>

using namespace platform;

namespace {

struct Result {
    std::vector<XPCFrame> frames;
    XPCFrameReader::Status status;
};

Result readAll(std::span<const std::uint8_t> stream, std::size_t piece)
{
    XPCFrameReader reader;
    Result result{{}, XPCFrameReader::Status::needsMore};
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        reader.append(stream.subspan(at, std::min(piece, stream.size() - at)));
        XPCFrame frame;
        while ((result.status = reader.next(frame)) == XPCFrameReader::Status::frame) result.frames.push_back(frame);
        if (result.status == XPCFrameReader::Status::broken) break;
        if (reader.missing() == 0) std::abort(); // waiting, yet wanting nothing
    }
    return result;
}

bool sameFrame(const XPCFrame& a, const XPCFrame& b)
{
    if (a.id != b.id || a.kind != b.kind || a.wait != b.wait || a.body.has_value() != b.body.has_value()) return false;
    return !a.body || fuzzing::sameValue(*a.body, *b.body);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    std::size_t piece = data[0] % 17 + 1;
    std::span<const std::uint8_t> stream(data + 1, size - 1);

    Result whole = readAll(stream, stream.size() + 1);
    Result pieces = readAll(stream, piece);
    if (whole.status != pieces.status || whole.frames.size() != pieces.frames.size()) std::abort();
    for (std::size_t i = 0; i < whole.frames.size(); ++i) {
        if (!sameFrame(whole.frames[i], pieces.frames[i])) std::abort();
        // Whatever was read can be sent on.
        auto again = whole.frames[i].encoded();
        if (!again) std::abort();
        auto decoded = XPCFrame::decode(std::span<const std::uint8_t>(*again).subspan(4));
        if (!decoded || !sameFrame(*decoded, whole.frames[i])) std::abort();
    }
    return 0;
}

// DNS over TCP: the length framing gives the same messages whatever sizes the reads have.

#include "com_corvantis_TamberlynHelper/DNS/TCPDNSLengthDecoder.hpp"

#include <cstdlib>

using namespace tamberlyn::helper::dns;

namespace {

// Feeds the stream in reads of `piece` bytes as the TCP handler does; the messages in order,
// or nothing once the handler would have dropped the stream.
std::optional<std::vector<Data>> framed(std::span<const std::uint8_t> stream, std::size_t piece)
{
    TCPDNSLengthDecoder decoder;
    DNSMessageBuffer accumulated;
    std::vector<Data> messages;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        accumulated.writeBytes(stream.subspan(at, std::min(piece, stream.size() - at)));
        for (auto& message : decoder.decode(accumulated)) {
            if (message.readerIndex() != 0) std::abort();
            messages.push_back(message.readableData());
        }
        accumulated.discardReadBytes();
        if (accumulated.readableBytes() > TCPDNSLengthDecoder::accumulationLimit) return std::nullopt;
    }
    for (auto& message : decoder.decodeLast(accumulated)) messages.push_back(message.readableData());
    return messages;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    std::span<const std::uint8_t> stream(data + 1, size - 1);
    auto whole = framed(stream, stream.size() + 1);
    auto pieces = framed(stream, data[0] % 31 + 1);
    if (whole.has_value() != pieces.has_value() || (whole && *whole != *pieces)) std::abort();
    // Whatever comes out is a frame of the stream: its length said how long it is.
    std::size_t consumed = 0;
    if (whole)
        for (const auto& message : *whole) consumed += 2 + message.size();
    if (consumed > stream.size()) std::abort();
    return 0;
}

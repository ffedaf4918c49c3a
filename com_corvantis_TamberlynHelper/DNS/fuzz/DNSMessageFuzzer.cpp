// DNS messages from clients of the proxy and from upstream servers: the header, then the
// rest read as a request and as a response (with the id the proxy expects and without).

#include "com_corvantis_TamberlynHelper/DNS/DNSError.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSHeader.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSRequest.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSResponse.hpp"

#include <cstdlib>

using namespace tamberlyn::helper::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const std::uint8_t> bytes(data, size);
    DNSHeader header;
    {
        DNSMessageBuffer buffer(bytes);
        try {
            header = DNSHeader(buffer);
        } catch (const DNSError&) {
            return 0;
        }
        // Header write and read give the same header.
        DNSMessageBuffer written;
        header.write(written);
        if (written.allBytes() != Data(data, data + 12) || DNSHeader(written) != header) std::abort();
        (void)header.description();
    }
    const auto afterHeader = [&] {
        DNSMessageBuffer buffer(bytes);
        buffer.moveReaderIndex(12);
        return buffer;
    };
    try {
        auto buffer = afterHeader();
        (void)DNSRequest(header, buffer).description();
    } catch (const DNSError&) {
    }
    for (auto expected : {std::optional<std::uint16_t>(), std::optional<std::uint16_t>(header.id),
                          std::optional<std::uint16_t>(static_cast<std::uint16_t>(header.id + 1))}) {
        try {
            auto buffer = afterHeader();
            DNSResponse response(header, buffer, expected);
            if (expected && *expected != header.id) std::abort(); // a wrong id must be refused
            (void)response.description();
        } catch (const DNSError&) {
        }
    }
    return 0;
}

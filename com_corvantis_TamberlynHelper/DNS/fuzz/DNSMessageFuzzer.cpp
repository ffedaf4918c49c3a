// DNS messages from clients of the proxy and from upstream servers: the header, then the
// rest read as a request and as a response (with the id the proxy expects and without), each
// with its records kept and only checked: both must end alike, with the same error or none, at
// the same place.

#include "com_corvantis_TamberlynHelper/DNS/DNSError.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSHeader.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSRequest.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSResponse.hpp"

#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>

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
    // How a read ended: the error's case and text, or none, and the read index.
    using Outcome = std::tuple<int, std::string, std::size_t>;
    const auto outcome = [&](const std::function<void(DNSMessageBuffer&)>& read) -> Outcome {
        auto buffer = afterHeader();
        try {
            read(buffer);
        } catch (const DNSError& error) {
            return {static_cast<int>(error.errorCase()), error.message(), buffer.readerIndex()};
        }
        return {-1, "", buffer.readerIndex()};
    };
    const auto kept = outcome([&](DNSMessageBuffer& buffer) { (void)DNSRequest(header, buffer).description(); });
    const auto checked = outcome([&](DNSMessageBuffer& buffer) {
        if (!DNSRequest(header, buffer, false).records.empty()) std::abort();
    });
    if (std::get<0>(kept) != std::get<0>(checked) || std::get<1>(kept) != std::get<1>(checked) ||
        (std::get<0>(kept) == -1 && std::get<2>(kept) != std::get<2>(checked)))
        std::abort();
    for (auto expected : {std::optional<std::uint16_t>(), std::optional<std::uint16_t>(header.id),
                          std::optional<std::uint16_t>(static_cast<std::uint16_t>(header.id + 1))}) {
        Outcome outcomes[2];
        for (bool keep : {true, false}) {
            outcomes[keep] = outcome([&](DNSMessageBuffer& buffer) {
                DNSResponse response(header, buffer, expected, keep);
                if (expected && *expected != header.id) std::abort(); // a wrong id must be refused
                (void)response.description();
            });
        }
        if (std::get<0>(outcomes[0]) != std::get<0>(outcomes[1]) || std::get<1>(outcomes[0]) != std::get<1>(outcomes[1]) ||
            (std::get<0>(outcomes[0]) == -1 && std::get<2>(outcomes[0]) != std::get<2>(outcomes[1])))
            std::abort();
    }
    return 0;
}

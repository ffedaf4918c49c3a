#include "Tamberlyn/Shell/Gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace tamberlyn {

namespace {

using Bytes = std::vector<std::uint8_t>;

// One call of deflate or inflate at the stream's current offsets; the pointers are cleared
// again because the output buffer may move when it grows.
int zlibStreamStep(z_stream& stream, int (*function)(z_streamp, int), int flush, const Bytes& input, Bytes& output)
{
    const auto inputLeft = input.size() - stream.total_in;
    const auto outputLeft = output.size() - stream.total_out;
    stream.next_in = const_cast<Bytef*>(input.data()) + stream.total_in;
    stream.avail_in = static_cast<uInt>(std::min<std::size_t>(inputLeft, UINT_MAX));
    stream.next_out = output.data() + stream.total_out;
    stream.avail_out = static_cast<uInt>(std::min<std::size_t>(outputLeft, UINT_MAX));
    const int status = function(&stream, flush);
    stream.next_in = nullptr;
    stream.next_out = nullptr;
    return status;
}

// Ends the stream on the way out, an allocation that throws included; end() once by hand
// gives its status.
class StreamEnd {
public:
    StreamEnd(z_stream& stream, int (*end)(z_streamp)) : stream_(stream), end_(end) {}
    ~StreamEnd()
    {
        if (end_) end_(&stream_);
    }
    StreamEnd(const StreamEnd&) = delete;
    StreamEnd& operator=(const StreamEnd&) = delete;
    int end() { return std::exchange(end_, nullptr)(&stream_); }

private:
    z_stream& stream_;
    int (*end_)(z_streamp);
};

} // namespace

std::optional<Bytes> gzipCompress(const Bytes& data)
{
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    StreamEnd ending(stream, deflateEnd);
    Bytes output;
    int status = Z_OK;
    do {
        if (stream.total_out >= output.size()) {
            output.resize(std::max<std::size_t>(deflateBound(&stream, static_cast<uLong>(data.size())), 2 * output.size()));
        }
        status = zlibStreamStep(stream, deflate, Z_FINISH, data, output);
    } while (status == Z_OK && stream.avail_out == 0);
    const auto written = stream.total_out;
    if (ending.end() != Z_OK || status != Z_STREAM_END) return std::nullopt;
    output.resize(written);
    return output;
}

std::optional<Bytes> gzipDecompress(const Bytes& data, std::optional<std::size_t> limit)
{
    z_stream stream{};
    if (inflateInit2(&stream, 47) != Z_OK) return std::nullopt;
    StreamEnd ending(stream, inflateEnd);
    // With a limit the buffer stops one byte past it: filling that byte means the output is too long.
    const std::size_t ceiling = limit && *limit < SIZE_MAX ? *limit + 1 : SIZE_MAX;
    Bytes output(std::min(2 * data.size(), ceiling));
    int status = Z_OK;
    bool tooLong = false;
    do {
        if (stream.total_out >= output.size()) {
            if (output.size() >= ceiling) {
                tooLong = true;
                break;
            }
            // Doubling keeps a highly compressed input to a few steps.
            const auto grown = output.size() + std::max<std::size_t>({output.size(), data.size() / 2, 256});
            output.resize(std::min(grown, ceiling));
        }
        status = zlibStreamStep(stream, inflate, Z_SYNC_FLUSH, data, output);
    } while (status == Z_OK);
    const auto written = stream.total_out;
    if (ending.end() != Z_OK || tooLong || status != Z_STREAM_END) return std::nullopt;
    if (written >= ceiling) return std::nullopt;
    output.resize(written);
    return output;
}

} // namespace tamberlyn

/*
 * Checks gzip compression and decompression both against each other and against Python's modules,
 * so that an error shared by the two directions would still show. Compression results are tested
 * for presence before use or dereferenced directly, and decompression gives no value for bad input
 * or for output over the caller's limit. An empty result is therefore a success and differs from
 * no result. The Python cases need python3 on the path.
 */
#include "Tamberlyn/Shell/Gzip.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace tamberlyn {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes randomBytes(std::size_t count)
{
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 generator(7);
    Bytes out(count);
    for (auto& byte : out) byte = static_cast<std::uint8_t>(generator());
    return out;
}

// What python3 writes for the script, as bytes; python's zlib and gzip modules are the oracle.
Bytes python(const std::string& script)
{
    // The shell sees the script inside single quotes, so a script must not contain a single quote
    // itself.
    const std::string command = "python3 -c '" + script + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    Bytes out;
    std::uint8_t buffer[4096];
    // fread may return less than a full buffer, so only the n bytes read are appended, and zero
    // ends the loop.
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.insert(out.end(), buffer, buffer + n);
    EXPECT_EQ(pclose(pipe), 0) << script;
    return out;
}

TEST(Gzip, RoundTripsAnySize)
{
    // The sizes cover nothing, a few bytes, and 1 MiB of random data that deflate cannot shrink,
    // so the output has to hold slightly more than the input.
    for (const auto& input : {Bytes{}, bytes("short text"), randomBytes(1 << 20)}) {
        const auto compressed = gzipCompress(input);
        ASSERT_TRUE(compressed) << input.size();
        // A 10-byte header and an 8-byte trailer are the least a member can have.
        ASSERT_GE(compressed->size(), 18u);
        EXPECT_EQ((*compressed)[0], 0x1F);
        EXPECT_EQ((*compressed)[1], 0x8B);
        EXPECT_EQ(gzipDecompress(*compressed), input) << input.size();
    }
}

TEST(Gzip, EmptyInputCompressesToACompleteMember)
{
    const auto compressed = gzipCompress({});
    ASSERT_TRUE(compressed);
    // Header (10), an empty final block (2), CRC-32 and length of nothing (8).
    ASSERT_EQ(compressed->size(), 20u);
    // The CRC-32 of no bytes and their length are both zero, so the whole trailer is zero.
    EXPECT_EQ(Bytes(compressed->end() - 8, compressed->end()), Bytes(8, 0));
    // Python's reader takes it as a member of nothing.
    const std::string path = testing::TempDir() + "gzip-empty-member.gz";
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(file);
    std::fwrite(compressed->data(), 1, compressed->size(), file);
    std::fclose(file);
    EXPECT_EQ(python("import gzip,sys; sys.stdout.write(repr(gzip.decompress(open(\"" + path + "\",\"rb\").read())))"),
              bytes("b''"));
    std::remove(path.c_str());
}

TEST(Gzip, InflatesWhatPythonWrites)
{
    const auto expected = bytes("{\"challenge\":\"abc\",\"version\":\"U2F_V2\"}");
    for (const auto* module : {"zlib", "gzip"}) {
        const auto made = python(std::string("import ") + module + ",sys; sys.stdout.buffer.write(" + module +
                                 ".compress(b\"{\\\"challenge\\\":\\\"abc\\\",\\\"version\\\":\\\"U2F_V2\\\"}\"))");
        ASSERT_FALSE(made.empty()) << module;
        EXPECT_EQ(gzipDecompress(made), expected) << module;
    }
}

TEST(Gzip, BadInputGivesNothing)
{
    const auto member = *gzipCompress(bytes("some text that is long enough to be worth compressing"));
    // Negative window bits make zlib write bare deflate data with no header or trailer, which must
    // not be taken for gzip.
    const auto raw = python("import zlib,sys; c=zlib.compressobj(9,zlib.DEFLATED,-15); "
                            "sys.stdout.buffer.write(c.compress(b\"raw deflate\")+c.flush())");
    ASSERT_FALSE(raw.empty());
    // Cutting 5 bytes leaves the deflate data whole but only 3 of the 8 trailer bytes.
    Bytes truncated(member.begin(), member.end() - 5);
    Bytes corruptTrailer = member;
    // The CRC takes the bytes from size - 8 to size - 5 and the length the last four, so size - 6
    // lies within the CRC.
    corruptTrailer[corruptTrailer.size() - 6] ^= 0xFF;  // a byte of the CRC-32
    const struct {
        const char* name;
        Bytes input;
    } cases[] = {{"raw deflate", raw}, {"truncated member", truncated}, {"corrupt trailer", corruptTrailer}, {"empty", {}}};
    for (const auto& c : cases) EXPECT_FALSE(gzipDecompress(c.input)) << c.name;
}

TEST(Gzip, IgnoresBytesAfterTheFirstMember)
{
    auto input = *gzipCompress(bytes("first"));
    const auto second = *gzipCompress(bytes("second"));
    input.insert(input.end(), second.begin(), second.end());
    input.push_back(0x00);
    EXPECT_EQ(gzipDecompress(input), bytes("first"));
}

TEST(Gzip, HighlyCompressedInputComesBackWhole)
{
    const Bytes large(4 << 20, 'a');
    const auto compressed = *gzipCompress(large);
    // 4 MiB must shrink to under 4195 bytes, so an output buffer sized from the input by a modest
    // factor has to grow many times.
    ASSERT_LT(compressed.size() * 1000, large.size());
    EXPECT_EQ(gzipDecompress(compressed), large);
}

TEST(Gzip, LimitStopsTheOutput)
{
    const Bytes large(1 << 20, 'a');
    const auto compressed = *gzipCompress(large);
    // The limit is inclusive: exactly 1048576 bytes pass, while a limit one lower, or data one
    // byte longer, gives nothing rather than a shortened result.
    EXPECT_EQ(gzipDecompress(compressed, large.size()), large);
    EXPECT_FALSE(gzipDecompress(compressed, large.size() - 1));
    EXPECT_FALSE(gzipDecompress(*gzipCompress(Bytes(large.size() + 1, 'a')), large.size()));
    // A limit of zero still admits a member that holds nothing.
    EXPECT_EQ(gzipDecompress(*gzipCompress({}), 0), Bytes{});
}

} // namespace
} // namespace tamberlyn

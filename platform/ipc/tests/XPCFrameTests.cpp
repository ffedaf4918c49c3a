/*
 * Checks the stream reader for request and reply frames, where a 4-byte length precedes a property
 * list. The helpers build valid frames with the real encoder and malformed ones by hand. The tests
 * then feed them to a reader, whole or in pieces, and look at the frames, the last status and the
 * number of bytes still missing.
 */
#include "platform/ipc/XPCFrame.hpp"

#include <gtest/gtest.h>

using namespace platform;

namespace {

XPCFrame request(std::int64_t id, PropertyList body)
{
    XPCFrame frame;
    frame.id = id;
    frame.kind = XPCFrame::Kind::request;
    frame.wait = true;
    frame.body = std::move(body);
    return frame;
}

// The length goes out with its highest byte first: "garbage" has 7 bytes, so the result is 00 00
// 00 07 followed by the text, 11 bytes in all.
Data lengthPrefixed(const std::string& payload)
{
    auto n = static_cast<std::uint32_t>(payload.size());
    Data out{std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Everything the reader gives for `stream` fed in pieces of `piece` bytes; the last status too.
std::pair<std::vector<XPCFrame>, XPCFrameReader::Status> readAll(const Data& stream, std::size_t piece)
{
    XPCFrameReader reader;
    std::vector<XPCFrame> frames;
    XPCFrameReader::Status status = XPCFrameReader::Status::needsMore;
    // With `<=` an empty stream still gets one turn, and so does a stream whose size is a multiple
    // of `piece`: 10 bytes in pieces of 5 give turns at 0, 5 and 10, the last one appending
    // nothing.
    for (std::size_t at = 0; at <= stream.size(); at += piece) {
        auto end = std::min(stream.size(), at + piece);
        reader.append(std::span<const std::uint8_t>(stream.data() + at, end - at));
        XPCFrame frame;
        while ((status = reader.next(frame)) == XPCFrameReader::Status::frame) frames.push_back(frame);
        // The inner loop ends on both other statuses; only this one ends the feeding too, so that
        // it is the status returned.
        if (status == XPCFrameReader::Status::broken) break;
    }
    return {frames, status};
}

} // namespace

TEST(XPCFrameReaderTest, FramesComeOutWhicheverWayTheBytesAreCut)
{
    Data stream = request(1, PropertyList::Dictionary{{"command", "a"}}).encoded().value();
    Data second = request(2, PropertyList::Array{1, 2.5, true}).encoded().value();
    stream.insert(stream.end(), second.begin(), second.end());
    // Each size from one byte up to the whole stream is tried, so cuts fall inside the prefix,
    // inside the body and across the border between the two frames.
    for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
        SCOPED_TRACE(piece);
        auto [frames, status] = readAll(stream, piece);
        EXPECT_EQ(status, XPCFrameReader::Status::needsMore);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].id, 1);
        EXPECT_EQ(frames[0].body, (PropertyList(PropertyList::Dictionary{{"command", "a"}})));
        EXPECT_EQ(frames[1].id, 2);
        EXPECT_TRUE(frames[1].wait);
        EXPECT_EQ(frames[1].body, (PropertyList(PropertyList::Array{1, 2.5, true})));
    }
}

TEST(XPCFrameReaderTest, AsksForExactlyTheRestOfTheFrameUnderWay)
{
    Data frame = request(5, PropertyList::Dictionary{}).encoded().value();
    XPCFrameReader reader;
    // With nothing read yet, only the prefix can be asked for; the body's size is unknown until
    // its fourth byte is in.
    EXPECT_EQ(reader.missing(), 4u);
    reader.append(std::span<const std::uint8_t>(frame.data(), 3));
    EXPECT_EQ(reader.missing(), 1u);
    reader.append(std::span<const std::uint8_t>(frame.data() + 3, 1));
    EXPECT_EQ(reader.missing(), frame.size() - 4);
    reader.append(std::span<const std::uint8_t>(frame.data() + 4, frame.size() - 4));
    // Zero means the frame is complete but not yet taken; once next() has handed it out, the count
    // returns to 4 for the next prefix.
    EXPECT_EQ(reader.missing(), 0u);
    XPCFrame out;
    EXPECT_EQ(reader.next(out), XPCFrameReader::Status::frame);
    EXPECT_EQ(out.id, 5);
    EXPECT_EQ(reader.missing(), 4u);
}

TEST(XPCFrameReaderTest, ABadFrameBreaksTheStreamForGood)
{
    struct Case {
        const char* name;
        Data bytes;
    };
    const Case cases[] = {
        // Refused at the prefix, before any of the 2 GB arrive.
        {"length beyond the limit", {0x7f, 0xff, 0xff, 0xff}},
        {"no property list", lengthPrefixed("garbage")},
        {"id as text", lengthPrefixed("<plist><dict><key>id</key><string>1</string><key>kind</key><string>reply</string></dict></plist>")},
        {"unknown kind", lengthPrefixed("<plist><dict><key>id</key><integer>1</integer><key>kind</key><string>x</string></dict></plist>")},
    };
    const Data good = request(9, PropertyList::Dictionary{}).encoded().value();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bad bytes stand between two good frames: the first must still come out, and the one
        // behind them must not.
        Data stream = good;
        stream.insert(stream.end(), c.bytes.begin(), c.bytes.end());
        stream.insert(stream.end(), good.begin(), good.end());
        auto [frames, status] = readAll(stream, stream.size());
        EXPECT_EQ(status, XPCFrameReader::Status::broken);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].id, 9);
    }
    XPCFrameReader reader;
    reader.append(cases[0].bytes);
    XPCFrame out;
    EXPECT_EQ(reader.next(out), XPCFrameReader::Status::broken);
    // A broken reader also reports zero, so a zero alone does not tell that a frame is ready;
    // next() has to be asked.
    EXPECT_EQ(reader.missing(), 0u);
    reader.append(good);
    EXPECT_EQ(reader.next(out), XPCFrameReader::Status::broken);
}

#include "platform/foundation/PropertyList.hpp"
#include "platform/foundation/PropertyListJSON.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"

#include "tests/support/FoundationTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace platform;
using namespace std::chrono;
using Dict = PropertyList::Dictionary;
using Arr = PropertyList::Array;

namespace {

Date utc(int y, unsigned m, unsigned d, int hh, int mm, int ss)
{
    return Date(sys_days(year_month_day{year(y), month(m), day(d)}) + hours(hh) + minutes(mm) + seconds(ss));
}

// The same value as SAMPLE in fixtures/plist_oracle.py.
PropertyList sample()
{
    Data all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    return Dict{
        {"string", "h\u00e9llo w\u00f6rld \u2713 \U0001F600"},
        {"ascii", "plain text"},
        {"empty", ""},
        {"spaces", "  "},
        {"escapes", "a<b&c>d \"quoted\" 'single'\ttab\nline"},
        {"negative", -42},
        {"zero", 0},
        {"small", 200},
        {"int16", 40000},
        {"int32", 3000000000LL},
        {"int64max", INT64_MAX},
        {"int64min", INT64_MIN},
        {"uint64max", UINT64_MAX},
        {"above63", 9223372036854775808ULL},
        {"real", 1.5},
        {"negativeReal", -0.25},
        {"tiny", 1.5e-07},
        {"huge", 1e100},
        {"yes", true},
        {"no", false},
        {"data", all},
        {"emptyData", Data{}},
        {"date", utc(2024, 2, 29, 13, 14, 15)},
        {"oldDate", utc(1969, 7, 20, 20, 17, 40)},
        {"array", Arr{1, "two", Arr{3.5, Dict{}}, Arr{}, true}},
        {"emptyArray", Arr{}},
        {"emptyDict", Dict{}},
        {"dict", Dict{{"nested", Dict{{"deep", Arr{false, Data{0, 1}}}}}, {"<&>", "value"}, {"\u00fcml\u00e4ut key", 7}}},
    };
}

struct Oracle {
    test::TemporaryFolder folder;
    std::filesystem::path script = std::filesystem::path(TAMBERLYN_TEST_DIR) / "fixtures" / "plist_oracle.py";

    // Runs plistlib; returns its XML and binary output.
    std::pair<std::string, std::string> run(const std::string& mode, const std::string& input = {})
    {
        const auto in = folder.path() / "in.plist", xml = folder.path() / "out.xml", bin = folder.path() / "out.bin";
        test::writeFile(in, input);
        std::string command = "python3 '" + script.string() + "' " + mode;
        if (mode == "rewrite") command += " '" + in.string() + "'";
        command += " '" + xml.string() + "' '" + bin.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return {test::readFile(xml), test::readFile(bin)};
    }
};

} // namespace

TEST(PropertyList, IntegersBoolsAndRealsStayDistinct)
{
    EXPECT_EQ(PropertyList(5u), PropertyList(5));
    EXPECT_TRUE(PropertyList(1).isInteger());
    EXPECT_TRUE(PropertyList(true).isBool());
    EXPECT_FALSE(PropertyList(true) == PropertyList(1));
    EXPECT_FALSE(PropertyList(1.0) == PropertyList(1));
    EXPECT_EQ(PropertyList(UINT64_MAX).asUInt64(), UINT64_MAX);
    EXPECT_EQ(PropertyList(UINT64_MAX).asInt64(), std::nullopt);
    EXPECT_EQ(PropertyList(-1).asUInt64(), std::nullopt);
    EXPECT_TRUE(PropertyList("text").isString()); // not converted to bool
}

TEST(PropertyList, LenientConversions)
{
    struct Case {
        PropertyList value;
        std::optional<bool> asBool;
        std::optional<std::int64_t> asInteger;
    };
    const Case cases[] = {
        {"YES", true, 1},  {"yes", true, 1},  {"true", true, 1}, {"NO", false, 0}, {"false", false, 0},
        {"1", true, 1},    {"0", false, 0},   {"42", true, 42},  {"-7", true, -7}, {"junk", false, std::nullopt},
        {true, true, 1},   {false, false, 0}, {0, false, 0},     {3, true, 3},     {2.9, true, 2},
        {0.0, false, 0},   {Data{1}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.boolValue(), c.asBool) << c.value.debugDescription();
        EXPECT_EQ(c.value.integerValue(), c.asInteger) << c.value.debugDescription();
    }
    EXPECT_EQ(PropertyList(UINT64_MAX).integerValue(), std::nullopt); // does not fit, never wraps
    EXPECT_EQ(PropertyList(1e300).integerValue(), std::nullopt);
    EXPECT_EQ(PropertyList("2.5").doubleValue(), 2.5);
    EXPECT_EQ(PropertyList(7).stringValue(), "7");
}

TEST(PropertyListXML, WritesApplesLayout)
{
    const PropertyList value = Dict{{"b", Arr{true, 1}}, {"a", Data{0, 1, 2, 3}}, {"c", Dict{}}, {"d", Arr{}}};
    EXPECT_EQ(PropertyListSerialization::xmlString(value),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "\t<key>a</key>\n"
              "\t<data>\n"
              "\tAAECAw==\n"
              "\t</data>\n"
              "\t<key>b</key>\n"
              "\t<array>\n"
              "\t\t<true/>\n"
              "\t\t<integer>1</integer>\n"
              "\t</array>\n"
              "\t<key>c</key>\n"
              "\t<dict/>\n"
              "\t<key>d</key>\n"
              "\t<array/>\n"
              "</dict>\n"
              "</plist>\n");
}

TEST(PropertyListXML, RoundTripsEveryKind)
{
    const PropertyList value = sample();
    PropertyListSerialization::Format format;
    const auto back = PropertyListSerialization::propertyList(PropertyListSerialization::xmlString(value), &format);
    EXPECT_EQ(format, PropertyListSerialization::Format::XML);
    EXPECT_EQ(back, value) << back.debugDescription();

    // Characters XML would otherwise change on reading survive too.
    const PropertyList awkward = Dict{{"cr", "a\r\nb\rc"}, {"nan", std::nan("")}, {"inf", -HUGE_VAL}};
    const auto again = PropertyListSerialization::propertyList(PropertyListSerialization::xmlString(awkward));
    EXPECT_EQ(*again.find("cr")->asString(), "a\r\nb\rc");
    EXPECT_TRUE(std::isnan(*again.find("nan")->asReal()));
    EXPECT_EQ(*again.find("inf")->asReal(), -HUGE_VAL);
}

TEST(PropertyListXML, DatesAreWholeSecondsUTC)
{
    const Date d = utc(2001, 1, 1, 0, 0, 0) + milliseconds(999);
    EXPECT_EQ(PropertyListSerialization::iso8601String(d), "2001-01-01T00:00:00Z");
    EXPECT_EQ(PropertyListSerialization::dateFromISO8601("2024-02-29T13:14:15Z"), utc(2024, 2, 29, 13, 14, 15));
    for (const char* bad : {"2023-02-29T00:00:00Z", "2024-02-29 13:14:15Z", "2024-02-29T13:14:15", "2024-13-01T00:00:00Z",
                            "2024-01-01T24:00:00Z", "abcd-01-01T00:00:00Z"}) {
        EXPECT_EQ(PropertyListSerialization::dateFromISO8601(bad), std::nullopt) << bad;
    }
}

namespace {

// A binary property list holding one date: its seconds since 2001 as a big-endian double.
std::string binaryDate(double seconds)
{
    std::uint64_t bits;
    std::memcpy(&bits, &seconds, 8);
    std::string out = "bplist00\x33";
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(bits >> shift);
    out += '\x08';                             // the offset table: the one object at 8
    out += std::string(6, '\0') + "\x01\x01"; // trailer: offset and reference sizes
    out += std::string(7, '\0') + '\x01';      // one object
    out += std::string(8, '\0');               // the top object is object 0
    out += std::string(7, '\0') + '\x11';      // the offset table starts at 17
    return out;
}

std::string text(const Data& bytes) { return std::string(bytes.begin(), bytes.end()); }

} // namespace

// Dates of the years 1 to 9999 survive XML, binary (as plistlib writes it) and JSON text;
// others are refused by the readers and cannot be written.
TEST(PropertyListDates, TheYearsOneToNineThousandNineHundredNinetyNineSurviveEveryFormat)
{
    constexpr double since2001 = 978307200.0;
    struct Case {
        Date date;
        const char* text;
    };
    const Case cases[] = {
        {utc(1, 1, 1, 0, 0, 0), "0001-01-01T00:00:00Z"},
        {utc(1600, 2, 29, 12, 0, 0), "1600-02-29T12:00:00Z"},
        {utc(1969, 12, 31, 23, 59, 59), "1969-12-31T23:59:59Z"},
        {utc(2300, 1, 1, 0, 0, 0), "2300-01-01T00:00:00Z"},
        {utc(4001, 1, 1, 0, 0, 0), "4001-01-01T00:00:00Z"},
        {utc(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z"},
    };
    Oracle oracle;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const PropertyList value(Dict{{"when", c.date}});
        const std::string xml = PropertyListSerialization::xmlString(value);
        EXPECT_NE(xml.find(std::string("<date>") + c.text + "</date>"), std::string::npos) << xml;
        EXPECT_EQ(PropertyListSerialization::propertyList(xml), value);
        EXPECT_EQ(text(jsonData(value)), std::string("{\"when\":\"") + c.text + "\"}");
        const auto binary = oracle.run("rewrite", xml).second;
        EXPECT_EQ(PropertyListSerialization::propertyList(binary), value);
        const double seconds = static_cast<double>(duration_cast<std::chrono::seconds>(c.date.time_since_epoch()).count()) - since2001;
        EXPECT_EQ(PropertyListSerialization::propertyList(binaryDate(seconds)), PropertyList(c.date));
    }
    // Found by fuzzing: a date in 2300 read back as 1677.
    EXPECT_EQ(PropertyListSerialization::propertyList(binaryDate(9435484800.0)), PropertyList(utc(2300, 1, 1, 0, 0, 0)));
    EXPECT_EQ(PropertyListSerialization::propertyList(binaryDate(0.5)), PropertyList(utc(2001, 1, 1, 0, 0, 0) + milliseconds(500)));

    const double yearOne = -63113904000.0, yearTenThousand = 252423993600.0;
    for (double seconds : {yearOne - 1, yearTenThousand, 1e300, -1e300, double(HUGE_VAL), double(NAN)})
        EXPECT_THROW(PropertyListSerialization::propertyList(binaryDate(seconds)), PropertyListError) << seconds;
    EXPECT_NO_THROW(PropertyListSerialization::propertyList(binaryDate(yearOne)));
    EXPECT_NO_THROW(PropertyListSerialization::propertyList(binaryDate(yearTenThousand - 1)));
    EXPECT_THROW(PropertyListSerialization::propertyList("<plist><date>0000-12-31T23:59:59Z</date></plist>"), PropertyListError);
    const PropertyList beforeYearOne(utc(1, 1, 1, 0, 0, 0) - seconds(1));
    EXPECT_THROW(PropertyListSerialization::xmlString(beforeYearOne), PropertyListError);
    EXPECT_THROW(jsonData(beforeYearOne), PropertyListError);
    EXPECT_THROW(PropertyListSerialization::xmlString(PropertyList(Date(sys_days(year(10000) / 1 / 1)))), PropertyListError);
}

TEST(PropertyListXML, RejectsMalformedDocumentsWhole)
{
    const std::string good = PropertyListSerialization::xmlString(sample());
    // Every truncation fails cleanly: an error, never a partial dictionary.
    for (std::size_t n = 0; n < good.size(); n += 7) {
        const std::string cut = good.substr(0, n);
        EXPECT_THROW(PropertyListSerialization::propertyList(cut), PropertyListError) << "length " << n;
    }
    const char* bad[] = {
        "<plist><dict><key>a</key></dict></plist>",
        "<plist><dict><string>no key</string></dict></plist>",
        "<plist><dict><key>a</key><key>b</key><string/></dict></plist>",
        "<plist><integer>12x</integer></plist>",
        "<plist><integer>18446744073709551616</integer></plist>",
        "<plist><integer>-9223372036854775809</integer></plist>",
        "<plist><integer></integer></plist>",
        "<plist><real>1.5.5</real></plist>",
        "<plist><data>!!!!</data></plist>",
        "<plist><data>AAE</data></plist>",
        "<plist><date>yesterday</date></plist>",
        "<plist><true>x</true></plist>",
        "<plist><unknown/></plist>",
        "<plist><string>a</string><string>b</string></plist>",
        "<plist></plist>",
        "<plist><array>loose text<string/></array></plist>",
        "<plist><string>a<b/></string></plist>",
        "",
        "not xml at all",
    };
    for (const char* text : bad) EXPECT_THROW(PropertyListSerialization::propertyList(text), PropertyListError) << text;

    std::string deep = "<plist>";
    for (int i = 0; i < 5000; ++i) deep += "<array>";
    for (int i = 0; i < 5000; ++i) deep += "</array>";
    deep += "</plist>";
    EXPECT_THROW(PropertyListSerialization::propertyList(deep), PropertyListError);
}

TEST(PropertyListXML, ReadsHandWrittenForms)
{
    const auto v = PropertyListSerialization::propertyList(
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>\n"
        "  <!-- a comment --><key>hex</key><integer>0x1F</integer>\n"
        "  <key>neg</key><integer> -3 </integer>\n"
        "  <key>ws</key><string> </string>\n"
        "  <key>ent</key><string>&lt;&#x263A;&amp;</string>\n"
        "  <key>cdata</key><string><![CDATA[<raw>]]></string>\n"
        "  <key>data</key><data>\n  AAEC\n  Aw==\n  </data>\n"
        "  <key>dup</key><integer>1</integer><key>dup</key><integer>2</integer>\n"
        "</dict></plist>");
    EXPECT_EQ(v, PropertyList(Dict{{"hex", 31}, {"neg", -3}, {"ws", " "}, {"ent", "<\u263A&"}, {"cdata", "<raw>"},
                                   {"data", Data{0, 1, 2, 3}}, {"dup", 2}}));
}

// XML 1.0 has no control characters: they go as character references, and every one of them
// (NUL included, which pugixml would cut a string at) reads back in keys and values alike.
TEST(PropertyListXML, ControlCharactersReadBack)
{
    for (int c = 0; c < 0x20; ++c) {
        const std::string text = "a" + std::string(1, static_cast<char>(c)) + "b";
        const PropertyList value(Dict{{text, PropertyList(text)}, {"list", PropertyList(PropertyList::Array{PropertyList(text)})}});
        const std::string xml = PropertyListSerialization::xmlString(value);
        EXPECT_EQ(PropertyListSerialization::propertyList(xml), value) << "character " << c << "\n" << xml;
    }
    EXPECT_NE(PropertyListSerialization::xmlString(PropertyList("bell\x07")).find("<string>bell&#7;</string>"), std::string::npos);
    // Found by fuzzing: a binary request whose body holds a NUL and a \x01 reads, and its XML
    // form reads back the same.
    const std::string binary("bplist00\xd3\x01\x02\x03\x04\x05\x06TbodyRidTkindR\x00\x01\x12\x05Wrequest"
                             "\x08\x0f\x14\x17\x1c\x1f\x21\0\0\0\0\0\0\x01\x01\0\0\0\0\0\0\0\x07\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x29",
                             80);
    const PropertyList request = PropertyListSerialization::propertyList(binary);
    EXPECT_EQ(*request.find("body")->asString(), std::string("\0\x01", 2));
    EXPECT_EQ(PropertyListSerialization::propertyList(PropertyListSerialization::xmlString(request)), request);
    EXPECT_EQ(PropertyListSerialization::propertyList("<plist><string>&#x0;&#0;&#x1F;&quot;&apos;</string></plist>"),
              PropertyList(std::string("\0\0\x1f\"'", 5)));
    for (const char* bad : {"<plist><string>&#xD800;</string></plist>", "<plist><string>&#x110000;</string></plist>",
                            "<plist><string>&nbsp;</string></plist>", "<plist><string>&#;</string></plist>",
                            "<plist><string>&#12a;</string></plist>", "<plist><string>a & b</string></plist>",
                            "<plist><string>&#99999999999;</string></plist>", "<plist><string>a&;b</string></plist>"})
        EXPECT_THROW(PropertyListSerialization::propertyList(bad), PropertyListError) << bad;
}

TEST(PropertyListOracle, PlistlibReadsAndRewritesOurBytesIdentically)
{
    Oracle oracle;
    const std::string ours = PropertyListSerialization::xmlString(sample());
    auto [xml, binary] = oracle.run("rewrite", ours);
    EXPECT_EQ(xml, ours); // byte for byte what plistlib writes for the same value
    const auto fromBinary = PropertyListSerialization::propertyList(binary);
    EXPECT_EQ(fromBinary, sample()) << fromBinary.debugDescription();
}

TEST(PropertyListOracle, WeReadWhatPlistlibWrites)
{
    Oracle oracle;
    auto [xml, binary] = oracle.run("sample");
    PropertyListSerialization::Format format;
    EXPECT_EQ(PropertyListSerialization::propertyList(xml, &format), sample());
    EXPECT_EQ(format, PropertyListSerialization::Format::XML);
    EXPECT_EQ(PropertyListSerialization::propertyList(binary, &format), sample());
    EXPECT_EQ(format, PropertyListSerialization::Format::Binary);
    EXPECT_EQ(PropertyListSerialization::xmlString(sample()), xml);
}

TEST(PropertyListBinary, RejectsDamagedInputWithoutCrashing)
{
    Oracle oracle;
    const std::string binary = oracle.run("sample").second;
    for (std::size_t n = 0; n < binary.size(); ++n) {
        EXPECT_THROW(PropertyListSerialization::propertyList(binary.substr(0, n)), PropertyListError) << "length " << n;
    }
    // Flipping bytes may yield another valid list or an error, but never a crash.
    for (std::size_t i = 8; i < binary.size(); ++i) {
        std::string damaged = binary;
        damaged[i] = static_cast<char>(damaged[i] ^ 0xA5);
        try {
            (void)PropertyListSerialization::propertyList(damaged);
        } catch (const PropertyListError&) {
        }
    }
}

TEST(PropertyListBinary, RefusesCyclesAndRunawaySharing)
{
    // Object 0 is an array holding itself.
    std::string cycle = "bplist00";
    cycle += "\xA1\x00";
    const std::size_t table = cycle.size();
    cycle += static_cast<char>(8); // offset of object 0
    std::string trailer(32, '\0');
    trailer[6] = 1;  // offset size
    trailer[7] = 1;  // ref size
    trailer[15] = 1; // one object
    trailer[31] = static_cast<char>(table);
    EXPECT_THROW(PropertyListSerialization::propertyList(cycle + trailer), PropertyListError);

    // 40 arrays, each holding the next one twice: 2^40 nodes once expanded.
    const int n = 40;
    std::string body = "bplist00";
    std::vector<std::size_t> offsets;
    for (int i = 0; i < n; ++i) {
        offsets.push_back(body.size());
        if (i + 1 < n) {
            body += "\xA2";
            body += static_cast<char>(i + 1);
            body += static_cast<char>(i + 1);
        } else {
            body += "\x09";
        }
    }
    const std::size_t tableStart = body.size();
    for (auto o : offsets) body += static_cast<char>(o);
    std::string t(32, '\0');
    t[6] = 1;
    t[7] = 1;
    t[15] = static_cast<char>(n);
    t[31] = static_cast<char>(tableStart);
    EXPECT_THROW(PropertyListSerialization::propertyList(body + t), PropertyListError);
}

// JSON nests as deep as the property-list readers allow and no deeper; hostile nesting is
// refused with the reader's error, not by running out of stack.
TEST(PropertyListJSON, NestingIsLimitedAsInTheOtherReaders)
{
    const auto nestedArrays = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    const auto fromJSON = [](const std::string& text) {
        return propertyListFromJSONData(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    const std::size_t deepest = PropertyListSerialization::maximumDepth + 1;
    const PropertyList value = fromJSON(nestedArrays(deepest));
    // The same depth reads back from XML, and one more level is refused by both.
    EXPECT_EQ(PropertyListSerialization::propertyList(PropertyListSerialization::xmlString(value)), value);
    EXPECT_EQ(propertyListFromJSON(toJSON(value)), value);
    std::string xml = "<plist>";
    for (std::size_t i = 0; i <= deepest; ++i) xml += "<array>";
    for (std::size_t i = 0; i <= deepest; ++i) xml += "</array>";
    EXPECT_THROW(PropertyListSerialization::propertyList(xml + "</plist>"), PropertyListError);
    for (std::size_t levels : {deepest + 1, std::size_t(10000), std::size_t(1) << 20})
        EXPECT_THROW(fromJSON(nestedArrays(levels)), PropertyListError) << levels;
    EXPECT_THROW(fromJSON(std::string(100000, '[') + "{\"a\":1}"), PropertyListError) << "refused before the end";
    // A nesting made in memory is refused by the converters too.
    nlohmann::json deep = nlohmann::json::array();
    for (std::size_t i = 0; i < deepest; ++i) deep = nlohmann::json::array({std::move(deep)});
    EXPECT_THROW(propertyListFromJSON(deep), PropertyListError);
}

TEST(PropertyListJSON, ConvertsBothWays)
{
    const PropertyList value = Dict{{"s", "x"}, {"i", -3}, {"u", UINT64_MAX}, {"r", 0.5}, {"b", true}, {"a", Arr{1, "2"}}};
    EXPECT_EQ(propertyListFromJSONData(jsonData(value)), value);

    const auto j = toJSON(Dict{{"d", Data{0xFF}}, {"t", utc(2020, 1, 2, 3, 4, 5)}});
    EXPECT_EQ(j["d"], "/w==");
    EXPECT_EQ(j["t"], "2020-01-02T03:04:05Z");

    const std::string withNull = R"({"a":null})";
    EXPECT_THROW(propertyListFromJSONData(std::span(reinterpret_cast<const std::uint8_t*>(withNull.data()), withNull.size())),
                 PropertyListError);
    const std::string broken = R"({"a":)";
    EXPECT_THROW(propertyListFromJSONData(std::span(reinterpret_cast<const std::uint8_t*>(broken.data()), broken.size())),
                 PropertyListError);
}

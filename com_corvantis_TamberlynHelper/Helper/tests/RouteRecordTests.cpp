#include "com_corvantis_TamberlynHelper/Helper/RouteRecord.hpp"

#include "platform/foundation/PropertyListSerialization.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace tamberlyn::helper;
namespace fs = std::filesystem;
using platform::PropertyList;

namespace {

// A run folder of the test's own.
struct RunFolder {
    fs::path path;
    RunFolder()
    {
        char pattern[] = "/tmp/route-record.XXXXXX";
        path = ::mkdtemp(pattern);
        ::setenv("TAMBERLYN_RUN_DIR", path.c_str(), 1);
    }
    ~RunFolder()
    {
        ::unsetenv("TAMBERLYN_RUN_DIR");
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Remembers the route tool's calls and answers with `status`.
struct FakeTool {
    std::vector<std::vector<std::string>> calls;
    int status = 0;
    RouteRecord::RouteTool tool()
    {
        return [this](const std::vector<std::string>& arguments) {
            calls.push_back(arguments);
            return status;
        };
    }
};

platform::Data xml(const PropertyList& value) { return platform::PropertyListSerialization::xmlData(value); }

const RouteWords lowerHalf{"-net", "0.0.0.0", "10.8.0.5", "128.0.0.0"};
const RouteWords upperHalf{"-net", "128.0.0.0", "10.8.0.5", "128.0.0.0"};

} // namespace

TEST(RouteRecord, WhatIsStillAddedIsDeletedLastFirstAndTheRecordGoes)
{
    RunFolder run;
    const auto record = RouteRecord::forConnection("/tmp/connection.Ab12Cd");
    EXPECT_EQ(record.file(), run.path / "routes/connection.Ab12Cd.plist");
    record.willAdd(lowerHalf);
    record.willAdd(upperHalf);
    record.willAdd(lowerHalf);  // a restart adds the same again
    record.deleted(lowerHalf);
    EXPECT_EQ(record.routes(), (std::vector<RouteWords>{lowerHalf, upperHalf})) << "one deletion undoes the last addition";
    record.deleted(RouteWords{"-net", "10.0.0.0", "10.8.0.5", "255.0.0.0"});
    EXPECT_EQ(record.routes().size(), 2u) << "an unrecorded deletion changes nothing";

    struct stat st {};
    ASSERT_EQ(::stat(record.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(record.file().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    FakeTool tool;
    tool.status = 1;  // routes that went with their device fail to go again; all are tried
    record.removeRoutes(tool.tool());
    std::vector<std::string> second{"delete"}, first{"delete"};
    second.insert(second.end(), upperHalf.begin(), upperHalf.end());
    first.insert(first.end(), lowerHalf.begin(), lowerHalf.end());
    EXPECT_EQ(tool.calls, (std::vector<std::vector<std::string>>{second, first}));
    EXPECT_FALSE(fs::exists(record.file()));

    record.willAdd(lowerHalf);
    record.deleted(lowerHalf);
    EXPECT_FALSE(fs::exists(record.file())) << "an empty record is no file";
}

TEST(RouteRecord, StartUpTakesEveryRecordLeftAndNothingElse)
{
    RunFolder run;
    RouteRecord::forConnection("/tmp/connection.aaaaaa").willAdd(lowerHalf);
    RouteRecord::forConnection("/tmp/connection.bbbbbb").willAdd(upperHalf);
    std::ofstream(run.path / "routes/notes.txt") << "not a record";
    FakeTool tool;
    RouteRecord::removeAllLeftRoutes(tool.tool());
    EXPECT_EQ(tool.calls.size(), 2u);
    EXPECT_FALSE(fs::exists(run.path / "routes/connection.aaaaaa.plist"));
    EXPECT_FALSE(fs::exists(run.path / "routes/connection.bbbbbb.plist"));
    EXPECT_TRUE(fs::exists(run.path / "routes/notes.txt"));

    FakeTool none;
    fs::remove_all(run.path / "routes");
    RouteRecord::removeAllLeftRoutes(none.tool());
    EXPECT_TRUE(none.calls.empty()) << "no folder, nothing to do";
}

TEST(RouteRecord, ARecordReachedThroughALinkIsNotRead)
{
    RunFolder run;
    const auto record = RouteRecord::forConnection("/tmp/connection.cccccc");
    record.willAdd(lowerHalf);
    const fs::path elsewhere = run.path / "elsewhere.plist";
    fs::rename(record.file(), elsewhere);
    fs::create_symlink(elsewhere, record.file());
    FakeTool tool;
    record.removeRoutes(tool.tool());
    EXPECT_TRUE(tool.calls.empty());
}

TEST(RouteRecord, OnlyAnArrayOfRoutesOfTextsParses)
{
    using Array = PropertyList::Array;
    struct Case {
        const char* name;
        platform::Data bytes;
        std::optional<std::vector<RouteWords>> routes;
    };
    const std::string text = "<plist><string>x</string></plist>";
    const Case cases[] = {
        {"two routes", xml(PropertyList(Array{PropertyList(Array{"-net", "0.0.0.0"}), PropertyList(Array{"x"})})),
         std::vector<RouteWords>{{"-net", "0.0.0.0"}, {"x"}}},
        {"no routes", xml(PropertyList(Array{})), std::vector<RouteWords>{}},
        {"not an array", platform::Data(text.begin(), text.end()), std::nullopt},
        {"a route that is a text", xml(PropertyList(Array{PropertyList("add")})), std::nullopt},
        {"an empty route", xml(PropertyList(Array{PropertyList(Array{})})), std::nullopt},
        {"a word that is a number", xml(PropertyList(Array{PropertyList(Array{PropertyList(7)})})), std::nullopt},
        {"an empty word", xml(PropertyList(Array{PropertyList(Array{""})})), std::nullopt},
        {"a very long word", xml(PropertyList(Array{PropertyList(Array{std::string(300, 'x')})})), std::nullopt},
        {"no property list", platform::Data{'g', 'a', 'r', 'b', 'a', 'g', 'e'}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(RouteRecord::parse(c.bytes), c.routes) << c.name;
}

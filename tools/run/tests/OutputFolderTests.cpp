// Where the run's pictures go: nothing is written through a link left in the output folder.
#include "tools/run/OutputFolder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using tamberlynrun::copyOut;
using tamberlynrun::openOutputFolder;

// Runs openOutputFolder and copyOut against real files, links and folders in a temporary folder
// made for the test. The first hands back a descriptor, negative when it refuses the path, which
// the tests own and close. The second takes a source path, that descriptor, a file name and an
// optional owner, and says whether it copied. Both tests walk a table of cases and then look at
// the disk itself, since a true result alone would not show where the bytes went.
class OutputFolderTest : public ::testing::Test {
protected:
    OutputFolderTest()
    {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array. If it
        // fails, root stays empty, which both tests assert against before touching any path.
        char pattern[] = "/tmp/tamberlyn-output.XXXXXX";
        if (::mkdtemp(pattern)) root = pattern;
    }
    ~OutputFolderTest() override
    {
        // The overload with an error code reports a failed removal there instead of throwing out
        // of the destructor.
        std::error_code ignored;
        if (!root.empty()) fs::remove_all(root, ignored);
    }
    static std::string text(const fs::path& path)
    {
        std::ifstream in(path);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
    static void write(const fs::path& path, const std::string& content) { std::ofstream(path) << content; }
    fs::path root;
};

TEST_F(OutputFolderTest, TheFolderIsADirectoryNotALink)
{
    ASSERT_FALSE(root.empty());
    fs::create_directory(root / "present");
    fs::create_directory_symlink(root / "present", root / "link");
    write(root / "file", "x");
    struct Case {
        const char* name;
        bool opens;
    };
    for (const Case& c : {Case{"missing/deeper", true}, Case{"present", true}, Case{"link", false}, Case{"file", false}}) {
        const int fd = openOutputFolder(root / c.name);
        EXPECT_EQ(fd >= 0, c.opens) << c.name;
        if (fd >= 0) ::close(fd);
    }
    // Two levels were absent, so the parent had to be created as well; symlink_status does not
    // follow a link, so only a real directory passes.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "missing/deeper")));
}

TEST_F(OutputFolderTest, APictureIsANewFileOfTheUserNeverWrittenThroughWhatWasThere)
{
    ASSERT_FALSE(root.empty());
    const fs::path out = root / "out";
    const fs::path elsewhere = root / "elsewhere";
    const fs::path picture = root / "picture.png";
    write(picture, "picture");
    fs::create_symlink(picture, root / "picture-link.png");
    enum class Before { nothing, file, link, hardLink };
    struct Case {
        const char* name;
        Before before;
        fs::path from;
        bool copied;
    };
    const std::vector<Case> cases = {
        {"new", Before::nothing, picture, true},
        {"an old picture", Before::file, picture, true},
        {"a link to a file elsewhere", Before::link, picture, true},
        {"a hard link to a file elsewhere", Before::hardLink, picture, true},
        {"from a link", Before::nothing, root / "picture-link.png", false},
        {"from nothing", Before::nothing, root / "missing.png", false},
    };
    const bool rootUser = ::geteuid() == 0;
    for (const auto& c : cases) {
        fs::remove_all(out);
        fs::create_directory(out);
        // Written afresh for each case, so damage done by one case cannot carry over into the
        // next.
        write(elsewhere, "elsewhere");
        if (c.before == Before::file) write(out / "shot.png", "old");
        if (c.before == Before::link) fs::create_symlink(elsewhere, out / "shot.png");
        if (c.before == Before::hardLink) fs::create_hard_link(elsewhere, out / "shot.png");
        const int folder = openOutputFolder(out);
        ASSERT_GE(folder, 0) << c.name;
        // Giving a file to another user takes root, so without it no owner is passed and the
        // ownership check below is skipped.
        const auto owner = rootUser ? std::optional(std::pair<uid_t, gid_t>(65534, 65534)) : std::nullopt;
        EXPECT_EQ(copyOut(c.from, folder, "shot.png", owner), c.copied) << c.name;
        ::close(folder);
        EXPECT_EQ(text(elsewhere), "elsewhere") << c.name << ": the file elsewhere is untouched";
        if (!c.copied) {
            // symlink_status also sees a dangling link, so a refused copy must leave no entry of
            // any kind under the name.
            EXPECT_FALSE(fs::exists(fs::symlink_status(out / "shot.png"))) << c.name;
            continue;
        }
        EXPECT_EQ(text(out / "shot.png"), "picture") << c.name;
        struct stat info {};
        ASSERT_EQ(::lstat((out / "shot.png").c_str(), &info), 0) << c.name;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << c.name;
        // In the hard link case the old name shared its file with elsewhere, a count of 2; a count
        // of 1 shows that the picture is a file of its own.
        EXPECT_EQ(info.st_nlink, 1u) << c.name;
        if (rootUser) EXPECT_EQ(info.st_uid, 65534u) << c.name << ": the user's";
    }
}

} // namespace

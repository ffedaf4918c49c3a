// The move to the applications folder of the build's application, whole: started from a
// Downloads folder or from a read-only disk image in a test root, it is copied by the root
// installer, the copy starts with the link the first start was handed, and the first one ends.
#include "tests/support/app/AppRootSupport.hpp"

#include "tests/support/LoopMount.hpp"

#include <sys/stat.h>

using namespace approot;

namespace {

// The processes running the program at `program`, by their executable.
std::vector<pid_t> processesOf(const fs::path& program)
{
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code unreadable;
        const auto exe = fs::read_symlink(entry.path() / "exe", unreadable);
        if (!unreadable && exe == program) found.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return found;
}

// Ends, by its pid, whatever still runs the moved program when the test is over.
struct MovedProgram {
    fs::path program;
    ~MovedProgram()
    {
        for (pid_t pid : processesOf(program)) ::kill(pid, SIGKILL);
    }
};

TEST(MoveRoot, FromDownloadsOrADiskImageTheCopyInTheApplicationsFolderRunsInstead)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const bool diskImage : {false, true}) {
        SCOPED_TRACE(diskImage ? "disk image" : "Downloads");
        AppRoot root;
        root.installHelperOf("809");
        const fs::path user = root.root() / "user";
        const fs::path applications = root.root() / "opt";
        std::unique_ptr<corvantis::testing::LoopMount> image;
        fs::path bundle;
        if (diskImage) {
            fs::create_directories(root.root() / "image");
            image = std::make_unique<corvantis::testing::LoopMount>(root.root() / "image", "mkfs.ext4 -q -F", "ext4",
                                                                     off_t(512) << 20);
            if (!image->ready()) GTEST_SKIP() << image->problem();
            bundle = image->mountPoint() / "Tamberlyn.app";
            fs::copy(root.bundle("img", "809"), bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            ASSERT_TRUE(image->remountReadOnly());
        } else {
            bundle = user / "Downloads/Tamberlyn.app";
            fs::create_directories(bundle.parent_path());
            fs::rename(root.bundle("dl", "809"), bundle);
        }
        const fs::path moved = applications / "Tamberlyn.app";
        MovedProgram running{moved / "Contents/MacOS/Tamberlyn"};

        auto env = root.appEnvironment();
        env["HOME"] = user.string();
        env["TAMBERLYN_APPLICATIONS_DIR"] = applications.string();
        // Headless, the move prompt takes its first button: move.
        Child first({(bundle / "Contents/MacOS/Tamberlyn").string(), "tamberlyn://handed"}, env);
        EXPECT_EQ(first.waitFor(90s), 0) << "the first start ends once its copy runs";

        auto rows = root.rowsOnceLaunched();
        ASSERT_TRUE(rows) << "the copy launches";
        EXPECT_EQ(rows->back(), "Quit Tamberlyn");
        EXPECT_EQ(processesOf(running.program).size(), 1u) << "the copy in the applications folder runs";
        // What the first start was handed reaches the copy.
        bool handed = false;
        for (int i = 0; i < 40 && !handed; ++i)
            if (auto line = first.readLine(1s)) handed = *line == "Link received: tamberlyn://handed";
        EXPECT_TRUE(handed);

        // Root's, written by root alone.
        for (const fs::path& item : {moved, moved / "Contents/MacOS/Tamberlyn", moved / "Contents/Info.plist"}) {
            struct stat st {};
            ASSERT_EQ(::lstat(item.c_str(), &st), 0) << item;
            EXPECT_EQ(st.st_uid, 0u) << item;
            EXPECT_EQ(st.st_mode & 022, 0u) << item;
        }
        EXPECT_EQ(fs::exists(bundle), diskImage) << "the old bundle goes, one on a disk image stays";

        EXPECT_EQ(root.control("choose Quit Tamberlyn"), std::optional(std::vector<std::string>{"OK"}));
        for (int i = 0; i < 200 && !processesOf(running.program).empty(); ++i) std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(processesOf(running.program).empty());
    }
}

} // namespace

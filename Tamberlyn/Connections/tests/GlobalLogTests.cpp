/*
 * Checks the manager's global log: appends that create the file, drop the oldest line at the
 * limit, normalise separators and survive concurrent writers. The fixture points the application's
 * home at a memory-backed folder when there is one, and only then asks for the log's path. Each
 * test writes through the manager and compares the whole file byte for byte.
 */
#include "tests/support/app/connections/ManagerTestFixture.hpp"

#include "Tamberlyn/Shell/Application.hpp"

#include <map>
#include <sstream>

namespace connectiontest {
namespace {

std::string readAll(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string numberedLines(int first, int count)
{
    std::string out;
    for (int i = first; i < first + count; ++i) out += (out.empty() ? "" : "\n") + ("line " + std::to_string(i));
    return out;
}

// Every append is an atomic rewrite with its syncs; in memory they cost little.
class GlobalLogTest : public ManagerTest {
protected:
    GlobalLogTest()
    {
        char pattern[] = "/dev/shm/tamberlyn-globallog.XXXXXX";
        // mkdtemp fills in the X's in place, so the pattern has to be a writable array. Without
        // /dev/shm the folder stays empty and the environment is left alone.
        if (fs::is_directory("/dev/shm") && ::mkdtemp(pattern)) {
            memoryFolder = pattern;
            root.setEnvironment("TAMBERLYN_HOME", memoryFolder.string());
        }
        fs::create_directories(Application::userSupportFolder());
        file = VPNConnectionManager::globalLogFile();
    }
    ~GlobalLogTest() override
    {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ignored;
        if (!memoryFolder.empty()) fs::remove_all(memoryFolder, ignored);
    }
    fs::path memoryFolder;
    fs::path file;
};

TEST_F(GlobalLogTest, TheFirstLineCreatesTheFile)
{
    EXPECT_EQ(file, Application::userSupportFolder() / "globallog.txt");
    manager->writeGlobalLog("first");
    EXPECT_EQ(readAll(file), "first");
    manager->writeGlobalLog("second");
    EXPECT_EQ(readAll(file), "first\nsecond");
}

TEST_F(GlobalLogTest, RewritesFollowTheLineRules)
{
    struct Case {
        const char* what;
        std::optional<std::string> existing; // nothing: no file
        std::string line;
        std::string result;
    };
    // One line is dropped per call once 1000 are there, so 1002 lines become 1001 plus the new one
    // and the file stays at 1002. CR and LF each end a line, which is why "a\r\n" yields "a" and
    // an empty line.
    const std::vector<Case> cases{
        {"at 1000 lines the oldest goes", numberedLines(1, 1000), "new", numberedLines(2, 999) + "\nnew"},
        {"below 1000 nothing goes", numberedLines(1, 999), "new", numberedLines(1, 999) + "\nnew"},
        {"only one line goes per call", numberedLines(1, 1002), "new", numberedLines(2, 1001) + "\nnew"},
        {"an appended text with line feeds adds several lines", "a", "b\nc", "a\nb\nc"},
        {"CRLF pairs leave an empty line each", "a\r\nb\r\n", "c", "a\n\nb\n\n\nc"},
        {"every other separator ends a line", "a\rb\u2028c\u0085d", "e", "a\nb\nc\nd\ne"},
        {"a file that is not UTF-8 starts over", std::string("old\xff line"), "new", "new"},
    };
    for (const auto& c : cases) {
        fs::remove(file);
        // The temporary stream closes at the end of the statement, so the content is on file
        // before the append reads it.
        if (c.existing) std::ofstream(file, std::ios::binary) << *c.existing;
        manager->writeGlobalLog(c.line);
        EXPECT_EQ(readAll(file), c.result) << c.what;
    }
    EXPECT_EQ(VPNConnectionManager::appendedGlobalLog(std::nullopt, "x"), "x") << "an unreadable file starts over";
}

TEST_F(GlobalLogTest, ConcurrentAppendsLoseNoLine)
{
    constexpr int threads = 8, perThread = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) manager->writeGlobalLog(std::to_string(t) + ":" + std::to_string(i));
        });
    for (auto& writer : writers) writer.join();

    // The last 1000 appends survive: for each writer an unbroken run that ends with its last line.
    std::istringstream text(readAll(file));
    std::map<int, std::vector<int>> seen;
    std::string line;
    std::size_t count = 0;
    while (std::getline(text, line)) {
        ++count;
        const auto colon = line.find(':');
        seen[std::stoi(line.substr(0, colon))].push_back(std::stoi(line.substr(colon + 1)));
    }
    EXPECT_EQ(count, VPNConnectionManager::globalLogLineLimit);
    // With 1600 appends the first 600 are gone. A writer with 130 lines left must start at 200 -
    // 130 = 70 and end at 199.
    for (const auto& [writer, numbers] : seen) {
        for (std::size_t i = 0; i < numbers.size(); ++i)
            ASSERT_EQ(numbers[i], perThread - static_cast<int>(numbers.size()) + static_cast<int>(i))
                << "writer " << writer << " lost a line";
    }
}

} // namespace
} // namespace connectiontest

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "CorvantisCore/Core/ClosureLogger.hpp"
#include "CorvantisCore/Core/FileLogger.hpp"
#include "CorvantisCore/Core/LogTimestamp.hpp"
#include "CorvantisCore/Core/PrintLogger.hpp"

namespace corvantis {
namespace {

namespace fs = std::filesystem;

constexpr LogLevel kAllLevels[] = {LogLevel::info, LogLevel::warning, LogLevel::error, LogLevel::debug};

const std::regex kStampedLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}: (.*))");

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += text.empty() ? word : " " + word;
  return text;
}

class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "loggertests.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TemporaryFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(LogLevelValues, RawValuesAndUnknownValues) {
  EXPECT_EQ(rawValue(LogLevel::info), 0);
  EXPECT_EQ(rawValue(LogLevel::warning), 1);
  EXPECT_EQ(rawValue(LogLevel::error), 2);
  EXPECT_EQ(rawValue(LogLevel::debug), 3);
  EXPECT_EQ(logLevelFromRawValue(3), LogLevel::debug);
  EXPECT_EQ(logLevelFromRawValue(0), LogLevel::info);
  EXPECT_EQ(logLevelFromRawValue(4), std::nullopt);
  EXPECT_EQ(logLevelFromRawValue(-1), std::nullopt);
}

TEST(LogLevelValues, StoredAsTheBareRawValue) {
  for (LogLevel level : kAllLevels) {
    const auto stored = encodeLogLevel(level);
    EXPECT_TRUE(stored.isInteger());
    EXPECT_EQ(stored.asInt64(), rawValue(level));
    EXPECT_EQ(decodeLogLevel(stored), level);
  }
  EXPECT_THROW(decodeLogLevel(platform::PropertyList(std::int64_t{4})), LogLevelDecodingError);
  EXPECT_THROW(decodeLogLevel(platform::PropertyList(std::int64_t{-1})), LogLevelDecodingError);
  EXPECT_THROW(decodeLogLevel(platform::PropertyList("2")), LogLevelDecodingError);
  EXPECT_THROW(decodeLogLevel(platform::PropertyList(true)), LogLevelDecodingError);
}

// The threshold compares raw values: warning (1) drops error (2) as well as debug (3).
TEST(LoggerThreshold, ComparesRawValues) {
  const std::vector<std::pair<LogLevel, std::string>> expected = {
      {LogLevel::info, "info"},
      {LogLevel::warning, "info warning"},
      {LogLevel::error, "info warning error"},
      {LogLevel::debug, "info warning error debug"},
  };
  const char* names[] = {"info", "warning", "error", "debug"};
  for (const auto& [maxLevel, passing] : expected) {
    SCOPED_TRACE(names[rawValue(maxLevel)]);
    std::vector<std::string> seen;
    ClosureLogger closure(
        maxLevel,
        [&](LogLevel level, const std::string& line) {
          EXPECT_EQ(line, names[rawValue(level)]);
          seen.push_back(line);
        },
        [] {});
    PrintLogger print(maxLevel, false);
    ::testing::internal::CaptureStdout();
    for (LogLevel level : kAllLevels) {
      closure.log(level, names[rawValue(level)]);
      print.log(level, names[rawValue(level)]);
    }
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(joined(seen), passing);
    EXPECT_EQ(joined(lines(printed)), passing);
  }
}

TEST(LogTimestampFormat, LocalWallClockWithoutZone) {
  const char* saved = std::getenv("TZ");
  const std::string savedTz = saved ? saved : "";
  const bool hadTz = saved != nullptr;
  // 08:37:09 UTC is 14:07:09 at UTC+05:30.
  ::setenv("TZ", "IST-5:30", 1);
  ::tzset();
  const auto when = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours(8) +
                    std::chrono::minutes(37) + std::chrono::seconds(9) + std::chrono::milliseconds(999);
  const std::string stamp = logTimestamp(when);
  const std::string line = timestampedLogLine(when, "Interface opened");
  if (hadTz) {
    ::setenv("TZ", savedTz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(stamp, "2024-03-05 14:07:09");
  EXPECT_EQ(line, "2024-03-05 14:07:09: Interface opened");
}

TEST(PrintLoggerOutput, BareOrTimeStampedLines) {
  PrintLogger bare(LogLevel::debug, false);
  ::testing::internal::CaptureStdout();
  bare.log(LogLevel::info, "");
  bare.log(LogLevel::debug, "plain");
  bare.clearLog();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nplain\n");

  PrintLogger stamped(LogLevel::info, true);
  ::testing::internal::CaptureStdout();
  stamped.log(LogLevel::info, "");
  stamped.log(LogLevel::info, "with time");
  stamped.log(LogLevel::warning, "dropped");
  stamped.clearLog();
  const auto printed = lines(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(printed.size(), 2u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(printed[0], match, kStampedLine)) << printed[0];
  EXPECT_EQ(match[1], "");
  ASSERT_TRUE(std::regex_match(printed[1], match, kStampedLine)) << printed[1];
  EXPECT_EQ(match[1], "with time");
}

TEST(ClosureLoggerClear, CallsTheClearHandlerAtAnyLevel) {
  int clears = 0;
  int logged = 0;
  ClosureLogger logger(LogLevel::info, [&](LogLevel, const std::string&) { ++logged; }, [&] { ++clears; });
  logger.clearLog();
  logger.log(LogLevel::debug, "dropped");
  EXPECT_EQ(clears, 1);
  EXPECT_EQ(logged, 0);
}

TEST(FileLoggerFile, FirstLineCreatesAnOwnerOnlyFile) {
  TemporaryFolder folder;
  const auto path = folder.path() / "log.txt";
  FileLogger logger(path, LogLevel::warning);
  EXPECT_FALSE(fs::exists(path));  // made without touching the file
  logger.log(LogLevel::error, "dropped");
  EXPECT_FALSE(fs::exists(path));
  logger.log(LogLevel::warning, "first");
  const std::string text = readFile(path);
  const auto written = lines(text);
  ASSERT_EQ(written.size(), 1u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(written[0], match, kStampedLine));
  EXPECT_EQ(match[1], "first");
  EXPECT_EQ(text.back(), '\n');
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(FileLoggerFile, AppendsToExistingContent) {
  TemporaryFolder folder;
  const auto path = folder.path() / "log.txt";
  std::ofstream(path) << "earlier\n";
  FileLogger logger(path, LogLevel::debug);
  logger.log(LogLevel::info, "one");
  logger.log(LogLevel::debug, "two");
  const auto written = lines(readFile(path));
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0], "earlier");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(written[1], match, kStampedLine));
  EXPECT_EQ(match[1], "one");
  ASSERT_TRUE(std::regex_match(written[2], match, kStampedLine));
  EXPECT_EQ(match[1], "two");
}

TEST(FileLoggerFile, ClearEmptiesOrCreatesTheFile) {
  TemporaryFolder folder;
  const auto missing = folder.path() / "missing.txt";
  FileLogger(missing, LogLevel::info).clearLog();
  ASSERT_TRUE(fs::exists(missing));
  EXPECT_EQ(fs::file_size(missing), 0u);
  struct stat info {};
  ASSERT_EQ(::stat(missing.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const auto existing = folder.path() / "existing.txt";
  std::ofstream(existing) << "old lines\n";
  FileLogger logger(existing, LogLevel::info);
  logger.clearLog();
  EXPECT_EQ(fs::file_size(existing), 0u);
  logger.log(LogLevel::info, "after clear");
  EXPECT_EQ(lines(readFile(existing)).size(), 1u);
}

TEST(FileLoggerFile, UnwritablePlacesLoseLinesQuietly) {
  TemporaryFolder folder;
  FileLogger inMissingFolder(folder.path() / "no" / "such" / "log.txt", LogLevel::debug);
  inMissingFolder.log(LogLevel::info, "lost");
  inMissingFolder.clearLog();
  EXPECT_FALSE(fs::exists(folder.path() / "no"));
  FileLogger onFolder(folder.path(), LogLevel::debug);
  onFolder.log(LogLevel::info, "lost");
  onFolder.clearLog();
  EXPECT_TRUE(fs::is_directory(folder.path()));
}

TEST(FileLoggerFile, ConcurrentLinesStayWhole) {
  TemporaryFolder folder;
  const auto path = folder.path() / "log.txt";
  FileLogger logger(path, LogLevel::info);
  constexpr int kThreads = 8;
  constexpr int kLines = 100;
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logger.log(LogLevel::info, std::to_string(t) + payload);
    });
  }
  for (auto& thread : threads) thread.join();
  const auto written = lines(readFile(path));
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : written) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, kStampedLine)) << line;
    EXPECT_EQ(match[1].str().substr(1), payload);
  }
}

}  // namespace
}  // namespace corvantis

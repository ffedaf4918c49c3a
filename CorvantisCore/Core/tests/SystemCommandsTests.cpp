#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "CorvantisCore/Core/Platform.hpp"

using corvantis::Platform;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

using Runner = Platform::ProcessResult (*)(const std::filesystem::path&, const std::optional<std::vector<std::string>>&,
                                           const std::optional<std::filesystem::path>&,
                                           const std::optional<std::map<std::string, std::string>>&,
                                           std::optional<int>, bool);

Platform::ProcessResult sh(Runner run, const std::string& script, std::optional<int> timeout = std::nullopt,
                           bool includeStdErr = false,
                           const std::optional<std::map<std::string, std::string>>& environment = std::nullopt) {
  return run("/bin/sh", std::vector<std::string>{"-c", script}, std::nullopt, environment, timeout, includeStdErr);
}

struct Form {
  const char* name;
  Runner run;
  bool disclaim;
};
const Form kForms[] = {{"runProcess", &Platform::runProcess, false},
                       {"disclaiming", &Platform::runProcessAndDisclaimResponsibility, true}};

}  // namespace

TEST(SystemCommandsTest, OutputLinesAndStatusInBothForms) {
  struct Case {
    const char* name;
    const char* script;
    std::int32_t status;
    std::optional<Lines> processLines;  // through runProcess
    std::optional<Lines> spawnLines;    // through the disclaiming form
  };
  const std::vector<Case> cases = {
      {"no output", "exit 0", 0, Lines{}, Lines{}},
      {"blank lines are dropped", "printf 'a\\n\\nb\\n'", 0, Lines{"a", "b"}, Lines{"a", "b"}},
      {"CR LF", "printf 'a\\r\\nb'", 0, Lines{"a", "b"}, Lines{"a\r\nb"}},
      {"other line breaks", "printf 'a\\vb\\fc\\rd\\302\\205e\\342\\200\\250f\\n'", 0, Lines{"a", "b", "c", "d", "e", "f"},
       Lines{"a\vb\fc\rd\xC2\x85" "e\xE2\x80\xA8" "f"}},
      {"exit code", "echo done; exit 3", 3, Lines{"done"}, Lines{"done"}},
      {"invalid UTF-8 gives no output", "printf 'ok\\377\\n'; exit 4", 4, std::nullopt, std::nullopt},
      {"an overlong form gives no output", "printf 'ok\\300\\257\\n'", 0, std::nullopt, std::nullopt},
      {"a surrogate gives no output", "printf 'ok\\355\\240\\200\\n'", 0, std::nullopt, std::nullopt},
      {"a cut-short last sequence gives no output", "printf 'ok\\n\\360\\237\\230'", 0, std::nullopt, std::nullopt},
      {"standard error stays out", "echo out; echo err >&2", 0, Lines{"out"}, Lines{"out"}},
      {"a grandchild holding the pipe keeps us reading", "(sleep 0.3; echo late) & echo early", 0,
       Lines{"early", "late"}, Lines{"early", "late"}},
  };
  for (const auto& form : kForms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(form.name) + ": " + c.name);
      const auto result = sh(form.run, c.script);
      EXPECT_EQ(result.status, c.status);
      EXPECT_EQ(result.output, form.disclaim ? c.spawnLines : c.processLines);
    }
  }
}

TEST(SystemCommandsTest, StandardErrorMixedInWhenAsked) {
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    const auto result = sh(form.run, "echo 1; echo 2 >&2; echo 3", std::nullopt, true);
    EXPECT_EQ(result.output, (Lines{"1", "2", "3"}));
  }
}

TEST(SystemCommandsTest, ProgramThatCannotStart) {
  char folder[] = "/tmp/sct.XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    const auto missing = form.run("/nonexistent/tool", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
    EXPECT_EQ(missing.status, -1);
    EXPECT_FALSE(missing.output);
    const auto badFolder = form.run("/bin/true", std::nullopt, std::string(folder) + "/missing", std::nullopt,
                                    std::nullopt, false);
    EXPECT_EQ(badFolder.status, -1);
    EXPECT_FALSE(badFolder.output);
    EXPECT_FALSE(Platform::runProcessReturnString("/nonexistent/tool", std::nullopt, std::nullopt, std::nullopt,
                                                  std::nullopt, false, form.disclaim));
  }
  std::filesystem::remove_all(folder);
}

TEST(SystemCommandsTest, TimeoutEndsTheChildWithSigterm) {
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    const auto start = std::chrono::steady_clock::now();
    const auto result = sh(form.run, "exec sleep 10", 1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(result.status, form.disclaim ? -1 : SIGTERM);
    EXPECT_EQ(result.output, Lines{});
  }
  for (int noLimit : {0, -1}) {
    SCOPED_TRACE(noLimit);
    EXPECT_EQ(sh(&Platform::runProcess, "sleep 1.2; echo slept", noLimit).output, Lines{"slept"});
  }
}

TEST(SystemCommandsTest, TheDisclaimingTimeoutAlsoEndsWhatTheChildStarted) {
  // The shell's own sleep holds the output pipe; ending the shell alone would leave us reading.
  const auto start = std::chrono::steady_clock::now();
  const auto result = sh(&Platform::runProcessAndDisclaimResponsibility, "sleep 10; echo late", 1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(result.output, Lines{});
}

TEST(SystemCommandsTest, EnvironmentWithoutActivityModeAndWorkingDirectory) {
  const std::map<std::string, std::string> environment{{"OS_ACTIVITY_DT_MODE", "YES"}, {"KEEP", "1"}, {"ALSO", "two"}};
  setenv("OS_ACTIVITY_DT_MODE", "YES", 1);
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    const auto given = form.run("/usr/bin/env", std::nullopt, std::nullopt, environment, std::nullopt, false);
    EXPECT_EQ(given.output, (Lines{"ALSO=two", "KEEP=1"}));
    const auto inherited = form.run("/usr/bin/env", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(inherited.output);
    for (const auto& line : *inherited.output) EXPECT_NE(line.rfind("OS_ACTIVITY_DT_MODE=", 0), 0u) << line;
    EXPECT_FALSE(inherited.output->empty());
    EXPECT_EQ(form.run("/bin/pwd", std::nullopt, std::filesystem::path("/usr"), std::nullopt, std::nullopt, false).output,
              Lines{"/usr"});
  }
  unsetenv("OS_ACTIVITY_DT_MODE");
  EXPECT_EQ(environment.size(), 3u);  // the caller's map is left alone
}

TEST(SystemCommandsTest, ReturnStringJoinsTheLines) {
  for (bool disclaim : {false, true}) {
    SCOPED_TRACE(disclaim);
    EXPECT_EQ(Platform::runProcessReturnString("/bin/sh", Lines{"-c", "printf 'a\\nb\\n'"}, std::nullopt, std::nullopt,
                                               std::nullopt, false, disclaim),
              "a\nb");
    EXPECT_EQ(Platform::runProcessReturnString("/bin/true", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                               false, disclaim),
              "");
  }
}

TEST(SystemCommandsTest, RunningProcessesFindsAStartedSleepByNameAndUser) {
  pid_t pid = 0;
  const char* argv[] = {"sleep", "30", nullptr};
  ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  struct Reap {  // on an early return only
    pid_t pid;
    ~Reap() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reap{pid};
  std::this_thread::sleep_for(100ms);  // let exec finish so the executable is sleep's

  const auto processes = Platform::runningProcesses();
  ASSERT_TRUE(processes);
  bool found = false;
  for (const auto& p : *processes) {
    EXPECT_GE(p.pid, 1);
    if (p.pid != pid) continue;
    found = true;
    EXPECT_EQ(p.name, "sleep");
    EXPECT_EQ(p.userId, static_cast<int>(geteuid()));
    EXPECT_FALSE(p.userName.empty());
  }
  EXPECT_TRUE(found);

  Platform::killProcess(static_cast<std::uint32_t>(pid));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  reap.pid = 0;
}

TEST(SystemCommandsTest, KillProcessIgnoresPidZero) {
  // kill(0) would reach the caller's whole process group. Tried in a child that leads a group
  // of its own, so that a fault could take only the child with it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setpgid(0, 0);
    Platform::killProcess(0);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

#include "CorvantisCore/Core/InteractiveProcess.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

using corvantis::InteractiveProcess;
using Event = InteractiveProcess::Event;
using namespace std::chrono_literals;

namespace {

// Collects the events of one run and lets the test wait for its end.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<Event, std::optional<std::string>>> events;
  platform::DispatchSemaphore finished{0};

  InteractiveProcess::EventHandler handler() {
    return [this](Event event, std::optional<std::string> text) {
      {
        std::lock_guard lock(mutex);
        events.emplace_back(event, std::move(text));
      }
      if (event == Event::processTerminated) finished.signal();
    };
  }
  // The child's first line: it has run its script that far.
  bool waitForOutput() {
    for (int i = 0; i < 500; ++i) {
      if (!lines(Event::standardOutput).empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool waitForEnd(std::chrono::seconds limit = 15s) { return finished.wait(limit); }
  std::vector<std::pair<Event, std::optional<std::string>>> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<std::string> lines(Event kind) {
    std::vector<std::string> out;
    for (auto& [event, text] : snapshot()) {
      if (event == kind) out.push_back(text.value_or("<none>"));
    }
    return out;
  }
};

std::shared_ptr<InteractiveProcess> shell(const std::string& script, Recorder& recorder,
                                          std::optional<std::map<std::string, std::string>> environment = std::nullopt) {
  return InteractiveProcess::create("/bin/sh", std::vector<std::string>{"-c", script}, std::move(environment),
                                    std::nullopt, recorder.handler());
}

bool processGone(pid_t pid) {
  // Gone, or at least no longer running (a zombie waiting for its parent's reap).
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

struct LineCase {
  const char* name;
  const char* script;
  std::vector<std::string> stdoutLines;
  std::vector<std::string> stderrLines;
};

}  // namespace

TEST(InteractiveProcessTest, OutputBecomesLineEventsBetweenStartAndTermination) {
  const std::vector<LineCase> cases = {
      {"crlf and unterminated last line", "printf 'a\\r\\nb\\nc'", {"a", "b", "c"}, {}},
      {"a line written in two pieces", "printf ab; sleep 0.2; printf 'c\\n'", {"abc"}, {}},
      {"invalid UTF-8 becomes U+FFFD", "printf 'x\\377y\\n'", {"x\xEF\xBF\xBDy"}, {}},
      // One U+FFFD per maximal ill-formed subpart: a cut-short sequence is one, an overlong form
      // or a surrogate one per byte.
      {"a cut-short sequence is one U+FFFD", "printf 'x\\342\\202y\\n'", {"x\xEF\xBF\xBDy"}, {}},
      {"a cut-short last sequence is one U+FFFD", "printf 'x\\360\\237\\230'", {"x\xEF\xBF\xBD"}, {}},
      {"an overlong form is one U+FFFD per byte", "printf 'x\\300\\257y\\n'", {"x\xEF\xBF\xBD\xEF\xBF\xBDy"}, {}},
      {"a surrogate is one U+FFFD per byte", "printf 'x\\355\\240\\200\\n'",
       {"x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, {}},
      {"unterminated last line keeps its CR", "printf 'end\\r'", {"end\r"}, {}},
      {"standard error is its own stream", "printf 'out\\n'; printf 'e1\\ne2' >&2", {"out"}, {"e1", "e2"}},
      {"blank lines are kept", "printf '\\n\\nz\\n'", {"", "", "z"}, {}},
      {"no output at all", "exit 0", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    auto process = shell(c.script, recorder);
    ASSERT_TRUE(process);
    process->launch();
    ASSERT_TRUE(recorder.waitForEnd());
    EXPECT_EQ(recorder.lines(Event::standardOutput), c.stdoutLines);
    EXPECT_EQ(recorder.lines(Event::errorOutput), c.stderrLines);
    auto events = recorder.snapshot();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().first, Event::processStarted);
    EXPECT_EQ(events.back().first, Event::processTerminated);
    EXPECT_EQ(recorder.lines(Event::processStarted).size(), 1u);
    EXPECT_EQ(recorder.lines(Event::processTerminated).size(), 1u);
    EXPECT_TRUE(process->terminated());
    EXPECT_EQ(process->terminationStatus(), 0);
  }
}

TEST(InteractiveProcessTest, ExitStatusAndWaits) {
  Recorder recorder;
  auto process = shell("sleep 0.3; exit 7", recorder);
  ASSERT_TRUE(process);
  process->waitUntilExit();  // before launch: returns at once
  std::thread starter([&] {
    std::this_thread::sleep_for(100ms);
    process->launch();
  });
  process->waitUntilStart();
  EXPECT_FALSE(process->terminated());
  process->waitUntilExit();
  EXPECT_TRUE(process->terminated());
  EXPECT_EQ(process->terminationStatus(), 7);
  starter.join();
  process->waitUntilExit();  // after the exit: at once
  ASSERT_TRUE(recorder.waitForEnd());
  process->launch();  // a second launch changes nothing and emits nothing
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorder.snapshot().size(), 2u);
  EXPECT_EQ(process->terminationStatus(), 7);
}

TEST(InteractiveProcessTest, InitializerRefusesUnusableLocations) {
  char folder[] = "/tmp/ipt.XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  const std::string file = std::string(folder) + "/plain";
  std::ofstream(file) << "not a program\n";
  EXPECT_FALSE(InteractiveProcess::create("/nonexistent/program"));
  EXPECT_FALSE(InteractiveProcess::create(folder));
  EXPECT_FALSE(InteractiveProcess::create("/bin/sh", std::nullopt, std::nullopt, std::string(folder) + "/missing"));
  EXPECT_FALSE(InteractiveProcess::create("/bin/sh", std::nullopt, std::nullopt, file));
  EXPECT_TRUE(InteractiveProcess::create("/bin/sh", std::nullopt, std::nullopt, std::string(folder)));

  // A file that may not be executed: created, but the launch ends with -1 and only the end event.
  Recorder recorder;
  auto process = InteractiveProcess::create(file, std::nullopt, std::nullopt, std::nullopt, recorder.handler());
  ASSERT_TRUE(process);
  process->launch();
  process->waitUntilStart();  // released by the failed launch too
  ASSERT_TRUE(recorder.waitForEnd());
  auto events = recorder.snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, Event::processTerminated);
  EXPECT_EQ(process->terminationStatus(), -1);
  EXPECT_TRUE(process->terminated());
  std::filesystem::remove_all(folder);
}

TEST(InteractiveProcessTest, TerminateBeforeLaunchEndsTheLaunchAtOnce) {
  Recorder recorder;
  auto process = shell("echo never", recorder);
  ASSERT_TRUE(process);
  process->terminate(std::nullopt);
  process->launch();
  process->waitUntilStart();
  ASSERT_TRUE(recorder.waitForEnd());
  auto events = recorder.snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, Event::processTerminated);
  EXPECT_EQ(process->terminationStatus(), 0);
  EXPECT_TRUE(process->terminated());
}

TEST(InteractiveProcessTest, KillFollowsTheTimeoutForAChildIgnoringSigterm) {
  // exec keeps the ignored SIGTERM and leaves no shell holding the pipes.
  const char* stubborn = "trap '' TERM; echo $$; exec sleep 30";
  {
    SCOPED_TRACE("timeout 0 kills at once");
    Recorder recorder;
    auto process = shell(stubborn, recorder);
    process->launch();
    ASSERT_TRUE(recorder.waitForOutput());
    process->terminate(0);
    ASSERT_TRUE(recorder.waitForEnd(5s));
    EXPECT_EQ(process->terminationStatus(), SIGKILL);
    EXPECT_FALSE(process->terminating());
  }
  {
    SCOPED_TRACE("timeout 1 kills after about a second; a second terminate does nothing");
    Recorder recorder;
    auto process = shell(stubborn, recorder);
    process->launch();
    ASSERT_TRUE(recorder.waitForOutput());
    const auto start = std::chrono::steady_clock::now();
    process->terminate(1);
    EXPECT_TRUE(process->terminating());
    process->terminate(0);  // under way already: no immediate kill
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(process->isRunning());
    ASSERT_TRUE(recorder.waitForEnd(10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_EQ(process->terminationStatus(), SIGKILL);
  }
  {
    SCOPED_TRACE("without a timeout a stubborn child keeps running");
    Recorder recorder;
    auto process = shell(stubborn, recorder);
    process->launch();
    ASSERT_TRUE(recorder.waitForOutput());
    process->terminate(std::nullopt);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(process->isRunning());
    process->send(InteractiveProcess::Signal::kill);
    ASSERT_TRUE(recorder.waitForEnd(5s));
    EXPECT_EQ(process->terminationStatus(), SIGKILL);
  }
}

TEST(InteractiveProcessTest, DelayedKillOutlivesTheObject) {
  Recorder recorder;
  auto process = shell("trap '' TERM; echo $$; exec sleep 30", recorder);
  process->launch();
  ASSERT_TRUE(recorder.waitForOutput());
  const pid_t pid = std::atoi(recorder.lines(Event::standardOutput)[0].c_str());
  ASSERT_GT(pid, 0);
  process->terminate(1);
  process.reset();
  ASSERT_TRUE(recorder.waitForEnd(10s));
  EXPECT_TRUE(processGone(pid));
}

TEST(InteractiveProcessTest, InputEnvironmentAndWorkingDirectory) {
  {
    SCOPED_TRACE("input reaches the child as written");
    Recorder recorder;
    auto process = InteractiveProcess::create("/bin/cat", std::nullopt, std::nullopt, std::nullopt, recorder.handler());
    process->launch();
    process->send("hello\nwor");
    process->send("ld\n");
    for (int i = 0; i < 200 && recorder.lines(Event::standardOutput).size() < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(recorder.lines(Event::standardOutput), (std::vector<std::string>{"hello", "world"}));
    process->terminate(2);
    ASSERT_TRUE(recorder.waitForEnd());
  }
  {
    SCOPED_TRACE("the environment is passed without OS_ACTIVITY_DT_MODE");
    Recorder recorder;
    auto process = InteractiveProcess::create(
        "/usr/bin/env", std::nullopt, std::map<std::string, std::string>{{"OS_ACTIVITY_DT_MODE", "1"}, {"KEEP", "yes"}},
        std::nullopt, recorder.handler());
    process->launch();
    ASSERT_TRUE(recorder.waitForEnd());
    EXPECT_EQ(recorder.lines(Event::standardOutput), (std::vector<std::string>{"KEEP=yes"}));
  }
  {
    SCOPED_TRACE("the working directory");
    Recorder recorder;
    auto process = InteractiveProcess::create("/bin/pwd", std::nullopt, std::nullopt, std::filesystem::path("/usr"),
                                              recorder.handler());
    process->launch();
    ASSERT_TRUE(recorder.waitForEnd());
    EXPECT_EQ(recorder.lines(Event::standardOutput), (std::vector<std::string>{"/usr"}));
  }
}

// A child that echoes its input fills its output pipe while we are still writing: writes
// must not hold up the queue that reads the output.
TEST(InteractiveProcessTest, LargeInputToAnEchoingChildDoesNotDeadlock) {
  const std::size_t lineCount = 40000;
  const std::string line(99, 'x');
  std::string input;
  for (std::size_t i = 0; i < lineCount; ++i) input += line + "\n";
  Recorder recorder;
  auto process = InteractiveProcess::create("/usr/bin/head", std::vector<std::string>{"-c", std::to_string(input.size())},
                                            std::nullopt, std::nullopt, recorder.handler());
  process->launch();
  process->send(input);
  ASSERT_TRUE(recorder.waitForEnd(20s));
  auto lines = recorder.lines(Event::standardOutput);
  EXPECT_EQ(lines.size(), lineCount);
  EXPECT_EQ(process->terminationStatus(), 0);
}

TEST(InteractiveProcessTest, InputAndSignalsForAChildThatIsNotRunningAreIgnored) {
  Recorder recorder;
  auto process = shell("exit 0", recorder);
  process->send("ignored");
  process->send(InteractiveProcess::Signal::term);
  process->launch();
  ASSERT_TRUE(recorder.waitForEnd());
  process->send("too late");
  process->send(InteractiveProcess::Signal::int_);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(process->terminationStatus(), 0);
  EXPECT_FALSE(process->isRunning());
}

TEST(InteractiveProcessTest, RunEndsAndIsReapedAfterTheOwnerIsGone) {
  // terminate() without a timeout, then the owner goes: nothing else holds the child, yet its
  // run must still end, deliver processTerminated and reap it (no zombie left behind).
  Recorder recorder;
  auto process = shell("trap 'sleep 0.3; exit 3' TERM; echo $$; while :; do sleep 0.1; done", recorder);
  process->launch();
  ASSERT_TRUE(recorder.waitForOutput());
  const pid_t pid = std::atoi(recorder.lines(Event::standardOutput)[0].c_str());
  ASSERT_GT(pid, 0);
  process->terminate(std::nullopt);
  process.reset();
  ASSERT_TRUE(recorder.waitForEnd(10s));
  bool reaped = false;
  for (int i = 0; i < 100 && !reaped; ++i) {
    reaped = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!reaped) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(reaped);
}

TEST(InteractiveProcessTest, InputToAChildThatClosedItsInputIsDropped) {
  // The write fails with EPIPE; the SIGPIPE that comes with it must not end the test process.
  Recorder recorder;
  auto process = shell("exec 0<&-; echo closed; sleep 0.5", recorder);
  process->launch();
  ASSERT_TRUE(recorder.waitForOutput());
  process->send(std::string(100000, 'x'));
  ASSERT_TRUE(recorder.waitForEnd());
  EXPECT_EQ(process->terminationStatus(), 0);
}

// Running short-lived programs to completion, and the process table.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "CorvantisCore/Core/InteractiveProcessTask.hpp"
#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCore/Core/ToolPaths.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Spawn.hpp"
#include "platform/foundation/UTF8.hpp"

namespace corvantis {

namespace {

// Splits at every Unicode line break (LF, VT, FF, CR, CR LF, NEL, LS, PS); empty pieces go.
std::vector<std::string> splitAtLineBreaks(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) lines.push_back(std::move(current));
    current.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      flush();
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      flush();
      i += 1;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      flush();
      i += 2;
    } else {
      current.push_back(static_cast<char>(c));
    }
  }
  flush();
  return lines;
}

// Splits at line feeds only; a CR LF pair stays inside its line, as one character would.
std::vector<std::string> splitAtLineFeeds(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && !(i > 0 && text[i - 1] == '\r')) {
      if (!current.empty()) lines.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(text[i]);
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

std::string readToEnd(int fd, std::size_t blockSize) {
  std::string bytes;
  std::string block(blockSize, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n > 0) {
      bytes.append(block.data(), static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return bytes;
    }
  }
}

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string userNameFor(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return "";
  return found->pw_name ? found->pw_name : "";
}

}  // namespace

Platform::SpawnAttrPID::~SpawnAttrPID() {
  if (pidfd >= 0) ::close(pidfd);
}

Platform::ProcessResult Platform::runProcess(const std::filesystem::path& url,
                                             const std::optional<std::vector<std::string>>& arguments,
                                             const std::optional<std::filesystem::path>& workingDirectory,
                                             const std::optional<std::map<std::string, std::string>>& environment,
                                             std::optional<int> timeout, bool includeStdErrOutput) {
  auto task = std::make_shared<detail::InteractiveProcessTask>();
  task->executable = ToolPaths::resolve(url);
  if (arguments) task->arguments = *arguments;
  task->workingDirectory = workingDirectory;
  task->environment = detail::childEnvironment(environment);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  task->standardOutput = fds[1];
  if (includeStdErrOutput) task->standardError = fds[1];

  if (timeout && *timeout > 0) {
    std::weak_ptr<detail::InteractiveProcessTask> weak = task;
    platform::DispatchQueue::global(platform::QoS::defaultQoS)
        ->asyncAfter(std::chrono::seconds(*timeout), [weak] {
          if (auto running = weak.lock()) running->terminate();
        });
  }
  const bool launched = task->launch();
  ::close(fds[1]);
  if (!launched) {
    ::close(fds[0]);
    return {};
  }
  const std::string bytes = readToEnd(fds[0], 65536);
  task->reap(true);
  ::close(fds[0]);
  ProcessResult result;
  result.status = task->terminationStatus();
  task->closePidfd();
  if (platform::isValidUTF8(bytes)) result.output = splitAtLineBreaks(bytes);
  return result;
}

Platform::ProcessResult Platform::runProcessAndDisclaimResponsibility(
    const std::filesystem::path& url, const std::optional<std::vector<std::string>>& arguments,
    const std::optional<std::filesystem::path>& workingDirectory,
    const std::optional<std::map<std::string, std::string>>& environment, std::optional<int> timeout,
    bool includeStdErrOutput) {
  std::vector<std::string> argvStrings{ToolPaths::resolve(url).string()};
  if (arguments) argvStrings.insert(argvStrings.end(), arguments->begin(), arguments->end());
  std::vector<std::string> entries;
  for (const auto& [name, value] : detail::childEnvironment(environment)) entries.push_back(name + "=" + value);

  int fds[2];
  // Close-on-exec, so that children spawned by other threads meanwhile do not hold our pipe.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  // A group of its own, so that the time limit also ends what the child started: a grandchild
  // that holds the output pipe would otherwise keep us reading past the limit.
  const platform::SpawnOptions options{
      .arguments = std::move(argvStrings),
      .searchPath = true,
      .environment = std::move(entries),
      .standardOutput = platform::ChildDescriptor::from(fds[1]),
      .standardError = includeStdErrOutput ? platform::ChildDescriptor::from(fds[1]) : platform::ChildDescriptor::inherited(),
      .workingDirectory = workingDirectory,
      .group = platform::SpawnOptions::Group::OwnGroup};

  struct Slot {
    std::mutex mutex;
    std::weak_ptr<SpawnAttrPID> record;
  };
  auto slot = std::make_shared<Slot>();
  if (timeout && *timeout > 0) {
    platform::DispatchQueue::global(platform::QoS::defaultQoS)
        ->asyncAfter(std::chrono::seconds(*timeout), [slot] {
          // Under the lock: the child is not reaped while it is held, so its pid still names
          // its group. The pidfd makes sure it is our child, never a stranger.
          std::lock_guard lock(slot->mutex);
          std::shared_ptr<SpawnAttrPID> record = slot->record.lock();
          if (record && record->pid >= 1 && record->pidfd >= 0 &&
              detail::pidfdSendSignal(record->pidfd, SIGTERM) == 0) {
            ::kill(-record->pid, SIGTERM);
          }
        });
  }

  const auto spawned = platform::spawnProcess(options);
  ::close(fds[1]);
  if (!spawned) {
    ::close(fds[0]);
    return {};
  }
  const pid_t pid = *spawned;
  auto record = std::make_shared<SpawnAttrPID>();
  record->pid = pid;
  record->pidfd = detail::pidfdOpen(pid);
  {
    std::lock_guard lock(slot->mutex);
    slot->record = record;
  }
  const std::string bytes = readToEnd(fds[0], 4096);
  ::close(fds[0]);

  // Waits for the end without reaping, stops the time limit from signalling, then reaps.
  siginfo_t ended{};
  while (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(slot->mutex);
    slot->record.reset();
  }
  record.reset();
  int waitStatus = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &waitStatus, 0);
  } while (waited < 0 && errno == EINTR);

  ProcessResult result;
  result.status = (waited == pid && WIFEXITED(waitStatus)) ? WEXITSTATUS(waitStatus) : -1;
  if (platform::isValidUTF8(bytes)) result.output = splitAtLineFeeds(bytes);
  return result;
}

std::optional<std::string> Platform::runProcessReturnString(
    const std::filesystem::path& url, const std::optional<std::vector<std::string>>& arguments,
    const std::optional<std::filesystem::path>& workingDirectory,
    const std::optional<std::map<std::string, std::string>>& environment, std::optional<int> timeout,
    bool includeStdErrOutput, bool disclaimResponsibility) {
  const ProcessResult result =
      disclaimResponsibility
          ? runProcessAndDisclaimResponsibility(url, arguments, workingDirectory, environment, timeout,
                                                includeStdErrOutput)
          : runProcess(url, arguments, workingDirectory, environment, timeout, includeStdErrOutput);
  if (!result.output) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < result.output->size(); ++i) {
    if (i > 0) joined += "\n";
    joined += (*result.output)[i];
  }
  return joined;
}

std::optional<std::vector<Platform::RunningProcess>> Platform::runningProcesses() {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::vector<RunningProcess> processes;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid < 1) continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    // The effective user id, as the credentials of the process carry it.
    auto status = readSmallFile(base + "/status");
    if (!status) continue;  // gone meanwhile
    long uid = -1;
    {
      std::istringstream lines(*status);
      std::string line;
      while (std::getline(lines, line)) {
        if (line.rfind("Uid:", 0) == 0) {
          std::istringstream fields(line.substr(4));
          long real = -1, effective = -1;
          fields >> real >> effective;
          uid = effective;
          break;
        }
      }
    }
    if (uid < 0) continue;
    // The executable's name in full; comm is cut at 15 characters.
    std::string name;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(base + "/exe", ec);
    if (!ec && !exe.empty()) {
      name = exe.filename().string();
      static const std::string deleted = " (deleted)";
      if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0) {
        name.erase(name.size() - deleted.size());
      }
    }
    if (name.empty()) {
      if (auto comm = readSmallFile(base + "/comm")) {
        name = *comm;
        while (!name.empty() && name.back() == '\n') name.pop_back();
      }
    }
    processes.push_back({static_cast<int>(pid), name, static_cast<int>(uid), userNameFor(static_cast<uid_t>(uid))});
  }
  closedir(proc);
  return processes;
}

void Platform::killProcess(std::uint32_t pid) {
  // 0 and values above INT_MAX would make kill() target whole process groups, ours included.
  if (pid == 0 || pid > 2147483647u) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace corvantis

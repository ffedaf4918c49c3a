#include "CorvantisCore/Core/InteractiveProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "CorvantisCore/Core/InteractiveProcessTask.hpp"
#include "platform/dispatch/FileDescriptorSource.hpp"
#include "platform/foundation/UTF8.hpp"

namespace corvantis {

namespace {

using platform::DispatchQueue;
using platform::FileDescriptorSource;

// Output lines keep every byte: each maximal ill-formed subpart becomes one U+FFFD.
std::string decodeUTF8Lossy(const std::string& bytes) {
  return *platform::decodeUTF8(bytes, platform::UTF8Malformed::replaceEachSubpart);
}

// Writes without blocking; SIGPIPE from a child that closed its input is swallowed here
// instead of ending our process.
ssize_t writeNoSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE);
  ssize_t written;
  do {
    written = ::write(fd, data, size);
  } while (written < 0 && errno == EINTR);
  const int savedErrno = errno;
  if (written < 0 && savedErrno == EPIPE && !wasPending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = savedErrno;
  return written;
}

}  // namespace

namespace detail {

// Writes a child's input on a queue of its own, so that a child whose input pipe is full while
// it waits for us to read its output cannot stall the process queue.
struct InputWriter : std::enable_shared_from_this<InputWriter> {
  int fd = -1;  // non-blocking
  std::atomic<bool> closed{false};
  std::shared_ptr<DispatchQueue> queue = DispatchQueue::create("com.corvantis.core.processInput");

  explicit InputWriter(int descriptor) : fd(descriptor) {}

  void write(std::string bytes) {
    queue->async([self = shared_from_this(), bytes = std::move(bytes)] { self->writeAll(bytes); });
  }

  void writeAll(const std::string& bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size() && !closed.load()) {
      const ssize_t n = writeNoSigpipe(fd, bytes.data() + offset, bytes.size() - offset);
      if (n > 0) {
        offset += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);  // short, so that close() is noticed
      } else {
        return;  // a failed write is ignored
      }
    }
  }

  // Pending writes give up; the descriptor is closed after them.
  void close() {
    closed.store(true);
    queue->async([self = shared_from_this()] { ::close(self->fd); });
  }
};

// One run of the child. Lives on the process queue only.
struct ProcessLifecycle : std::enable_shared_from_this<ProcessLifecycle> {
  std::shared_ptr<DispatchQueue> processQueue;
  InteractiveProcess::EventHandler eventHandler;
  std::weak_ptr<InteractiveProcess> owner;
  std::string stdoutBuffer;
  std::string stderrBuffer;
  bool stdoutClosed = false;
  bool stderrClosed = false;
  bool processExited = false;
  bool didEmitProcessStarted = false;
  bool didEmitProcessTerminated = false;
  bool didReleaseWaitOnStart = false;
  bool didReleaseWaitOnExit = false;
  int outputHandle = -1;
  int errorHandle = -1;
  std::shared_ptr<InputWriter> input;  // the write end of the child's standard input
  // Held strongly, as the system holds a running task: the run outlives its owner.
  std::shared_ptr<InteractiveProcessTask> process;
  std::shared_ptr<FileDescriptorSource> outputSource;
  std::shared_ptr<FileDescriptorSource> errorSource;
  std::shared_ptr<FileDescriptorSource> exitSource;

  void releaseWaitOnStart() {
    if (auto o = owner.lock()) o->releaseWaitOnStart();
  }
  void releaseWaitOnExit() {
    if (auto o = owner.lock()) o->releaseWaitOnExit();
  }
  void applyProcessTerminationState(std::int32_t status) {
    if (auto o = owner.lock()) {
      o->setTerminated(true);
      o->setTerminating(false);
      o->setTerminationStatus(status);
    }
  }
  void onLifecycleFinished() {
    if (auto o = owner.lock()) {
      std::lock_guard lock(o->fieldsMutex_);
      if (o->lifecycle_.get() == this) o->lifecycle_.reset();
    }
  }

  void emit(InteractiveProcess::Event event, std::optional<std::string> text) {
    if (eventHandler) eventHandler(event, std::move(text));
  }

  void emitProcessStarted() {
    if (didEmitProcessStarted) return;
    didEmitProcessStarted = true;
    if (!didReleaseWaitOnStart) {
      didReleaseWaitOnStart = true;
      releaseWaitOnStart();
    }
    emit(InteractiveProcess::Event::processStarted, std::nullopt);
  }

  void emitLines(std::string& buffer, InteractiveProcess::Event event) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t lf = buffer.find('\n', start);
      if (lf == std::string::npos) break;
      std::string line = decodeUTF8Lossy(buffer.substr(start, lf - start));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      start = lf + 1;
      emit(event, std::move(line));
    }
    buffer.erase(0, start);
  }

  // Reads what is available on one output stream.
  void readable(bool isStdout) {
    int& handle = isStdout ? outputHandle : errorHandle;
    if (handle < 0) return;
    char chunk[65536];
    ssize_t n;
    do {
      n = ::read(handle, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    emitProcessStarted();
    if (n > 0) {
      std::string& buffer = isStdout ? stdoutBuffer : stderrBuffer;
      buffer.append(chunk, static_cast<std::size_t>(n));
      emitLines(buffer, isStdout ? InteractiveProcess::Event::standardOutput
                                 : InteractiveProcess::Event::errorOutput);
      return;
    }
    // End of file (or a read error, which ends the stream the same way).
    retireStream(isStdout ? outputSource : errorSource, handle);
    (isStdout ? stdoutClosed : stderrClosed) = true;
    finishIfDone();
  }

  void exited() {
    auto task = process;
    if (task && !task->reap(false)) return;
    emitProcessStarted();
    processExited = true;
    retire(exitSource, [task] {
      if (task) task->closePidfd();
    });
    const std::int32_t status = task && !task->isRunning() ? task->terminationStatus() : -1;
    applyProcessTerminationState(status);
    if (!didReleaseWaitOnExit) {
      didReleaseWaitOnExit = true;
      releaseWaitOnExit();
    }
    finishIfDone();
  }

  void finishIfDone() {
    if (didEmitProcessTerminated || !processExited || !stdoutClosed || !stderrClosed) return;
    didEmitProcessTerminated = true;
    if (!stdoutBuffer.empty()) {
      emit(InteractiveProcess::Event::standardOutput, decodeUTF8Lossy(stdoutBuffer));
      stdoutBuffer.clear();
    }
    if (!stderrBuffer.empty()) {
      emit(InteractiveProcess::Event::errorOutput, decodeUTF8Lossy(stderrBuffer));
      stderrBuffer.clear();
    }
    cleanUpHandles();
    emit(InteractiveProcess::Event::processTerminated, std::nullopt);
    onLifecycleFinished();
  }

  // The end of a run that never started (failed launch or no task).
  void finishWithoutStart(std::optional<std::int32_t> status) {
    if (didEmitProcessTerminated) return;
    didEmitProcessTerminated = true;
    stdoutClosed = stderrClosed = processExited = true;
    if (status) applyProcessTerminationState(*status);
    cleanUpHandles();
    if (!didReleaseWaitOnStart) {
      didReleaseWaitOnStart = true;
      releaseWaitOnStart();
    }
    if (!didReleaseWaitOnExit) {
      didReleaseWaitOnExit = true;
      releaseWaitOnExit();
    }
    emit(InteractiveProcess::Event::processTerminated, std::nullopt);
    onLifecycleFinished();
  }

  // Stops watching a descriptor; `close` runs once the source has let go of it. The source
  // object itself is released from a later block, never inside its own handler.
  void retire(std::shared_ptr<FileDescriptorSource>& source, std::function<void()> close) {
    if (!source) {
      if (close) close();
      return;
    }
    if (close) source->setCancelHandler(std::move(close));
    source->cancel();
    processQueue->async([released = std::move(source)] {});
    source.reset();
  }
  void retireStream(std::shared_ptr<FileDescriptorSource>& source, int& handle) {
    const int fd = handle;
    handle = -1;
    retire(source, fd < 0 ? std::function<void()>() : std::function<void()>([fd] { ::close(fd); }));
  }

  void cleanUpHandles() {
    retireStream(outputSource, outputHandle);
    retireStream(errorSource, errorHandle);
    if (input) input->close();
    input.reset();
    auto task = process;
    retire(exitSource, [task] {
      if (task && !task->isRunning()) task->closePidfd();
    });  // normally retired already by exited()
  }
};

}  // namespace detail

using detail::InteractiveProcessTask;
using detail::ProcessLifecycle;

std::shared_ptr<InteractiveProcess> InteractiveProcess::create(
    const std::filesystem::path& executableURL, std::optional<std::vector<std::string>> arguments,
    std::optional<std::map<std::string, std::string>> environment,
    std::optional<std::filesystem::path> workingDirectory, EventHandler eventHandler) {
  std::error_code ec;
  if (executableURL.empty() || !std::filesystem::exists(executableURL, ec) ||
      std::filesystem::is_directory(executableURL, ec)) {
    return nullptr;
  }
  if (workingDirectory && (workingDirectory->empty() || !std::filesystem::is_directory(*workingDirectory, ec))) {
    return nullptr;
  }
  auto task = std::make_shared<InteractiveProcessTask>();
  task->executable = executableURL;
  task->arguments = arguments.value_or(std::vector<std::string>{});
  task->environment = std::move(environment);
  task->workingDirectory = std::move(workingDirectory);
  return std::make_shared<InteractiveProcess>(Passkey{}, std::move(task), std::move(eventHandler));
}

InteractiveProcess::InteractiveProcess(Passkey, std::shared_ptr<InteractiveProcessTask> task, EventHandler handler)
    : process_(std::move(task)),
      processQueue_(DispatchQueue::create("com.corvantis.core.processQueue")),
      startStopQueue_(DispatchQueue::create("com.corvantis.core.startStopQueue")),
      waitSemaphoresQueue_(DispatchQueue::create("com.corvantis.core.waitSemaphoresQueue")),
      eventHandler_(std::move(handler)) {}

InteractiveProcess::~InteractiveProcess() {
  startStopQueue_->sync([this] { performTerminate(20); });
}

bool InteractiveProcess::terminated() const { return terminated_.load(); }
void InteractiveProcess::setTerminated(bool value) { terminated_.store(value); }
bool InteractiveProcess::terminating() const { return terminating_.load(); }
void InteractiveProcess::setTerminating(bool value) { terminating_.store(value); }
std::int32_t InteractiveProcess::terminationStatus() const { return terminationStatus_.load(); }
void InteractiveProcess::setTerminationStatus(std::int32_t value) { terminationStatus_.store(value); }

std::optional<platform::PropertyList::Dictionary> InteractiveProcess::reference() const {
  std::lock_guard lock(fieldsMutex_);
  return reference_;
}
void InteractiveProcess::setReference(std::optional<platform::PropertyList::Dictionary> value) {
  std::lock_guard lock(fieldsMutex_);
  reference_ = std::move(value);
}
InteractiveProcess::EventHandler InteractiveProcess::eventHandler() const {
  std::lock_guard lock(fieldsMutex_);
  return eventHandler_;
}
void InteractiveProcess::setEventHandler(EventHandler handler) {
  std::lock_guard lock(fieldsMutex_);
  eventHandler_ = std::move(handler);
}
platform::QoS InteractiveProcess::qualityOfService() const {
  std::lock_guard lock(fieldsMutex_);
  return qos_;
}
void InteractiveProcess::setQualityOfService(platform::QoS qos) {
  std::lock_guard lock(fieldsMutex_);
  qos_ = qos;
}

bool InteractiveProcess::isRunning() const { return process_->isRunning(); }

void InteractiveProcess::launch() {
  std::shared_ptr<ProcessLifecycle> lifecycle;
  const LaunchResult result = startStopQueue_->syncResult([&] { return performLaunch(lifecycle); });
  switch (result) {
    case LaunchResult::started:
      processQueue_->async([lifecycle] { lifecycle->emitProcessStarted(); });
      break;
    case LaunchResult::failedToLaunch:
      processQueue_->async([lifecycle] { lifecycle->finishWithoutStart(-1); });
      break;
    case LaunchResult::preTerminated: {
      std::weak_ptr<InteractiveProcess> weak = weak_from_this();
      processQueue_->async([weak] {
        if (auto self = weak.lock()) self->finishWithoutLaunch(std::nullopt);
      });
      break;
    }
    case LaunchResult::alreadyStarted:
      break;
  }
}

InteractiveProcess::LaunchResult InteractiveProcess::performLaunch(std::shared_ptr<ProcessLifecycle>& lifecycle) {
  if (isStarted_) return LaunchResult::alreadyStarted;
  isStarted_ = true;
  setTerminated(false);
  setTerminating(false);
  setTerminationStatus(0);
  if (shouldTerminate_) return LaunchResult::preTerminated;

  lifecycle = std::make_shared<ProcessLifecycle>();
  lifecycle->processQueue = processQueue_;
  lifecycle->eventHandler = eventHandler();
  lifecycle->owner = weak_from_this();
  lifecycle->process = process_;
  {
    std::lock_guard lock(fieldsMutex_);
    lifecycle_ = lifecycle;
  }

  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
  const bool piped = pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0 && pipe2(in, O_CLOEXEC) == 0;
  auto closeAll = [&] {
    for (int fd : {out[0], out[1], err[0], err[1], in[0], in[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (!piped) {
    closeAll();
    return LaunchResult::failedToLaunch;
  }
  // Our ends never block the process queue.
  for (int fd : {out[0], err[0], in[1]}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  process_->standardInput = in[0];
  process_->standardOutput = out[1];
  process_->standardError = err[1];
  const bool started = process_->launch();
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  lifecycle->outputHandle = out[0];
  lifecycle->errorHandle = err[0];
  lifecycle->input = std::make_shared<detail::InputWriter>(in[1]);
  if (!started) return LaunchResult::failedToLaunch;

  try {
    // The handlers hold the run strongly until its clean-up cancels them. They run on the
    // process queue and may fire at once (a child that exits at its start), so the sources are
    // made there too: no handler sees a source half assigned.
    processQueue_->sync([&] {
      lifecycle->outputSource = platform::FileDescriptorSource::create(
          out[0], platform::FileDescriptorSource::Kind::read, processQueue_, [lifecycle] { lifecycle->readable(true); });
      lifecycle->outputSource->setCancelHandler([fd = out[0]] { ::close(fd); });
      lifecycle->errorSource = platform::FileDescriptorSource::create(
          err[0], platform::FileDescriptorSource::Kind::read, processQueue_, [lifecycle] { lifecycle->readable(false); });
      lifecycle->errorSource->setCancelHandler([fd = err[0]] { ::close(fd); });
      // The pidfd turns readable when the child exits.
      lifecycle->exitSource = platform::FileDescriptorSource::create(
          process_->pidfd(), platform::FileDescriptorSource::Kind::read, processQueue_,
          [lifecycle] { lifecycle->exited(); });
    });
  } catch (const std::system_error&) {
    // Cannot watch the child: end it rather than leave it unobserved.
    process_->sendSignal(SIGKILL);
    process_->reap(true);
    processQueue_->async([lifecycle] {
      lifecycle->stdoutClosed = lifecycle->stderrClosed = true;
      lifecycle->exited();
    });
  }
  return LaunchResult::started;
}

void InteractiveProcess::finishWithoutLaunch(std::optional<std::int32_t> status) {
  setTerminated(true);
  setTerminating(false);
  if (status) setTerminationStatus(*status);
  releaseWaitOnStart();
  releaseWaitOnExit();
  if (auto handler = eventHandler()) handler(Event::processTerminated, std::nullopt);
}

void InteractiveProcess::send(const std::string& input) {
  // Whether the child runs is decided now: a queued write must not reach a child launched later.
  if (!process_->isRunning()) return;
  std::weak_ptr<InteractiveProcess> weak = weak_from_this();
  processQueue_->async([weak, input] {
    auto self = weak.lock();
    if (!self || !self->process_->isRunning()) return;
    std::shared_ptr<ProcessLifecycle> lifecycle;
    {
      std::lock_guard lock(self->fieldsMutex_);
      lifecycle = self->lifecycle_;
    }
    if (lifecycle && lifecycle->input) lifecycle->input->write(input);
  });
}

void InteractiveProcess::send(Signal signal) {
  if (!process_->isRunning()) return;
  auto task = process_;
  processQueue_->async([task, signal] {
    if (task->isRunning()) task->sendSignal(static_cast<int>(signal));
  });
}

void InteractiveProcess::terminate(std::optional<int> timeout) {
  startStopQueue_->sync([&] { performTerminate(timeout); });
}

void InteractiveProcess::performTerminate(std::optional<int> timeout) {
  shouldTerminate_ = true;
  if (!process_->isRunning() || terminating()) return;
  setTerminating(true);
  process_->terminate();
  if (!timeout) return;
  if (*timeout <= 0) {
    process_->sendSignal(SIGKILL);
    return;
  }
  // Holds the task, not this object; the pidfd keeps it from reaching a reused pid, and once
  // the child has been reaped it does nothing.
  auto task = process_;
  DispatchQueue::global(platform::QoS::defaultQoS)->asyncAfter(std::chrono::seconds(*timeout), [task] {
    if (task->isRunning()) task->sendSignal(SIGKILL);
  });
}

void InteractiveProcess::releaseWaitOnStart() {
  waitSemaphoresQueue_->async([self = shared_from_this()] {
    self->didReleaseWaitOnStart_ = true;
    for (auto& semaphore : self->waitUntilStartSemaphores_) semaphore->signal();
  });
}

void InteractiveProcess::releaseWaitOnExit() {
  waitSemaphoresQueue_->async([self = shared_from_this()] {
    for (auto& semaphore : self->waitUntilExitSemaphores_) semaphore->signal();
  });
}

namespace {
void waitOn(platform::DispatchQueue& queue, std::vector<std::shared_ptr<platform::DispatchSemaphore>>& list,
            const std::function<bool()>& shouldWait) {
  std::shared_ptr<platform::DispatchSemaphore> semaphore;
  queue.sync([&] {
    if (!shouldWait()) return;
    semaphore = std::make_shared<platform::DispatchSemaphore>(0);
    list.push_back(semaphore);
  });
  if (!semaphore) return;
  semaphore->wait();
  queue.sync([&] { std::erase(list, semaphore); });
}
}  // namespace

void InteractiveProcess::waitUntilStart() {
  waitOn(*waitSemaphoresQueue_, waitUntilStartSemaphores_,
         [this] { return !terminated() && !didReleaseWaitOnStart_; });
}

void InteractiveProcess::waitUntilExit() {
  // isStarted_ belongs to the start-stop queue; read it there so the test is not racy.
  const bool started = startStopQueue_->syncResult([this] { return isStarted_; });
  waitOn(*waitSemaphoresQueue_, waitUntilExitSemaphores_, [this, started] { return !terminated() && started; });
}

}  // namespace corvantis

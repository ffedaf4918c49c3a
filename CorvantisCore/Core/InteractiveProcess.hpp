// One child program with pipes on its standard input, output and error. Output arrives as one
// event per line on the process queue; the run ends with exactly one processTerminated.
//
//   auto process = InteractiveProcess::create("/usr/sbin/openvpn", args, std::nullopt, std::nullopt,
//       [](InteractiveProcess::Event event, std::optional<std::string> line) { ... });
//   process->launch();
//   process->send("input\n");
//   process->terminate(5);   // SIGTERM now, SIGKILL in 5 s if it still runs
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchSemaphore.hpp"
#include "platform/foundation/PropertyList.hpp"

namespace corvantis {

namespace detail {
class InteractiveProcessTask;
struct ProcessLifecycle;
}  // namespace detail

class InteractiveProcess : public std::enable_shared_from_this<InteractiveProcess> {
 public:
  enum class Event { standardOutput, errorOutput, processStarted, processTerminated };
  // `int_` is SIGINT (the trailing underscore only because `int` is a keyword).
  enum class Signal { int_ = 2, term = 15, kill = 9 };
  using EventHandler = std::function<void(Event, std::optional<std::string>)>;

  // Nothing when the executable is missing or a folder, or a given working directory is
  // missing or not a folder. Whether the file may be executed is found out at launch.
  static std::shared_ptr<InteractiveProcess> create(
      const std::filesystem::path& executableURL,
      std::optional<std::vector<std::string>> arguments = std::nullopt,
      std::optional<std::map<std::string, std::string>> environment = std::nullopt,
      std::optional<std::filesystem::path> workingDirectory = std::nullopt,
      EventHandler eventHandler = nullptr);

  virtual ~InteractiveProcess();
  InteractiveProcess(const InteractiveProcess&) = delete;
  InteractiveProcess& operator=(const InteractiveProcess&) = delete;

  virtual bool terminated() const;
  virtual void setTerminated(bool value);
  virtual bool terminating() const;
  virtual void setTerminating(bool value);
  virtual std::int32_t terminationStatus() const;
  virtual void setTerminationStatus(std::int32_t value);
  virtual std::optional<platform::PropertyList::Dictionary> reference() const;
  virtual void setReference(std::optional<platform::PropertyList::Dictionary> value);
  virtual EventHandler eventHandler() const;
  virtual void setEventHandler(EventHandler handler);

  // Starts the child once; the outcome arrives as events. Not from the start-stop queue.
  virtual void launch();
  // Written to the child's standard input as UTF-8, without a line end added.
  virtual void send(const std::string& input);
  virtual void send(Signal signal);
  // SIGTERM; then SIGKILL at once (timeout <= 0) or after `timeout` seconds if still running.
  virtual void terminate(std::optional<int> timeout);
  // Block until the child started (or its run ended) / exited. Not from the process queue.
  virtual void waitUntilStart();
  virtual void waitUntilExit();
  virtual bool isRunning() const;
  virtual platform::QoS qualityOfService() const;
  virtual void setQualityOfService(platform::QoS qos);

 protected:
  struct Passkey {};
  enum class LaunchResult { started, failedToLaunch, alreadyStarted, preTerminated };

 public:
  InteractiveProcess(Passkey, std::shared_ptr<detail::InteractiveProcessTask> task, EventHandler handler);

 protected:
  virtual LaunchResult performLaunch(std::shared_ptr<detail::ProcessLifecycle>& lifecycle);
  virtual void finishWithoutLaunch(std::optional<std::int32_t> status);
  virtual void performTerminate(std::optional<int> timeout);

 private:
  friend struct detail::ProcessLifecycle;
  void releaseWaitOnStart();
  void releaseWaitOnExit();

  std::shared_ptr<detail::InteractiveProcessTask> process_;
  bool isStarted_ = false;        // start-stop queue
  std::atomic<bool> terminated_{false};
  std::atomic<bool> terminating_{false};
  bool shouldTerminate_ = false;  // start-stop queue
  std::atomic<std::int32_t> terminationStatus_{0};
  mutable std::mutex fieldsMutex_;  // reference_, eventHandler_, qos_, lifecycle_
  std::optional<platform::PropertyList::Dictionary> reference_;
  std::vector<std::shared_ptr<platform::DispatchSemaphore>> waitUntilExitSemaphores_;
  std::vector<std::shared_ptr<platform::DispatchSemaphore>> waitUntilStartSemaphores_;
  bool didReleaseWaitOnStart_ = false;  // wait-semaphores queue
  std::shared_ptr<platform::DispatchQueue> processQueue_;
  std::shared_ptr<platform::DispatchQueue> startStopQueue_;
  std::shared_ptr<platform::DispatchQueue> waitSemaphoresQueue_;
  EventHandler eventHandler_;
  platform::QoS qos_ = platform::QoS::defaultQoS;
  std::shared_ptr<detail::ProcessLifecycle> lifecycle_;
};

}  // namespace corvantis

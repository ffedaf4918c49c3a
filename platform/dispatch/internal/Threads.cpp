#include "platform/dispatch/internal/Threads.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

namespace platform::detail {

void spawnThread(std::function<void()> body) {
  sigset_t blocked;
  sigfillset(&blocked);
  // Faults must still reach the faulting thread.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) sigdelset(&blocked, sig);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void setThreadName(std::string_view name) {
  thread_local std::string current;
  std::string wanted(name.substr(0, 15));
  if (wanted == current) return;
  current = wanted;
  pthread_setname_np(pthread_self(), wanted.c_str());
}

std::vector<DispatchQueue*>& queueStack() {
  thread_local std::vector<DispatchQueue*> stack;
  return stack;
}

void runUncaught(const std::function<void()>& block, std::string_view where) {
  try {
    block();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Uncaught exception in %.*s: %s\n", static_cast<int>(where.size()),
                 where.data(), error.what());
    std::fflush(stderr);
    std::terminate();
  } catch (...) {
    std::fprintf(stderr, "Uncaught exception in %.*s\n", static_cast<int>(where.size()), where.data());
    std::fflush(stderr);
    std::terminate();
  }
}

}  // namespace platform::detail

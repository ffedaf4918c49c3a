#include "platform/dispatch/RunLoop.hpp"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/dispatch/DispatchQueue.hpp"

namespace platform {

namespace {

std::mutex loopsMutex;
std::vector<GMainLoop*>& loops() {
  static auto* stack = new std::vector<GMainLoop*>();
  return *stack;
}
std::atomic<int> runDepth{0};

void requireMainThread(const char* what) {
  if (DispatchQueue::isMainThread()) return;
  std::fprintf(stderr, "RunLoop: %s must be called on the main thread.\n", what);
  std::fflush(stderr);
  std::abort();
}

gboolean wakeOnly(gpointer) { return G_SOURCE_REMOVE; }

}  // namespace

RunLoop& RunLoop::main() {
  static RunLoop* loop = new RunLoop();
  return *loop;
}

void RunLoop::run() {
  requireMainThread("run()");
  GMainLoop* loop = g_main_loop_new(g_main_context_default(), FALSE);
  {
    std::lock_guard lock(loopsMutex);
    loops().push_back(loop);
  }
  ++runDepth;
  g_main_loop_run(loop);
  --runDepth;
  {
    std::lock_guard lock(loopsMutex);
    loops().pop_back();
  }
  g_main_loop_unref(loop);
}

void RunLoop::stop() {
  std::lock_guard lock(loopsMutex);
  if (!loops().empty()) g_main_loop_quit(loops().back());
}

bool RunLoop::runUntil(const std::function<bool()>& done, std::optional<std::chrono::nanoseconds> timeout) {
  requireMainThread("runUntil()");
  using namespace std::chrono;
  GMainContext* context = g_main_context_default();
  auto deadline = timeout ? std::optional(steady_clock::now() + *timeout) : std::nullopt;
  ++runDepth;
  bool result = done();
  while (!result) {
    // Conditions set by other threads without posting to the main queue are noticed at the
    // latest after this slice.
    auto slice = milliseconds(20);
    if (deadline) {
      auto left = duration_cast<milliseconds>(*deadline - steady_clock::now());
      if (left <= milliseconds::zero()) break;
      if (left < slice) slice = left + milliseconds(1);
    }
    GSource* wake = g_timeout_source_new(static_cast<guint>(slice.count()));
    g_source_set_callback(wake, wakeOnly, nullptr, nullptr);
    g_source_attach(wake, context);
    g_main_context_iteration(context, TRUE);
    g_source_destroy(wake);
    g_source_unref(wake);
    result = done();
  }
  --runDepth;
  return result;
}

bool RunLoop::runOnce() {
  requireMainThread("runOnce()");
  return g_main_context_iteration(g_main_context_default(), FALSE);
}

int RunLoop::depth() const { return runDepth.load(); }

}  // namespace platform

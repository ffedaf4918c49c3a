#include "platform/security/TokenWatcher.hpp"

#include "platform/security/SystemLog.hpp"

#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>
#include <p11-kit/uri.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

namespace {

constexpr CK_ULONG maximumSlots = 256;

// The registered modules and the extra one, loaded (not initialised) for one listing.
class LoadedModules {
 public:
  LoadedModules() {
    registered_ = p11_kit_modules_load(nullptr, 0);
    for (CK_FUNCTION_LIST** m = registered_; m && *m; ++m) modules_.push_back(*m);
    if (const char* path = std::getenv("TAMBERLYN_PKCS11_MODULE"); path && *path) {
      extra_ = p11_kit_module_load(path, 0);
      if (extra_)
        modules_.push_back(extra_);
      else
        systemLog(std::string("Token watcher: the module ") + path + " could not be loaded");
    }
  }
  ~LoadedModules() {
    if (extra_) p11_kit_module_release(extra_);
    if (registered_) p11_kit_modules_release(registered_);
  }
  LoadedModules(const LoadedModules&) = delete;
  LoadedModules& operator=(const LoadedModules&) = delete;
  const std::vector<CK_FUNCTION_LIST*>& modules() const { return modules_; }

 private:
  CK_FUNCTION_LIST** registered_ = nullptr;
  CK_FUNCTION_LIST* extra_ = nullptr;
  std::vector<CK_FUNCTION_LIST*> modules_;
};

std::string tokenURI(const CK_TOKEN_INFO& info) {
  P11KitUri* uri = p11_kit_uri_new();
  if (!uri) return {};
  *p11_kit_uri_get_token_info(uri) = info;
  char* text = nullptr;
  std::string result;
  if (p11_kit_uri_format(uri, P11_KIT_URI_FOR_TOKEN, &text) == P11_KIT_URI_OK && text) result = text;
  std::free(text);
  p11_kit_uri_free(uri);
  return result;
}

void addTokensOf(CK_FUNCTION_LIST* f, std::set<std::string>& tokens) {
  CK_ULONG count = 0;
  if (f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count > maximumSlots) return;
  std::vector<CK_SLOT_ID> slots(count);
  if (f->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) return;
  slots.resize(std::min<std::size_t>(count, slots.size()));
  for (CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    if (f->C_GetTokenInfo(slot, &info) != CKR_OK || !(info.flags & CKF_TOKEN_INITIALIZED)) continue;
    if (auto uri = tokenURI(info); !uri.empty()) tokens.insert(std::move(uri));
  }
}

}  // namespace

struct TokenWatcher::State {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
  std::thread thread;
};

std::set<std::string> TokenWatcher::presentTokens() {
  LoadedModules loaded;
  std::set<std::string> tokens;
  for (CK_FUNCTION_LIST* f : loaded.modules()) {
    if (p11_kit_module_initialize(f) != CKR_OK) continue;
    addTokensOf(f, tokens);
    p11_kit_module_finalize(f);
  }
  return tokens;
}

TokenWatcher::TokenWatcher(std::chrono::milliseconds pollInterval)
    : pollInterval_(pollInterval), state_(std::make_shared<State>()) {}

TokenWatcher::~TokenWatcher() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }
  state_->wake.notify_all();
  if (!state_->thread.joinable()) return;
  // The handler may end its own watcher; its thread then finishes on its own.
  if (state_->thread.get_id() == std::this_thread::get_id())
    state_->thread.detach();
  else
    state_->thread.join();
}

void TokenWatcher::setInsertionHandler(InsertionHandler handler) {
  if (state_->thread.joinable() || !handler) return;
  auto known = presentTokens();
  state_->thread = std::thread([state = state_, handler = std::move(handler), known = std::move(known),
                                interval = pollInterval_]() mutable {
    pthread_setname_np(pthread_self(), "TokenWatcher");
    for (;;) {
      {
        std::unique_lock lock(state->mutex);
        if (state->wake.wait_for(lock, interval, [&] { return state->stopped; })) return;
      }
      auto present = presentTokens();
      for (const auto& token : present) {
        if (known.count(token)) continue;
        {
          std::lock_guard lock(state->mutex);
          if (state->stopped) return;
        }
        handler(token);
      }
      // A token that went away and comes back counts as inserted again.
      known = std::move(present);
    }
  });
}

}  // namespace platform

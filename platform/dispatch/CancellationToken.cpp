#include "platform/dispatch/CancellationToken.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace platform {

struct CancellationToken::State {
  std::mutex mutex;
  bool cancelled = false;
  bool never = false;
  std::map<CallbackId, std::function<void()>> callbacks;
  CallbackId lastId = 0;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}
CancellationToken::CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

const CancellationToken& CancellationToken::none() {
  static const auto* token = [] {
    auto state = std::make_shared<State>();
    state->never = true;
    return new CancellationToken(state);
  }();
  return *token;
}

void CancellationToken::cancel() const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled || state_->never) return;
    state_->cancelled = true;
  }
  // One at a time, so that a callback removed meanwhile does not start.
  for (;;) {
    std::function<void()> callback;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->callbacks.empty()) return;
      auto first = state_->callbacks.begin();
      callback = std::move(first->second);
      state_->callbacks.erase(first);
    }
    if (callback) callback();
  }
}

bool CancellationToken::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

CancellationToken::CallbackId CancellationToken::onCancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->never) return ++state_->lastId;  // never runs; the id is only for removeOnCancel
    if (!state_->cancelled) {
      CallbackId id = ++state_->lastId;
      state_->callbacks.emplace(id, std::move(callback));
      return id;
    }
  }
  if (callback) callback();
  return 0;
}

void CancellationToken::removeOnCancel(CallbackId id) const {
  std::function<void()> dropped;
  std::lock_guard lock(state_->mutex);
  auto it = state_->callbacks.find(id);
  if (it == state_->callbacks.end()) return;
  dropped = std::move(it->second);
  state_->callbacks.erase(it);
}

}  // namespace platform

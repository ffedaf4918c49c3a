/*
 * Passes bytes between the users of a relay channel and the worker that polls the server. Written
 * chunks queue up until the worker takes them all at once, and response bodies go into a buffer
 * that serves readers in order of arrival. Calls that can't proceed store a continuation under the
 * one mutex and wait on it after releasing the lock. Closing wakes every parked call, while
 * inbound bytes already buffered can still be read.
 */
#include "obfuscation/transports/meeklite/MeekLiteSessionState.hpp"

#include <algorithm>

#include "CorvantisCore/Core/SecureRandom.hpp"
#include "obfuscation/core/VpnObfsError.hpp"

namespace obfuscation {

Data MeekLiteSessionState::read(std::int64_t maximumLength) {
  if (maximumLength < 1) return {};
  OneShotContinuation<Data> parked;
  {
    std::lock_guard lock(mutex_);
    // Comes before the closed check, so data received before the close is delivered first. Readers
    // park only while the buffer is empty, so a new read can't overtake a parked one.
    if (!inboundBuffer_.isEmpty()) return *inboundBuffer_.read(std::min(inboundBuffer_.count(), maximumLength));
    if (closed_) return {};
    readWaiters_.push_back({maximumLength, parked});
  }
  return parked.wait();
}

void MeekLiteSessionState::write(const Data& data) {
  if (data.empty()) return;
  // Being woken reserves no place: other writers may fill the queue first, so the limit is checked
  // again on each round.
  for (;;) {
    OneShotContinuation<bool> parked;
    {
      std::lock_guard lock(mutex_);
      if (closed_) throw VpnObfsError::io("closed");
      if (outboundQueue_.size() < outboundChunkLimit) {
        outboundQueue_.push_back(data);
        resumeActivityWaiters();
        return;
      }
      writeWaiters_.push_back(parked);
    }
    if (!parked.wait()) throw VpnObfsError::io("closed");
  }
}

std::vector<Data> MeekLiteSessionState::takeOutbound() {
  std::lock_guard lock(mutex_);
  std::vector<Data> chunks;
  chunks.reserve(outboundChunkLimit);
  // The swap hands over the full queue and leaves the reserved storage behind for the next writes.
  chunks.swap(outboundQueue_);
  for (auto& writer : writeWaiters_) writer.resume(true);
  writeWaiters_.clear();
  return chunks;
}

void MeekLiteSessionState::appendInbound(const Data& data) {
  if (data.empty()) return;
  std::lock_guard lock(mutex_);
  inboundBuffer_.append(data);
  fulfilReadWaiters();
}

void MeekLiteSessionState::fulfilReadWaiters() {
  // One append may serve several readers: 30 bytes for waiters of 10 and 100 give 10 to the first
  // and 20 to the second.
  while (!readWaiters_.empty() && !inboundBuffer_.isEmpty()) {
    auto waiter = std::move(readWaiters_.front());
    readWaiters_.pop_front();
    waiter.continuation.resume(*inboundBuffer_.read(std::min(inboundBuffer_.count(), waiter.maximumLength)));
  }
}

void MeekLiteSessionState::waitForActivity(const std::string& id) {
  OneShotContinuation<bool> parked;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !outboundQueue_.empty() || abandonedActivity_.erase(id) > 0) return;
    activityWaiters_.insert_or_assign(id, parked);
  }
  parked.wait();
}

void MeekLiteSessionState::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& reader : readWaiters_) reader.continuation.resume(Data{});
  readWaiters_.clear();
  for (auto& writer : writeWaiters_) writer.resume(false);
  writeWaiters_.clear();
  resumeActivityWaiters();
}

void MeekLiteSessionState::resumeActivityWaiters() {
  for (auto& [id, waiter] : activityWaiters_) waiter.resume(true);
  activityWaiters_.clear();
}

bool MeekLiteSessionState::waitForActivity(double timeout) {
  const auto id = corvantis::Random::uuidString();
  // Negative timeouts count as 0; 0.1 s becomes 100,000,000 ns.
  const auto nanoseconds = static_cast<std::uint64_t>(std::max(timeout, 0.0) * 1'000'000'000.0);
  auto race = FirstOfTwo<bool>::start(
      [this, id](const platform::CancellationToken&) {
        waitForActivity(id);
        return true;
      },
      [nanoseconds](const platform::CancellationToken& token) {
        try {
          sleepNanoseconds(nanoseconds, token);
        } catch (const VpnObfsError&) {
        }
        return false;
      });
  const auto first = race.wait();
  bool value = false;
  if (const auto* got = std::get_if<bool>(&first.outcome)) value = *got;
  race.task(1 - first.index)->cancel();
  {
    std::lock_guard lock(mutex_);
    // The activity task ignores its token, so cancelling can't wake it. Its waiter is resumed
    // here, or, if none is stored, the id is left behind so that a late one returns at once.
    if (const auto found = activityWaiters_.find(id); found != activityWaiters_.end()) {
      found->second.resume(true);
      activityWaiters_.erase(found);
    } else {
      abandonedActivity_.insert(id);
    }
  }
  // The id may be erased only after this task has ended, or it could still park with nobody left
  // to wake it.
  race.task(0)->wait();
  {
    std::lock_guard lock(mutex_);
    abandonedActivity_.erase(id);
  }
  race.task(1)->wait();
  return value;
}

bool MeekLiteSessionState::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t MeekLiteSessionState::outboundCount() const {
  std::lock_guard lock(mutex_);
  return outboundQueue_.size();
}

std::size_t MeekLiteSessionState::activityWaiterCount() const {
  std::lock_guard lock(mutex_);
  return activityWaiters_.size();
}

}  // namespace obfuscation

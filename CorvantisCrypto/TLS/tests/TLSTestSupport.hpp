// An in-process byte pipe between two TLS sessions, and identities made in the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "CorvantisCrypto/Certificates/Identity.hpp"
#include "CorvantisCrypto/Certificates/Key.hpp"
#include "tests/support/TestCertificates.hpp"
#include "tests/support/CertificateTestSupport.hpp"
#include "CorvantisCrypto/TLS/TLSSocket.hpp"

namespace corvantis::crypto::test {

// State shared by both ends of one pipe. The indexes 0 and 1 name the sides: toSide[n] holds the
// bytes side n has yet to read, and closed[n] says that side n itself has closed. The ends read
// and change it under mutex, and a change a reader may wait for is followed by a notify on
// changed.
struct PipeState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::uint8_t> toSide[2];
  bool closed[2] = {false, false};
};

class PipeEnd final : public TLSSocketStreamTransport {
 public:
  PipeEnd(std::shared_ptr<PipeState> state, int side) : state_(std::move(state)), side_(side) {}

  bool closed() const override {
    std::lock_guard lock(state_->mutex);
    return state_->closed[side_];
  }
  // Appends to the other side's queue and never waits for room, so the timeout has no effect. At
  // most maxSendCount bytes are taken: with a limit of 5, sending 12 bytes returns 5, records 12
  // in sends and adds 5 bytes to written, leaving the rest to the caller.
  std::int64_t send(const Data& data, std::optional<double>) override {
    std::lock_guard lock(state_->mutex);
    if (state_->closed[side_]) throw SocketError::closed();
    const std::size_t taken = std::min(data.size(), maxSendCount);
    auto& out = state_->toSide[1 - side_];
    out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(taken));
    sends.push_back(data.size());
    written.insert(written.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(taken));
    state_->changed.notify_all();
    return static_cast<std::int64_t>(taken);
  }
  Data receive(std::int64_t maximumLength, std::optional<double> timeout) override {
    std::unique_lock lock(state_->mutex);
    receiveLimits.push_back(maximumLength);
    // The limit is recorded before this throw, and the error stays set, so later receives fail too
    // until the test clears it.
    if (failReceiveWith) throw *failReceiveWith;
    auto& in = state_->toSide[side_];
    // Either side closing ends the wait. Bytes already queued when the peer closes are still
    // handed out first, and only then does receive return empty data. A close of this end throws
    // instead, even with bytes left.
    auto ready = [&] { return !in.empty() || state_->closed[0] || state_->closed[1]; };
    if (timeout) {
      if (!state_->changed.wait_for(lock, std::chrono::duration<double>(*timeout), ready)) {
        throw SocketError::timedOut();
      }
    } else {
      state_->changed.wait(lock, ready);
    }
    if (state_->closed[side_]) throw SocketError::closed();
    const std::size_t count = std::min(in.size(), static_cast<std::size_t>(maximumLength));
    Data out(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(count));
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(count));
    return out;  // empty once the other side has closed
  }
  void close() override {
    std::lock_guard lock(state_->mutex);
    state_->closed[side_] = true;
    ++closeCount;
    state_->changed.notify_all();
  }

  // Test controls and records; touched while the pipe is quiet or under its lock.
  std::size_t maxSendCount = SIZE_MAX;
  std::optional<SocketError> failReceiveWith;
  std::vector<std::size_t> sends;
  std::vector<std::int64_t> receiveLimits;
  Data written;
  int closeCount = 0;

 private:
  std::shared_ptr<PipeState> state_;
  int side_;
};

inline std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> makePipe() {
  auto state = std::make_shared<PipeState>();
  return {std::make_shared<PipeEnd>(state, 0), std::make_shared<PipeEnd>(state, 1)};
}

inline std::shared_ptr<Certificate> certificateOf(const MadeCertificate& made) {
  return Certificate::fromPemString(made.certificatePEM());
}

// The identity of `made`, its certificate linked to `chain` in order.
inline std::shared_ptr<Identity> identityOf(const MadeCertificate& made,
                                            const std::vector<const MadeCertificate*>& chain = {}) {
  auto certificate = certificateOf(made);
  // tail is the last certificate linked so far: with a chain of an intermediate and a root, the
  // leaf gets the intermediate and the intermediate gets the root. An empty chain leaves the leaf
  // unlinked.
  auto tail = certificate;
  for (const auto* link : chain) {
    auto next = certificateOf(*link);
    tail->setChainedCertificate(next);
    tail = next;
  }
  return Identity::create(certificate, Key::fromPemString(made.keyPEM()));
}

// A CA and a leaf for "localhost" (and 127.0.0.1) fit for both TLS purposes.
struct TestPKI {
  // Declared first because members are initialised in this order and both calls below take a
  // pointer to the finished ca.
  MadeCertificate ca = makeCA("TLS Test CA");
  MadeCertificate server = makeCertificate(leaf("localhost", true, false, 10), &ca);
  MadeCertificate client = makeCertificate(leaf("client", false, true, 11), &ca);

  static CertificateOptions leaf(const std::string& name, bool serverAuth, bool clientAuth, long serial) {
    CertificateOptions options;
    options.commonName = name;
    options.subjectAltNames = {"DNS:" + name, "IP:127.0.0.1"};
    options.serverAuth = serverAuth;
    options.clientAuth = clientAuth;
    options.serial = serial;
    return options;
  }
};

// Runs `work` on a thread of its own and keeps what it threw.
class Side {
 public:
  explicit Side(std::function<void()> work)
      : thread_([this, work = std::move(work)] {
          try {
            work();
          } catch (...) {
            error_ = std::current_exception();
          }
        }) {}
  ~Side() {
    if (thread_.joinable()) thread_.join();
  }
  // The error the work ended with, or nullptr.
  std::exception_ptr join() {
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  // Declared before thread_ so that it exists when the thread starts, as the work may fail and
  // store its error at once. It may be read only after the join.
  std::exception_ptr error_;
  std::thread thread_;
};

// Keeps three outcomes apart: no error gives nullopt, a TLSError is returned as it is, and
// anything else becomes an internalError, so that a foreign exception isn't taken for success.
inline std::optional<TLSError> tlsErrorOf(std::exception_ptr error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const TLSError& tls) {
    return tls;
  } catch (...) {
    return TLSError::internalError("not a TLSError");
  }
}

}  // namespace corvantis::crypto::test

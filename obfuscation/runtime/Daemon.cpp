/*
 * Accepts SOCKS clients, opens a transport channel for each and copies bytes both ways until one
 * direction ends. start() publishes a listener and an accept task, the accept loop gives each
 * client a detached session task, and each session registers its two ends so that stop() can close
 * them. Reads and accepts block, so shutdown works by closing the sockets under them rather than
 * by cancellation alone. The started and stopped flags, the listener, the task and the waiters
 * share stateLock_, which is released before logging, closing or resuming.
 */
#include "obfuscation/runtime/Daemon.hpp"

#include <chrono>
#include <cstdio>

#include "CorvantisCore/Core/SecureRandom.hpp"
#include "obfuscation/socks/SocksServer.hpp"

namespace obfuscation {
namespace {

using corvantis::LogLevel;

// Upper limit for one read, so each direction of a session holds at most 32 KiB of relayed data at
// a time.
constexpr std::int64_t relayChunkLength = 32768;

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const VpnObfsError& obfsError) {
    return obfsError.description();
  } catch (const std::exception& other) {
    return other.what();
  } catch (...) {
    return "unknown error";
  }
}

// Keeps an error of our own type with its kind; anything else becomes an io error that carries
// only the text.
VpnObfsError asObfsError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const VpnObfsError& obfsError) {
    return obfsError;
  } catch (...) {
    return VpnObfsError::io(describe(error));
  }
}

}  // namespace

void SessionRegistry::insert(const std::string& id, Pair pair) {
  std::lock_guard lock(lock_);
  // emplace leaves an existing entry alone, so a repeated id would not register the new pair.
  // Callers pass a fresh UUID for each session.
  sessions_.emplace(id, std::move(pair));
}

void SessionRegistry::remove(const std::string& id) {
  std::lock_guard lock(lock_);
  sessions_.erase(id);
}

void SessionRegistry::closeAll() {
  // The map is emptied under the lock but closed outside it. Closing wakes the session tasks,
  // which then call remove() and need the same lock.
  std::map<std::string, Pair> taken;
  {
    std::lock_guard lock(lock_);
    taken.swap(sessions_);
  }
  for (auto& [id, pair] : taken) {
    pair.first->close();
    pair.second->close();
  }
}

std::size_t SessionRegistry::count() const {
  std::lock_guard lock(lock_);
  return sessions_.size();
}

Daemon::Daemon(Passkey, DaemonConfiguration configuration, std::shared_ptr<TransportClient> client, DaemonHooks hooks)
    : configuration_(std::move(configuration)),
      logger_(configuration_.logger),
      client_(std::move(client)),
      hooks_(std::move(hooks)) {}

std::shared_ptr<Daemon> Daemon::make(DaemonConfiguration configuration) {
  // The client is made in its own statement, before the configuration is moved from. Inside one
  // call the order of the arguments would not be fixed.
  auto client = configuration.transport.makeClient();
  return make(std::move(configuration), std::move(client));
}

std::shared_ptr<Daemon> Daemon::make(DaemonConfiguration configuration, std::shared_ptr<TransportClient> client,
                                     DaemonHooks hooks) {
  return std::make_shared<Daemon>(Passkey{}, std::move(configuration), std::move(client), std::move(hooks));
}

void Daemon::log(LogLevel level, const std::string& line) const {
  if (logger_) logger_->log(level, line);
}

bool Daemon::stopped() const {
  std::lock_guard lock(stateLock_);
  return hasStopped_;
}

ReadyOutput Daemon::start() {
  {
    // Check and set happen under one lock, so of two simultaneous starts only one goes on to bind.
    std::unique_lock lock(stateLock_);
    if (hasStarted_ || hasStopped_) {
      const std::string reason = hasStarted_ ? "service has already been started" : "service has already stopped";
      lock.unlock();
      log(LogLevel::error, "startup failed: " + reason);
      throw VpnObfsError::startup(reason);
    }
    hasStarted_ = true;
  }
  // Used when binding or reading the address fails, so that a later start() may try again. A stop
  // is final and is not reset.
  const auto resetStarted = [this] {
    std::lock_guard lock(stateLock_);
    hasStarted_ = false;
  };
  const std::string address = configuration_.listenAddress.text();

  std::shared_ptr<TCPListener> listener;
  try {
    listener = configuration_.listener ? configuration_.listener : TCPListener::bind(configuration_.listenAddress);
  } catch (...) {
    resetStarted();
    log(LogLevel::error, "failed to bind SOCKS listener on " + address + ": " + describe(std::current_exception()));
    throw;
  }
  NetworkEndpoint bound;
  try {
    bound = listener->localEndpoint();
  } catch (...) {
    // The listener is not in listener_ yet, so stop() could not find it there and this path has to
    // close it.
    listener->close();
    resetStarted();
    log(LogLevel::error,
        "failed to determine SOCKS listener address for " + address + ": " + describe(std::current_exception()));
    throw;
  }

  if (hooks_.afterBind) hooks_.afterBind();
  {
    // Stop may have run while the socket was being bound, when listener_ was still empty. Checking
    // the flag and storing the listener under one lock leaves no gap: either start closes it here,
    // or a later stop finds it.
    std::unique_lock lock(stateLock_);
    if (hasStopped_) {
      lock.unlock();
      listener->close();
      log(LogLevel::error, "startup failed: service stopped before listener became ready");
      throw VpnObfsError::cancelled();
    }
    listener_ = listener;
  }

  std::weak_ptr<Daemon> weak = weak_from_this();
  // The task holds only a weak pointer until it runs. The locked pointer then keeps the daemon
  // alive for as long as the loop runs, so it is stop() that ends it, not dropping the last
  // outside reference.
  auto task = platform::Task::detached([weak, listener](const platform::CancellationToken& token) {
    if (auto daemon = weak.lock()) daemon->acceptLoop(listener, token);
  });
  {
    std::unique_lock lock(stateLock_);
    // A stop that ran meanwhile took no task to cancel; the closed listener ends the loop anyway.
    if (!hasStopped_) acceptTask_ = task;
  }

  const std::string kind = rawValue(configuration_.transport.kind());
  log(LogLevel::info, "listening on " + bound.text() + " for " + kind);
  return ReadyOutput{"ready", configuration_.transport.kind(), bound.host, bound.port};
}

void Daemon::acceptLoop(const std::shared_ptr<TCPListener>& listener, const platform::CancellationToken& token) {
  while (!token.isCancelled()) {
    std::shared_ptr<TCPClientConnection> connection;
    try {
      connection = listener->accept();
    } catch (...) {
      // stop() sets its flag before it closes the listener, so an accept that fails because of a
      // stop returns quietly. Any other failure ends the whole daemon, since no further client
      // could be accepted.
      if (!stopped()) {
        log(LogLevel::error, "listener failed: " + describe(std::current_exception()));
        stop("listener stopped");
      }
      return;
    }
    // Without an acceptPeer function every client is let through. A refusal affects that client
    // alone and the loop goes on.
    if (configuration_.acceptPeer && !configuration_.acceptPeer(*connection)) {
      log(LogLevel::warning, "refused SOCKS client " + connection->remoteDescription() + " of another user");
      connection->close();
      continue;
    }
    log(LogLevel::debug, "accepted SOCKS client " + connection->remoteDescription());
    std::weak_ptr<Daemon> weak = weak_from_this();
    // Each session runs in its own task, so a slow handshake or connect does not hold up the next
    // accept. If the daemon is gone before the task starts, the connection is closed here.
    platform::Task::detached([weak, connection](const platform::CancellationToken&) {
      if (auto daemon = weak.lock()) {
        daemon->serveSession(connection);
      } else {
        connection->close();
      }
    });
  }
}

// Goes through handshake, transport connect, success reply, registration and relay in that order.
// Each early return closes what has been opened so far, as the registry knows nothing of the
// session before it is inserted.
void Daemon::serveSession(const std::shared_ptr<TCPClientConnection>& connection) {
  const std::string client = connection->remoteDescription();
  SocksConnection socks;
  try {
    socks = SocksServer::handshake(connection);
  } catch (...) {
    log(LogLevel::warning, "SOCKS handshake failed from " + client + ": " + describe(std::current_exception()));
    connection->close();
    return;
  }

  const TransportKind kind = client_->kind();
  const std::string target = socks.request.destination.text();
  std::string line = "SOCKS CONNECT target " + target + " from " + client;
  if (kind == TransportKind::meekLite) line += "; meek_lite uses configured URL/front";
  log(LogLevel::debug, line);

  std::optional<TransportLog> transportLog;
  if (logger_) {
    // The transport may keep this callback longer than the daemon lives, so it holds a weak
    // pointer and drops lines that come too late.
    std::weak_ptr<Daemon> weak = weak_from_this();
    transportLog = TransportLog{[weak](LogLevel level, const std::string& text) {
      if (auto daemon = weak.lock()) daemon->log(level, text);
    }};
  }
  const auto began = std::chrono::steady_clock::now();
  std::shared_ptr<RelayChannel> channel;
  try {
    channel = client_->connect(socks.request.destination, transportLog);
  } catch (...) {
    const auto error = std::current_exception();
    log(LogLevel::error, rawValue(kind) + " connect failed for " + target + ": " + describe(error));
    // The client may already have gone away, and a failed reply must not hide the connect error or
    // skip the close below.
    try {
      SocksServer::sendFailureReply(socksFailureCode(error), socks);
    } catch (...) {
    }
    connection->close();
    return;
  }
  const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  char milliseconds[32];
  std::snprintf(milliseconds, sizeof milliseconds, "%.0fms", elapsed);
  log(LogLevel::info, rawValue(kind) + " connect succeeded for " + target + " remote=" + channel->remoteDescription() +
                          " in " + milliseconds);

  try {
    // Success is reported only once the channel is open, so a failed connect can still be answered
    // with a SOCKS failure code.
    SocksServer::sendSuccessReply(socks);
  } catch (...) {
    log(LogLevel::warning,
        "failed to send SOCKS success reply to " + client + ": " + describe(std::current_exception()));
    channel->close();
    connection->close();
    return;
  }

  const std::string sessionID = corvantis::Random::uuidString();
  // Insert first, then look at the flag; stop() sets the flag first, then empties the map.
  // Whichever way the two interleave, either closeAll() finds this pair or the check below sees
  // the stop.
  sessionRegistry_.insert(sessionID, {connection, channel});
  // A connect that outlasted stop would register into the emptied map and outlive the wait.
  if (stopped()) {
    sessionRegistry_.remove(sessionID);
    channel->close();
    connection->close();
    log(LogLevel::info, "session closed for " + target + ": " + VpnObfsError::cancelled().description());
    return;
  }
  log(LogLevel::info,
      "session opened local=" + client + " target=" + target + " remote=" + channel->remoteDescription());

  const auto result = relay(connection, channel);
  if (!result) {
    log(LogLevel::debug, "session closed cleanly for " + target);
  } else {
    log(LogLevel::info, "session closed for " + target + ": " + result->description());
  }
  sessionRegistry_.remove(sessionID);
  channel->close();
  connection->close();
}

// The direction that finishes first decides the result. Closing both ends then frees the other
// pump from a blocking read or write, and the error this may cause in it is dropped. Waiting for
// it means that no pump is still running when relay returns.
std::optional<VpnObfsError> Daemon::relay(const std::shared_ptr<RelayChannel>& client,
                                          const std::shared_ptr<RelayChannel>& channel) {
  using Outcome = std::optional<VpnObfsError>;
  auto group = FirstOfTwo<Outcome>::start(
      [client, channel](const platform::CancellationToken& token) { return pump(*client, *channel, token); },
      [client, channel](const platform::CancellationToken& token) { return pump(*channel, *client, token); });
  const auto first = group.wait();
  client->close();
  channel->close();
  // The index is 0 or 1, so 1 - index is the other task: if the channel-to-client pump (1) ended
  // first, task 0 is cancelled.
  const auto& other = group.task(1 - first.index);
  other->cancel();
  other->wait();
  // An exception that left the task itself arrives as an exception_ptr; otherwise the variant
  // holds the pump's own result, where nullopt means a clean end.
  if (auto* error = std::get_if<std::exception_ptr>(&first.outcome)) return asObfsError(*error);
  return std::get<Outcome>(first.outcome);
}

std::optional<VpnObfsError> Daemon::pump(RelayChannel& from, RelayChannel& to, const platform::CancellationToken& token) {
  while (!token.isCancelled()) {
    Data chunk;
    try {
      chunk = from.read(relayChunkLength);
    } catch (...) {
      return asObfsError(std::current_exception());
    }
    // An empty read marks the end of the stream and counts as a clean close, the same result as a
    // cancellation.
    if (chunk.empty()) return std::nullopt;
    try {
      to.write(chunk);
    } catch (...) {
      return asObfsError(std::current_exception());
    }
  }
  return std::nullopt;
}

void Daemon::stop(const std::string& reason) {
  std::vector<Waiter> waiters;
  std::shared_ptr<platform::Task> task;
  std::shared_ptr<TCPListener> listener;
  {
    std::lock_guard lock(stateLock_);
    // Only the first caller gets past this line, so the reason is logged once and the state is
    // taken over by one thread.
    if (hasStopped_) return;
    hasStopped_ = true;
    waiters.swap(waitContinuations_);
    task = std::move(acceptTask_);
    listener = std::move(listener_);
  }
  // A listener handed over at creation is ours to close, also when start never ran.
  if (!listener) listener = configuration_.listener;
  log(LogLevel::info, reason);
  if (listener) listener->close();
  if (task) task->cancel();
  // Closing the pairs ends the relays that are running. A session still in its handshake or
  // connect is not in the map; it notices the stop after it registers.
  sessionRegistry_.closeAll();
  // Queued waiters are resumed last, when the listener and the registered sessions have been
  // closed.
  for (auto& waiter : waiters) waiter.resume(std::monostate{});
}

void Daemon::waitUntilStopped() {
  Waiter waiter;
  {
    // The check and the push share one lock with the swap in stop(), so a waiter is either taken
    // over and resumed or never queued. The wait itself comes after the lock is released, or
    // stop() could not get in.
    std::lock_guard lock(stateLock_);
    if (hasStopped_) return;
    waitContinuations_.push_back(waiter);
  }
  waiter.wait();
}

}  // namespace obfuscation

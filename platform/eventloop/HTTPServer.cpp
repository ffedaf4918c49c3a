/*
 * Accepts TCP connections and serves HTTP requests on them, with strands in place of locks for
 * most state. bind opens the listening socket and posts the first accept; the acceptor's strand
 * then takes connections, counts them and gives each its own strand and handler. A connection goes
 * from read to decoder to handler to write, and reads again only when its write queue is empty.
 * Its closing is posted back to the acceptor's strand, which frees a place and resumes accepting.
 * close works from outside the loops and needs them running, since it waits for work posted to
 * those strands.
 */
#include "platform/eventloop/HTTPServer.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <future>
#include <system_error>

#include "platform/eventloop/AdaptiveReceiveBuffer.hpp"

namespace platform {

namespace {

using Socket = asio::basic_stream_socket<asio::ip::tcp, EventLoopStrand>;
using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, EventLoopStrand>;

std::string closingReply(unsigned status) {
  return encodeResponseHead({status, {{"Connection", "close"}, {"Content-Length", "0"}}});
}

// Pending reads and writes hold a shared_ptr to the connection, which keeps its buffers alive;
// after shutdown they finish, find closed_ set and let go. State changes happen on the strand, so
// there is no lock.
class Connection : public HTTPServerContext, public std::enable_shared_from_this<Connection> {
 public:
  // `closed` runs once, on the connection's strand, when it closes.
  Connection(Socket socket, const HTTPServerOptions& options, std::shared_ptr<HTTPServerHandler> handler,
             std::function<void()> closed)
      : socket_(std::move(socket)),
        idle_(socket_.get_executor()),
        idleTimeout_(options.idleTimeout),
        decoder_(options.limits),
        receive_(options.receiveBufferMinimum, options.receiveBufferInitial, options.receiveBufferMaximum),
        handler_(std::move(handler)),
        onClosed_(std::move(closed)) {}

  // Apart from the constructor because shared_from_this needs a shared_ptr that already owns the
  // object.
  void start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->armIdleTimer();
      self->read();
    });
  }

  // On any thread; done when the returned future is ready.
  std::future<void> closeFromOutside() {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // The future becomes ready only if the loop still runs this job, so the call must come before
    // the loops stop.
    asio::post(socket_.get_executor(), [self = shared_from_this(), done] {
      self->shutdown();
      done->set_value();
    });
    return future;
  }

  // Output only gathers here until writeEnd; the calls take no lock, so they must come on the
  // connection's strand.
  void writeHead(const HTTPResponseHead& head) override { outgoing_ += encodeResponseHead(head); }
  void writeBody(const std::vector<std::uint8_t>& bytes) override { outgoing_.append(bytes.begin(), bytes.end()); }
  void writeEnd() override { flush(); }

 private:
  void read() {
    if (closed_) return;
    buffer_.resize(receive_.nextSize());
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](std::error_code error, std::size_t n) {
      self->onRead(error, n);
    });
  }

  void onRead(std::error_code error, std::size_t bytes) {
    if (closed_) return;
    if (error) return shutdown();
    receive_.record(bytes);
    const auto status = decoder_.feed(buffer_.data(), bytes, [this](HTTPServerRequestPart part) {
      // One read can carry several requests; once the connection has closed, the parts still to
      // come from this feed are dropped.
      if (closed_) return;
      // Armed at a completed request, not at each read, so a client sending one byte at a time
      // gains no time.
      if (part.kind == HTTPServerRequestPart::Kind::end) armIdleTimer();
      handler_->channelRead(*this, std::move(part));
    });
    if (status != HTTPRequestDecoder::Status::ok) {
      // What the handler queued goes first, then the error reply; then the connection closes.
      outgoing_ += closingReply(errorStatus(status));
      closeAfterWrite_ = true;
      flush();
      return;
    }
    // Nothing more is read while answers wait to be written.
    if (writing_)
      readAfterWrite_ = true;
    else
      read();
  }

  void flush() {
    if (closed_) return;
    if (!outgoing_.empty()) queue_.push_back(std::move(outgoing_));
    outgoing_.clear();
    writeNext();
  }

  void writeNext() {
    if (writing_ || closed_) return;
    if (queue_.empty()) {
      if (closeAfterWrite_) return shutdown();
      if (readAfterWrite_) {
        readAfterWrite_ = false;
        read();
      }
      return;
    }
    // One write at a time, as async_write calls must not overlap on a stream. Answers queued
    // meanwhile leave front() in place, because push_back on a deque does not move its elements.
    writing_ = true;
    asio::async_write(socket_, asio::buffer(queue_.front()), [self = shared_from_this()](std::error_code error, std::size_t) {
      self->writing_ = false;
      self->queue_.pop_front();
      if (error) return self->shutdown();
      self->writeNext();
    });
  }

  // A new time limit for the next request: the connection closes when none completes before it.
  void armIdleTimer() {
    const std::uint64_t generation = ++idleGeneration_;
    idle_.expires_after(idleTimeout_);
    // Held weakly, so a waiting timer does not keep a finished connection in memory.
    idle_.async_wait([weak = weak_from_this(), generation](std::error_code error) {
      auto self = weak.lock();
      // A wait that was already due when the timer was set again is not the current one.
      if (error || !self || generation != self->idleGeneration_) return;
      self->shutdown();
    });
  }

  static unsigned errorStatus(HTTPRequestDecoder::Status status) {
    switch (status) {
      case HTTPRequestDecoder::Status::bodyTooLarge: return 413;
      case HTTPRequestDecoder::Status::targetTooLong: return 414;
      case HTTPRequestDecoder::Status::headersTooLarge: return 431;
      default: return 400;
    }
  }

  void shutdown() {
    if (closed_) return;
    // Set first, so that handlers still queued find it and do nothing, and a second call returns
    // at once.
    closed_ = true;
    std::error_code ignored;
    idle_.cancel();
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
    if (auto closed = std::exchange(onClosed_, nullptr)) closed();
  }

  Socket socket_;
  asio::steady_timer idle_;
  const std::chrono::milliseconds idleTimeout_;
  std::uint64_t idleGeneration_ = 0;
  HTTPRequestDecoder decoder_;
  AdaptiveReceiveBuffer receive_;
  std::shared_ptr<HTTPServerHandler> handler_;
  std::function<void()> onClosed_;
  std::vector<std::uint8_t> buffer_;
  std::string outgoing_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool readAfterWrite_ = false;
  bool closeAfterWrite_ = false;
  bool closed_ = false;
};

}  // namespace

// Accepting by hand (accept4): Asio's accept gives descriptors without close-on-exec, and on a
// lack of descriptors it would try again at once, round and round.
struct HTTPServerChannel::State : std::enable_shared_from_this<HTTPServerChannel::State> {
  // How long accepting pauses when descriptors or memory run out: doubling from the first.
  static constexpr std::chrono::milliseconds firstPause{10}, longestPause{1000};

  State(EventLoopGroup& g, HTTPServerOptions o, HandlerFactory f)
      : group(g),
        options(std::move(o)),
        makeHandler(std::move(f)),
        acceptor(asio::make_strand(g.next())),
        pauseTimer(acceptor.get_executor()) {}

  // The rest on the acceptor's strand. Waits for the next connection unless one is awaited,
  // accepting pauses, or the connections are at their limit (a closing one calls again).
  void accept() {
    // The waiting flag prevents a second wait, as a closing connection can call accept while one
    // is pending.
    if (closed || waiting || open >= options.maxConnections) return;
    waiting = true;
    acceptor.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](std::error_code error) {
      self->waiting = false;
      if (self->closed || error == asio::error::operation_aborted) return;
      self->acceptReady();
    });
  }

  void acceptReady() {
    // Takes connections until accept4 reports EAGAIN, since one readiness event can stand for
    // several.
    while (!closed && open < options.maxConnections) {
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        pause = std::chrono::milliseconds(0);
        adopt(fd);
        continue;
      }
      switch (errno) {
        case EAGAIN:
          return accept();
        // The connection went before it was accepted, or a network error that accept(2)
        // passes on: the next one.
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EPERM:
          continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          return pauseAccepting();
        default:
          // The socket itself is gone (closed): nothing more to accept.
          return;
      }
    }
    // Reached when closed or at the connection limit, where accept returns without waiting; at the
    // limit, the next closing connection calls it again.
    accept();
  }

  void pauseAccepting() {
    // pause is 0 after a success, so the pauses run 10, 20, 40 and so on to 640, then 1000 ms.
    pause = std::clamp(pause * 2, firstPause, longestPause);
    // Counts as waiting, so that a connection closing during the pause does not start accepting
    // early.
    waiting = true;
    pauseTimer.expires_after(pause);
    pauseTimer.async_wait([self = shared_from_this()](std::error_code error) {
      self->waiting = false;
      if (self->closed || error) return;
      self->acceptReady();
    });
  }

  void adopt(int fd) {
    Socket socket(asio::make_strand(group.next()));
    std::error_code error;
    socket.assign(protocol, fd, error);
    if (error) {
      ::close(fd);
      return;
    }
    socket.set_option(asio::socket_base::reuse_address(options.childReuseAddress), error);
    ++open;
    // A weak pointer, so that open connections do not keep the acceptor's state alive.
    std::weak_ptr<State> weak = weak_from_this();
    auto connection = std::make_shared<Connection>(std::move(socket), options, makeHandler(), [weak] {
      if (auto self = weak.lock())
        asio::post(self->acceptor.get_executor(), [self] {
          --self->open;
          self->accept();
        });
    });
    {
      std::lock_guard lock(mutex);
      // Drops the entries of connections that are gone, or the list would grow with every accept.
      std::erase_if(connections, [](const auto& entry) { return entry.expired(); });
      connections.push_back(connection);
    }
    connection->start();
  }

  // A reference only: the group must outlive this state.
  EventLoopGroup& group;
  const HTTPServerOptions options;
  const HandlerFactory makeHandler;
  Acceptor acceptor;
  asio::ip::tcp protocol = asio::ip::tcp::v4();
  // On the acceptor's strand:
  asio::steady_timer pauseTimer;
  std::chrono::milliseconds pause{0};
  bool waiting = false;  // a wait for a connection or the pause's end is under way
  std::size_t open = 0;  // connections not yet closed
  bool closed = false;
  std::mutex mutex;  // guards connections
  std::vector<std::weak_ptr<Connection>> connections;
};

std::shared_ptr<HTTPServerChannel> HTTPServerChannel::bind(EventLoopGroup& group, const HTTPServerOptions& options,
                                                           HandlerFactory makeHandler) {
  auto state = std::make_shared<State>(group, options, std::move(makeHandler));
  // The host must be a literal address: make_address resolves no names and throws on one.
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(options.host), options.port);
  auto& acceptor = state->acceptor;
  state->protocol = endpoint.protocol();
  const int fd = ::socket(state->protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
  std::error_code error;
  acceptor.assign(state->protocol, fd, error);
  if (error) {
    ::close(fd);
    throw std::system_error(error, "assign");
  }
  // From here failures throw, and the acceptor, which now owns the descriptor, closes it as the
  // state is destroyed.
  acceptor.set_option(asio::socket_base::reuse_address(options.reuseAddress));
  acceptor.bind(endpoint);
  acceptor.listen(options.backlog);
  auto channel = std::shared_ptr<HTTPServerChannel>(new HTTPServerChannel());
  // With port 0 the system picks the port, so it is read back from the socket.
  channel->port_ = acceptor.local_endpoint().port();
  channel->state_ = state;
  asio::post(acceptor.get_executor(), [state] { state->accept(); });
  return channel;
}

HTTPServerChannel::~HTTPServerChannel() {
  // close waits for work on the loops; a loop thread waiting there could block the very work it
  // waits for.
  if (state_ && !state_->group.isLoopThread()) close();
}

void HTTPServerChannel::close() {
  auto state = std::exchange(state_, nullptr);
  if (!state) return;
  std::promise<void> closed;
  asio::post(state->acceptor.get_executor(), [state, &closed] {
    state->closed = true;
    std::error_code ignored;
    state->pauseTimer.cancel();
    state->acceptor.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  std::vector<std::weak_ptr<Connection>> connections;
  {
    std::lock_guard lock(state->mutex);
    // The list is complete: adopt runs on the acceptor's strand, where closed is now set, so no
    // connection can be added after this.
    connections.swap(state->connections);
  }
  // Every close is posted before the first wait, so the loops can work on them side by side.
  std::vector<std::future<void>> done;
  for (auto& weak : connections)
    if (auto connection = weak.lock()) done.push_back(connection->closeFromOutside());
  for (auto& future : done) future.wait();
}

}  // namespace platform

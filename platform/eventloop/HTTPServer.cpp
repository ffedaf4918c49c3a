#include "platform/eventloop/HTTPServer.hpp"

#include <deque>
#include <future>

#include "platform/eventloop/AdaptiveReceiveBuffer.hpp"

namespace platform {

namespace {

using Socket = asio::basic_stream_socket<asio::ip::tcp, EventLoopStrand>;
using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, EventLoopStrand>;

std::string closingReply(unsigned status) {
  return encodeResponseHead({status, {{"Connection", "close"}, {"Content-Length", "0"}}});
}

class Connection : public HTTPServerContext, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, const HTTPServerOptions& options, std::shared_ptr<HTTPServerHandler> handler)
      : socket_(std::move(socket)),
        decoder_(options.maxBodySize),
        receive_(options.receiveBufferMinimum, options.receiveBufferInitial, options.receiveBufferMaximum),
        handler_(std::move(handler)) {}

  void start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

  // On any thread; done when the returned future is ready.
  std::future<void> closeFromOutside() {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    asio::post(socket_.get_executor(), [self = shared_from_this(), done] {
      self->shutdown();
      done->set_value();
    });
    return future;
  }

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
      if (!closed_) handler_->channelRead(*this, std::move(part));
    });
    if (status != HTTPRequestDecoder::Status::ok) {
      // What the handler queued goes first, then the error reply; then the connection closes.
      outgoing_ += closingReply(status == HTTPRequestDecoder::Status::bodyTooLarge ? 413 : 400);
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
    writing_ = true;
    asio::async_write(socket_, asio::buffer(queue_.front()), [self = shared_from_this()](std::error_code error, std::size_t) {
      self->writing_ = false;
      self->queue_.pop_front();
      if (error) return self->shutdown();
      self->writeNext();
    });
  }

  void shutdown() {
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
  }

  Socket socket_;
  HTTPRequestDecoder decoder_;
  AdaptiveReceiveBuffer receive_;
  std::shared_ptr<HTTPServerHandler> handler_;
  std::vector<std::uint8_t> buffer_;
  std::string outgoing_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool readAfterWrite_ = false;
  bool closeAfterWrite_ = false;
  bool closed_ = false;
};

}  // namespace

struct HTTPServerChannel::State : std::enable_shared_from_this<HTTPServerChannel::State> {
  State(EventLoopGroup& g, HTTPServerOptions o, HandlerFactory f)
      : group(g), options(std::move(o)), makeHandler(std::move(f)), acceptor(asio::make_strand(g.next())) {}

  void accept() {
    acceptor.async_accept(asio::make_strand(group.next()),
                          [self = shared_from_this()](std::error_code error, Socket socket) {
                            if (self->closed) return;
                            if (!error) {
                              std::error_code ignored;
                              socket.set_option(asio::socket_base::reuse_address(self->options.childReuseAddress), ignored);
                              auto connection =
                                  std::make_shared<Connection>(std::move(socket), self->options, self->makeHandler());
                              {
                                std::lock_guard lock(self->mutex);
                                std::erase_if(self->connections, [](const auto& weak) { return weak.expired(); });
                                self->connections.push_back(connection);
                              }
                              connection->start();
                            } else if (error == asio::error::operation_aborted || !self->acceptor.is_open()) {
                              return;
                            }
                            self->accept();
                          });
  }

  EventLoopGroup& group;
  const HTTPServerOptions options;
  const HandlerFactory makeHandler;
  Acceptor acceptor;
  bool closed = false;  // on the acceptor's strand
  std::mutex mutex;     // guards connections
  std::vector<std::weak_ptr<Connection>> connections;
};

std::shared_ptr<HTTPServerChannel> HTTPServerChannel::bind(EventLoopGroup& group, const HTTPServerOptions& options,
                                                           HandlerFactory makeHandler) {
  auto state = std::make_shared<State>(group, options, std::move(makeHandler));
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(options.host), options.port);
  auto& acceptor = state->acceptor;
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(options.reuseAddress));
  acceptor.bind(endpoint);
  acceptor.listen(options.backlog);
  auto channel = std::shared_ptr<HTTPServerChannel>(new HTTPServerChannel());
  channel->port_ = acceptor.local_endpoint().port();
  channel->state_ = state;
  asio::post(acceptor.get_executor(), [state] { state->accept(); });
  return channel;
}

HTTPServerChannel::~HTTPServerChannel() {
  if (state_ && !state_->group.isLoopThread()) close();
}

void HTTPServerChannel::close() {
  auto state = std::exchange(state_, nullptr);
  if (!state) return;
  std::promise<void> closed;
  asio::post(state->acceptor.get_executor(), [state, &closed] {
    state->closed = true;
    std::error_code ignored;
    state->acceptor.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  std::vector<std::weak_ptr<Connection>> connections;
  {
    std::lock_guard lock(state->mutex);
    connections.swap(state->connections);
  }
  std::vector<std::future<void>> done;
  for (auto& weak : connections)
    if (auto connection = weak.lock()) done.push_back(connection->closeFromOutside());
  for (auto& future : done) future.wait();
}

}  // namespace platform

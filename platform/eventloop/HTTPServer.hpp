// A small HTTP/1.1 server on an event-loop group: a listening socket and, for each accepted
// connection, the server pipeline (request decoding, response writing, in-order answers to
// pipelined requests, protocol errors) in front of one handler of the caller's.
//
// Each connection runs on a strand of one loop and reads once per readiness event, into a
// buffer whose size follows what the reads bring (AdaptiveReceiveBuffer); its handler's calls
// never overlap. The handler answers a request through the context before the next request's
// parts arrive, which keeps the answers of pipelined requests in order, and nothing more is
// read while answers wait to be written. A request that cannot be decoded is answered with 400
// and the connection closed, one that passes a limit with 413 (body), 414 (target) or 431
// (headers); the handler sees nothing of them. No upgrade: an upgrade request is answered as a
// plain one.
//
// Bounded: at most maxConnections at once (more wait in the backlog until one closes), and a
// connection that completes no request for idleTimeout is closed, however slowly it sends.
// When the process runs out of descriptors, accepting pauses a while instead of retrying at
// once. Every socket is close-on-exec from the start, so no program we start holds the port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/eventloop/EventLoopGroup.hpp"
#include "platform/eventloop/HTTPCodec.hpp"

namespace platform {

// What a handler writes to: response parts, sent in order; end flushes.
class HTTPServerContext {
 public:
  virtual ~HTTPServerContext() = default;
  virtual void writeHead(const HTTPResponseHead& head) = 0;
  virtual void writeBody(const std::vector<std::uint8_t>& bytes) = 0;
  virtual void writeEnd() = 0;
};

class HTTPServerHandler {
 public:
  virtual ~HTTPServerHandler() = default;
  // On the connection's loop thread.
  virtual void channelRead(HTTPServerContext& context, HTTPServerRequestPart part) = 0;
};

struct HTTPServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  int backlog = 256;
  bool reuseAddress = true;            // the listening socket's SO_REUSEADDR
  bool childReuseAddress = true;       // each accepted socket's SO_REUSEADDR
  std::size_t receiveBufferMinimum = 64;
  std::size_t receiveBufferInitial = 2048;
  std::size_t receiveBufferMaximum = 65536;
  HTTPRequestLimits limits;
  std::size_t maxConnections = 64;
  std::chrono::milliseconds idleTimeout{30000};
};

class HTTPServerChannel {
 public:
  using HandlerFactory = std::function<std::shared_ptr<HTTPServerHandler>()>;

  // Binds and listens; throws std::system_error when that fails. Waits for the bind.
  static std::shared_ptr<HTTPServerChannel> bind(EventLoopGroup& group, const HTTPServerOptions& options,
                                                 HandlerFactory makeHandler);
  ~HTTPServerChannel();

  // Closes the listening socket and every accepted connection and waits for it: from outside
  // the group's threads, before the group shuts down. Once; later calls do nothing.
  void close();
  std::uint16_t localPort() const { return port_; }

  struct State;

 private:
  HTTPServerChannel() = default;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace platform

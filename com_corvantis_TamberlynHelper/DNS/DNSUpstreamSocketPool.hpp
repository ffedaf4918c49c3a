// Connected upstream UDP sockets shared by the attempts of one UDP listener, so that an attempt
// costs no socket of its own. Everything here runs on the listener's strand, as do the attempts
// that use it.
//
// A socket carries at most one query per id at a time, so an answer is matched to its attempt by
// id (the attempt then checks the question); the bytes sent stay the requester's own. A query
// whose id is already in flight on every socket gets none and the attempt opens its own. Each
// socket is retired after `queriesPerSocket` queries and closed once its last query is done, so
// that the source ports keep changing. Every open socket holds one upstream-channel slot.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/eventloop/EventLoopGroup.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSResourceLimits.hpp"

namespace tamberlyn::helper::dns {

class UDPDNSClientHandler;

class DNSUpstreamSocketPool {
 public:
  static constexpr std::size_t socketsPerEndpoint = 2;
  static constexpr std::size_t queriesPerSocket = 64;

  class Socket;

  DNSUpstreamSocketPool(platform::EventLoopStrand strand, std::shared_ptr<DNSResourceLimits> limits);
  ~DNSUpstreamSocketPool();
  DNSUpstreamSocketPool(const DNSUpstreamSocketPool&) = delete;
  DNSUpstreamSocketPool& operator=(const DNSUpstreamSocketPool&) = delete;

  // A socket to `remote` that carries `id` for `attempt` from now on; none when every socket
  // there already carries that id, or no other can be opened. On the strand.
  std::shared_ptr<Socket> acquire(const asio::ip::udp::endpoint& remote, std::uint16_t id,
                                  const std::shared_ptr<UDPDNSClientHandler>& attempt);
  // Closes every socket; later acquires get none. On the strand.
  void close();

 private:
  const platform::EventLoopStrand strand_;
  const std::shared_ptr<DNSResourceLimits> limits_;
  std::map<asio::ip::udp::endpoint, std::vector<std::shared_ptr<Socket>>> sockets_;
  // Out of the pool, still carrying queries.
  std::vector<std::weak_ptr<Socket>> retired_;
  bool closed_ = false;
};

class DNSUpstreamSocketPool::Socket : public std::enable_shared_from_this<Socket> {
 public:
  Socket(platform::EventLoopStrand strand, std::unique_ptr<DNSResourceLimits::Slot> slot);

  // The query of `id` is done: no later answer with that id reaches its attempt.
  void release(std::uint16_t id);
  // Sends at once, or queued when the socket cannot take it now; `done` gets the outcome.
  void send(std::span<const std::uint8_t> bytes, std::function<void(const asio::error_code&)> done);

 private:
  friend class DNSUpstreamSocketPool;
  void receive();
  void retire();
  void closeSocket();

  asio::ip::udp::socket socket_;
  const std::unique_ptr<DNSResourceLimits::Slot> slot_;
  std::unordered_map<std::uint16_t, std::weak_ptr<UDPDNSClientHandler>> inFlight_;
  std::size_t queries_ = 0;
  bool retired_ = false;
  std::array<std::uint8_t, 4096 + 1> receiveBuffer_{};
};

}  // namespace tamberlyn::helper::dns

// The meek_lite client: each session is a series of HTTP/1.1 POSTs made by a poll worker of
// its own; the channel only talks to the session's buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "obfuscation/core/RelayChannel.hpp"
#include "obfuscation/transports/meeklite/MeekLiteProfile.hpp"
#include "obfuscation/transports/meeklite/MeekLiteSessionState.hpp"
#include "obfuscation/transports/meeklite/MeekLiteTimedChannel.hpp"
#include "platform/dispatch/Task.hpp"

namespace obfuscation {

struct MeekLiteResponse {
  std::int64_t status = 0;
  Data body;
};

// Opens the connection of one attempt: TLS named after connectHost for https, TCP for http.
using MeekLiteConnector =
    std::function<std::shared_ptr<MeekLiteTimedChannel>(const MeekLiteProfile&, const NetworkEndpoint&)>;

// The connection of the exchange in progress, so that closing the session ends a read that
// has no time limit. Once closed, a connection put in is closed at once.
class MeekLiteConnectionSlot {
 public:
  void put(const std::shared_ptr<MeekLiteTimedChannel>& connection);
  void clear();
  void close();

 private:
  std::mutex mutex_;
  std::shared_ptr<MeekLiteTimedChannel> current_;
  bool closed_ = false;
};

class MeekLiteRelayChannel final : public RelayChannel {
 public:
  static constexpr std::int64_t maximumBodyLength = 65536;
  static constexpr std::int64_t headerBlockLimit = 65536;
  static constexpr std::int64_t lineLimit = 8192;
  static constexpr std::int64_t readSize = 4096;

  MeekLiteRelayChannel(MeekLiteProfile profile, std::string sessionID, std::optional<TransportLog> log,
                       MeekLiteConnector connector = defaultConnector());
  ~MeekLiteRelayChannel() override;

  Data read(std::int64_t maximumLength) override { return state_->read(maximumLength); }
  void write(const Data& data) override { state_->write(data); }
  void close() override;
  std::string localDescription() const override { return "127.0.0.1:0"; }
  std::string remoteDescription() const override { return profile_.remoteDescription(); }

  const std::string& sessionID() const { return sessionID_; }
  const std::shared_ptr<MeekLiteSessionState>& state() const { return state_; }

  static MeekLiteConnector defaultConnector();

  // One POST with its retries on answers other than 200; the 200 body.
  static Data exchange(const Data& payload, const MeekLiteProfile& profile, const std::string& sessionID,
                       const std::optional<TransportLog>& log, const platform::CancellationToken& token,
                       const MeekLiteConnector& connector, MeekLiteConnectionSlot* slot = nullptr);
  static Data requestBytes(const Data& body, const MeekLiteProfile& profile, const std::string& sessionID);
  static void writeRequest(MeekLiteTimedChannel& connection, const Data& body, const MeekLiteProfile& profile,
                           const std::string& sessionID);
  static MeekLiteResponse readResponse(MeekLiteTimedChannel& connection, std::int64_t maximumBodyLength,
                                       std::optional<double> readTimeout);

  static void runWorker(const MeekLiteProfile& profile, const std::string& sessionID,
                        const std::shared_ptr<MeekLiteSessionState>& state, const std::optional<TransportLog>& log,
                        const platform::CancellationToken& token, const MeekLiteConnector& connector,
                        MeekLiteConnectionSlot* slot = nullptr);

 private:
  MeekLiteProfile profile_;
  std::string sessionID_;
  std::shared_ptr<MeekLiteSessionState> state_;
  std::shared_ptr<MeekLiteConnectionSlot> slot_;
  std::shared_ptr<platform::Task> workerTask_;
  std::mutex closeLock_;
  bool closed_ = false;
};

class MeekLiteTransportClient final : public TransportClient {
 public:
  explicit MeekLiteTransportClient(MeekLiteProfile profile,
                                   MeekLiteConnector connector = MeekLiteRelayChannel::defaultConnector())
      : profile_(std::move(profile)), connector_(std::move(connector)) {}

  TransportKind kind() const override { return TransportKind::meekLite; }
  MeekLiteProfile profile() const { return profile_; }
  using TransportClient::connect;
  // Makes no connection: the session's worker makes the first request.
  std::shared_ptr<RelayChannel> connect(const NetworkEndpoint& endpoint,
                                        const std::optional<TransportLog>& log) override;

 private:
  MeekLiteProfile profile_;
  MeekLiteConnector connector_;
};

}  // namespace obfuscation

/*
 * Carries a relay stream over a series of HTTP POST requests. A worker started with each channel
 * takes queued outbound bytes, sends them as a request body, and feeds the response body to the
 * channel's readers; with nothing to send it polls with empty bodies at growing intervals. Each
 * request attempt opens its own connection, which is kept in a slot so that closing the channel
 * can cut off a blocked read. The worker shares the session state and the slot with the channel by
 * shared pointer, so it may outlive the channel object.
 */
#include "obfuscation/transports/meeklite/MeekLiteTransport.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <semaphore>

#include "CorvantisCore/Core/DataEncodings.hpp"
#include "CorvantisCore/Core/SecureRandom.hpp"
#include "CorvantisCrypto/Certificates/Digest.hpp"
#include "obfuscation/core/ByteBuffers.hpp"
#include "obfuscation/core/Tasks.hpp"
#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/io/Connections.hpp"
#include "platform/foundation/UTF8.hpp"

namespace obfuscation {
namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string lowered(std::string text) {
  // The cast matters because std::tolower is undefined for negative char values.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Chunk size lines are read with one U+FFFD per byte that starts no valid sequence.
std::string decodedWithReplacement(std::string_view bytes) {
  return *platform::decodeUTF8(bytes, platform::UTF8Malformed::replaceEachByte);
}

// Collects the magnitude without sign, up to 2^63, so that INT64_MIN parses as well. An empty
// text, a sign alone or any other character gives nullopt.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so value * 10 + digit can't pass 2^63. That last value is valid
    // only with a minus sign, which is tested after the loop.
    if (value > (static_cast<std::uint64_t>(INT64_MAX) + 1 - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (!negative && value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

// Takes bare hex digits in either case, with no sign and no "0x": "1A" gives 1 * 16 + 10 = 26.
// Sizes above INT64_MAX and empty text give nullopt.
std::optional<std::int64_t> hexInteger(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    if (value > (static_cast<std::uint64_t>(INT64_MAX) - digit) / 16) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return static_cast<std::int64_t>(value);
}

std::string asText(const Data& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::optional<std::size_t> find(const Data& haystack, std::string_view needle) {
  const auto at = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  if (at == haystack.end()) return std::nullopt;
  return static_cast<std::size_t>(at - haystack.begin());
}

// The response's bytes as they arrive, read 4096 at a time.
class ResponseReader {
 public:
  ResponseReader(MeekLiteTimedChannel& connection, std::optional<double> timeout)
      : connection_(connection), timeout_(timeout) {}

  // Public because the body readers take their bytes straight from it.
  ByteBufferQueue buffer{MeekLiteRelayChannel::readSize};

  // Appends one read; false at end of stream.
  bool fill(std::int64_t maximum = MeekLiteRelayChannel::readSize) {
    const auto got = connection_.read(maximum, timeout_);
    if (got.empty()) return false;
    buffer.append(got);
    return true;
  }
  // Reads until at least count bytes are buffered; there may be more afterwards, and a count
  // already met causes no read.
  void need(std::int64_t count, const char* eofMessage) {
    while (buffer.count() < count) {
      if (!fill()) throw VpnObfsError::io(eofMessage);
    }
  }
  // Returns the line without its CRLF, which is consumed. The limit is tested only when no CRLF
  // has been found, so it stops a line that keeps growing without an end.
  Data line() {
    for (;;) {
      if (const auto at = find(buffer.peekAll(), "\r\n")) {
        auto bytes = *buffer.read(static_cast<std::int64_t>(*at));
        buffer.discard(2);
        return bytes;
      }
      if (buffer.count() > MeekLiteRelayChannel::lineLimit) {
        throw VpnObfsError::protocolViolation("oversized meek_lite HTTP line");
      }
      if (!fill()) throw VpnObfsError::io("unexpected EOF while reading meek_lite HTTP line");
    }
  }

 private:
  MeekLiteTimedChannel& connection_;
  std::optional<double> timeout_;
};

const char* const bodyEOF = "unexpected EOF while reading meek_lite response body";

VpnObfsError tooLarge() { return VpnObfsError::protocolViolation("meek_lite response body is too large"); }

// Joins the chunks until one of size 0. Each size is compared with the room left, maximum minus
// what is already stored, because adding a size near INT64_MAX to the count could overflow. With a
// maximum of 1000 and 900 bytes stored, a chunk of 100 still fits and one of 101 is refused before
// its data is read.
Data chunkedBody(ResponseReader& reader, std::int64_t maximum) {
  ByteBufferAccumulator body(std::min<std::int64_t>(std::max<std::int64_t>(maximum, 1), 4096));
  for (;;) {
    const auto line = decodedWithReplacement(asText(reader.line()));
    std::string sizeText;
    // Takes the first non-empty piece between semicolons, which drops chunk extensions:
    // "1A;name=v" gives "1A". An empty line leaves sizeText empty and is refused as an invalid
    // size.
    for (std::size_t start = 0; start <= line.size();) {
      const auto end = std::min(line.find(';', start), line.size());
      if (end > start) {
        sizeText = line.substr(start, end - start);
        break;
      }
      start = end + 1;
    }
    const auto size = hexInteger(trimmed(sizeText));
    if (!size) throw VpnObfsError::protocolViolation("invalid meek_lite chunk size '" + line + "'");
    if (*size == 0) {
      // Trailer fields after the last chunk are read and dropped up to the empty line.
      while (!reader.line().empty()) {
      }
      return body.data();
    }
    // A full body followed by more data would lose the rest of the stream: refuse it.
    if (*size > maximum - body.count()) throw tooLarge();
    reader.need(*size, bodyEOF);
    body.append(*reader.buffer.read(*size));
    // The CRLF after the data isn't counted in the chunk size, and left in place it would be read
    // as the next size line.
    reader.need(2, bodyEOF);
    if (*reader.buffer.read(2) != Data{'\r', '\n'}) {
      throw VpnObfsError::protocolViolation("meek_lite chunk missing CRLF terminator");
    }
  }
}

// For a response that announces no usable length, so the body ends where the stream does. Bytes
// that came with the headers count first; each read then asks for no more than the room left. With
// a maximum of 10 and 4 bytes buffered, the next read asks for at most 6.
Data bodyToEnd(ResponseReader& reader, std::int64_t maximum) {
  ByteBufferAccumulator body(std::min<std::int64_t>(std::max<std::int64_t>(maximum, 1), 4096));
  if (reader.buffer.count() > maximum) throw tooLarge();
  body.append(reader.buffer.readAll());
  while (body.count() < maximum) {
    if (!reader.fill(std::min<std::int64_t>(maximum - body.count(), MeekLiteRelayChannel::readSize))) {
      return body.data();
    }
    body.append(reader.buffer.readAll());
  }
  // One byte more tells a body of exactly the limit from a longer one, which would be cut.
  if (reader.fill(1)) throw tooLarge();
  return body.data();
}

}  // namespace

// A close may arrive while the worker is still connecting and the slot is empty. The closed mark
// then makes this call close the new connection, which nothing else would cut off. The connection
// is closed outside the lock.
void MeekLiteConnectionSlot::put(const std::shared_ptr<MeekLiteTimedChannel>& connection) {
  bool closeNow;
  {
    std::lock_guard lock(mutex_);
    closeNow = closed_;
    if (!closeNow) current_ = connection;
  }
  if (closeNow) connection->close();
}

// Drops only the reference; the exchange closes the connection itself beforehand.
void MeekLiteConnectionSlot::clear() {
  std::lock_guard lock(mutex_);
  current_.reset();
}

void MeekLiteConnectionSlot::close() {
  std::shared_ptr<MeekLiteTimedChannel> current;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Taken out under the lock but closed after it, so a slow close doesn't hold up the worker in
    // clear or put. The worker may close the same connection too, so its close can be called
    // twice.
    current.swap(current_);
  }
  if (current) current->close();
}

// TLS is given connectHost, which is the front when there is one; the URL's own host then appears
// only in the Host header inside the connection.
MeekLiteConnector MeekLiteRelayChannel::defaultConnector() {
  return [](const MeekLiteProfile& profile, const NetworkEndpoint& endpoint) -> std::shared_ptr<MeekLiteTimedChannel> {
    if (profile.scheme == MeekLiteScheme::https) {
      return std::make_shared<MeekLiteTimedConnection<TLSClientConnection>>(
          TLSClientConnection::connect(endpoint, profile.connectHost));
    }
    return std::make_shared<MeekLiteTimedConnection<TCPClientConnection>>(TCPClientConnection::connect(endpoint));
  };
}

// A poll without data is sent too, as a POST with Content-Length 0. The Connection header asks the
// server to close after its response, which fits one connection per attempt and ends a body
// without a length.
Data MeekLiteRelayChannel::requestBytes(const Data& body, const MeekLiteProfile& profile,
                                        const std::string& sessionID) {
  ByteBufferAccumulator request(static_cast<std::int64_t>(body.size()) + 256);
  request.append("POST " + profile.requestTarget + " HTTP/1.1\r\n");
  request.append("Host: " + profile.hostHeader + "\r\n");
  request.append("X-Session-Id: " + sessionID + "\r\n");
  request.append(std::string_view("User-Agent: \r\n"));
  request.append("Content-Length: " + std::to_string(body.size()) + "\r\n");
  request.append(std::string_view("Connection: close\r\n\r\n"));
  request.append(body);
  return request.data();
}

void MeekLiteRelayChannel::writeRequest(MeekLiteTimedChannel& connection, const Data& body,
                                        const MeekLiteProfile& profile, const std::string& sessionID) {
  connection.write(requestBytes(body, profile, sessionID), profile.timingPolicy.sendTimeout);
}

// Reads the header block, picks the status and the fields, then chooses how the body ends: chunked
// encoding first, then Content-Length, then end of stream. None of the three returns more than
// maximumBodyLength bytes; a longer body throws.
MeekLiteResponse MeekLiteRelayChannel::readResponse(MeekLiteTimedChannel& connection, std::int64_t maximumBodyLength,
                                                    std::optional<double> readTimeout) {
  ResponseReader reader(connection, readTimeout);
  Data headerBytes;
  for (;;) {
    // Searched again after each read, because the blank line may be split between two reads. The
    // size limit applies only while it hasn't been found.
    if (const auto at = find(reader.buffer.peekAll(), "\r\n\r\n")) {
      headerBytes = *reader.buffer.read(static_cast<std::int64_t>(*at));
      reader.buffer.discard(4);
      break;
    }
    if (reader.buffer.count() > headerBlockLimit) {
      throw VpnObfsError::protocolViolation("oversized meek_lite HTTP headers");
    }
    if (!reader.fill()) throw VpnObfsError::io("unexpected EOF while reading meek_lite HTTP headers");
  }
  const auto headerText = asText(headerBytes);
  if (!platform::isValidUTF8(headerText)) throw VpnObfsError::protocolViolation("meek_lite response headers were not UTF-8");

  // The block was cut before its final CRLF, so the last line has none and is added when the
  // search fails. Even an empty block yields one line, which is why lines[0] exists.
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    const auto end = headerText.find("\r\n", start);
    lines.push_back(headerText.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  std::vector<std::string> pieces;
  // Repeated spaces yield no empty pieces, so the status is the second word: "HTTP/1.1 200 OK"
  // gives 200. The first word isn't examined.
  for (std::size_t start = 0; start < lines[0].size();) {
    const auto end = std::min(lines[0].find(' ', start), lines[0].size());
    if (end > start) pieces.push_back(lines[0].substr(start, end - start));
    start = end + 1;
  }
  const auto status = pieces.size() >= 2 ? decimalInteger(pieces[1]) : std::nullopt;
  if (!status) throw VpnObfsError::protocolViolation("invalid meek_lite HTTP status line: " + lines[0]);

  std::map<std::string, std::string> fields;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    // Names are stored in lower case so that the lookups below ignore case. When a field is
    // repeated, the last one wins.
    fields[lowered(trimmed(std::string_view(lines[i]).substr(0, colon)))] =
        trimmed(std::string_view(lines[i]).substr(colon + 1));
  }

  MeekLiteResponse response{*status, {}};
  // Chunked encoding takes precedence over Content-Length, and a list such as "gzip, chunked"
  // matches as well.
  if (const auto encoding = fields.find("transfer-encoding");
      encoding != fields.end() && lowered(encoding->second).find("chunked") != std::string::npos) {
    response.body = chunkedBody(reader, maximumBodyLength);
    return response;
  }
  if (const auto lengthField = fields.find("content-length"); lengthField != fields.end()) {
    const auto length = decimalInteger(trimmed(lengthField->second));
    // A length that is negative or no number is ignored, and the body is read to the end of the
    // stream instead.
    if (length && *length >= 0) {
      // Compared before any body byte is awaited, so an oversized announcement fails at once.
      if (*length > maximumBodyLength) throw tooLarge();
      reader.need(*length, bodyEOF);
      response.body = *reader.buffer.read(*length);
      return response;
    }
  }
  response.body = bodyToEnd(reader, maximumBodyLength);
  return response;
}

// Sends one payload and returns the body of the first response with status 200. Another status
// leads to a new attempt with the same payload on a new connection, up to maxRetries attempts in
// total. An error while connecting, writing or reading isn't retried but goes straight to the
// caller.
Data MeekLiteRelayChannel::exchange(const Data& payload, const MeekLiteProfile& profile, const std::string& sessionID,
                                    const std::optional<TransportLog>& log, const platform::CancellationToken& token,
                                    const MeekLiteConnector& connector, MeekLiteConnectionSlot* slot) {
  const auto endpoint = NetworkEndpoint::make(profile.connectHost, profile.connectPort);
  const auto& policy = profile.timingPolicy;
  // The loop below has no condition of its own and would make a first attempt even with a limit of
  // 0.
  if (policy.maxRetries < 1) throw VpnObfsError::protocolViolation("meek_lite server did not return HTTP 200");
  std::optional<VpnObfsError> lastError;
  for (std::int64_t attempt = 0;; ++attempt) {
    const auto connection = connector(profile, endpoint);
    // From here on a close of the channel reaches this connection, even while the write or read
    // below is blocked.
    if (slot) slot->put(connection);
    const auto finish = [&] {
      connection->close();
      if (slot) slot->clear();
    };
    MeekLiteResponse response;
    try {
      writeRequest(*connection, payload, profile, sessionID);
      response = readResponse(*connection, maximumBodyLength, policy.readTimeout);
    } catch (...) {
      finish();
      throw;
    }
    if (response.status == 200) {
      finish();
      return response.body;
    }
    lastError = VpnObfsError::protocolViolation("meek_lite server returned HTTP " + std::to_string(response.status));
    if (log) {
      log->warning("meek_lite HTTP polling returned status " + std::to_string(response.status) + " from " +
                   profile.remoteDescription() + " attempt " + std::to_string(attempt + 1) + "/" +
                   std::to_string(policy.maxRetries));
    }
    // The delay follows each failed attempt, the last one included: with the defaults, 10 attempts
    // at 30 s add 300 s before the error is thrown. An error from the sleep ends only the wait.
    if (policy.retryDelay > 0) {
      try {
        sleepNanoseconds(static_cast<std::uint64_t>(policy.retryDelay * 1'000'000'000.0), token);
      } catch (const VpnObfsError&) {
      }
    }
    finish();
    // Attempts count from 0, so with maxRetries 10 the tenth, attempt 9, throws.
    if (attempt + 1 == policy.maxRetries) throw *lastError;
  }
}

// Runs until the state is closed or an exchange fails. Requests go out one at a time, so both
// directions keep their byte order.
void MeekLiteRelayChannel::runWorker(const MeekLiteProfile& profile, const std::string& sessionID,
                                     const std::shared_ptr<MeekLiteSessionState>& state,
                                     const std::optional<TransportLog>& log, const platform::CancellationToken& token,
                                     const MeekLiteConnector& connector, MeekLiteConnectionSlot* slot) {
  const auto remote = profile.remoteDescription();
  const auto& policy = profile.timingPolicy;
  if (log) log->debug("meek_lite relay worker started for " + remote);
  Data pending;
  if (state->isClosed()) return;
  // The first poll waits up to this long as well, unless data is already queued.
  double interval = policy.initialPollInterval;
  for (;;) {
    // The result doesn't matter: a write and a timeout both lead to a request, since the server's
    // data arrives only in responses.
    if (interval > 0 && pending.empty() && state->outboundCount() == 0) state->waitForActivity(interval);
    // A close also wakes the wait, and no further request should follow it.
    if (state->isClosed()) return;
    const auto chunks = state->takeOutbound();
    std::int64_t total = static_cast<std::int64_t>(pending.size());
    for (const auto& chunk : chunks) total += static_cast<std::int64_t>(chunk.size());
    ByteBufferAccumulator joined(std::max<std::int64_t>(total, 1));
    // What was left over from the last round goes before newer chunks, which keeps the stream in
    // order.
    joined.append(pending);
    for (const auto& chunk : chunks) joined.append(chunk);
    auto payload = joined.data();
    pending.clear();
    // The limit for response bodies also bounds the request body. If it were 100, 250 queued bytes
    // would go out as 100, 100 and 50, without a wait in between.
    if (payload.size() > static_cast<std::size_t>(maximumBodyLength)) {
      pending.assign(payload.begin() + maximumBodyLength, payload.end());
      payload.resize(maximumBodyLength);
    }
    Data body;
    try {
      body = exchange(payload, profile, sessionID, log, token, connector, slot);
    } catch (const std::exception& error) {
      // Our own close cuts the exchange short by closing its connection; that is no failure.
      if (log && !state->isClosed()) {
        log->warning("meek_lite HTTP polling failed for " + remote + "; closing relay: " + error.what());
      }
      // The payload has already left the queue and can't be put back, so a failure ends the relay
      // instead of leaving a gap in the stream. Readers get what is buffered and then end of
      // stream; writers get an error.
      state->close();
      return;
    }
    state->appendInbound(body);
    if (payload.empty() && body.empty()) {
      // Only a round with no data either way slows the polling: with the defaults 0.1 s grows to
      // 0.15, 0.225 and so on, up to 5 s. Data in either direction sets 0, so the next request
      // follows at once, and an empty round after that starts again at 0.1 s.
      interval = interval == 0 ? policy.initialPollInterval
                               : std::min(policy.maxPollInterval, interval * policy.pollIntervalMultiplier);
    } else {
      interval = 0;
    }
    if (state->isClosed()) return;
  }
}

MeekLiteRelayChannel::MeekLiteRelayChannel(MeekLiteProfile profile, std::string sessionID,
                                           std::optional<TransportLog> log, MeekLiteConnector connector)
    : profile_(std::move(profile)),
      sessionID_(std::move(sessionID)),
      state_(std::make_shared<MeekLiteSessionState>()),
      slot_(std::make_shared<MeekLiteConnectionSlot>()) {
  // The worker captures copies and shared pointers but not this, so it can finish after the
  // channel is destroyed. The raw slot pointer stays valid because the lambda holds the owner.
  workerTask_ = platform::Task::detached(
      [profile = profile_, sessionID = sessionID_, state = state_, slot = slot_, log = std::move(log),
       connector = std::move(connector)](const platform::CancellationToken& token) {
        runWorker(profile, sessionID, state, log, token, connector, slot.get());
      });
}

MeekLiteRelayChannel::~MeekLiteRelayChannel() { close(); }

// The first call does the work; later ones, including the destructor's, return at once without
// waiting for it.
void MeekLiteRelayChannel::close() {
  {
    std::lock_guard lock(closeLock_);
    if (closed_) return;
    closed_ = true;
  }
  workerTask_->cancel();
  auto done = std::make_shared<std::binary_semaphore>(0);
  // Closing runs in its own task so that the caller is held for about a second at most. The task
  // keeps everything it touches alive, the semaphore included, because it may still be running
  // after the caller has given up.
  platform::Task::detached([state = state_, slot = slot_, worker = workerTask_, done](const platform::CancellationToken&) {
    // Must come before the slot is closed: the exchange that breaks off then finds the state
    // closed, and the worker logs no failure.
    state->close();
    // Without it a read of a silent server, which has no time limit, would keep the worker.
    slot->close();
    worker->wait();
    done->release();
  });
  done->try_acquire_for(std::chrono::seconds(1));
}

// Ignores the endpoint argument, as the address comes from the profile. Nothing is connected here:
// the worker opens the first connection, so an unreachable server shows up as a relay that closes,
// not as an error from this call.
std::shared_ptr<RelayChannel> MeekLiteTransportClient::connect(const NetworkEndpoint&,
                                                               const std::optional<TransportLog>& log) {
  const auto seed = corvantis::Random::secureRandomBytes(64);
  if (!seed) throw VpnObfsError::startup("secure random generation failed");
  auto digest = corvantis::crypto::sha256Digest(*seed);
  // 16 of the digest's 32 bytes are kept, which gives a session id of 32 hex digits. It stays the
  // same for the channel's whole life and goes into each request.
  digest.resize(16);
  std::string sessionID = corvantis::hexString(digest);
  for (auto& c : sessionID) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::make_shared<MeekLiteRelayChannel>(profile_, std::move(sessionID), log, connector_);
}

}  // namespace obfuscation

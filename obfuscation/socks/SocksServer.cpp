/*
 * Runs the server side of a SOCKS5 negotiation and builds its replies. negotiate works on plain
 * read and write functions, and handshake binds it to a TCP connection and returns the request
 * together with that connection. The final success or failure reply is left to the caller, who can
 * map an exception to a reply code with socksFailureCode. Requests refused for their command,
 * address type or empty name are answered before the throw.
 */
#include "obfuscation/socks/SocksServer.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "CorvantisCore/Configuration/UnicodeCharacterSet.hpp"
#include "obfuscation/core/VpnObfsError.hpp"

namespace obfuscation {

std::optional<SocksFailureCode> socksFailureCodeFromRawValue(std::uint8_t raw) {
  // 0x02 has no enumerator, so it is refused along with 0x00 and anything above 0x08.
  if (raw == 0x01 || (raw >= 0x03 && raw <= 0x08)) return static_cast<SocksFailureCode>(raw);
  return std::nullopt;
}

// The pointer must not be null, as rethrowing a null one is undefined. An exception outside
// std::exception leaves the text empty and so ends as generalFailure.
SocksFailureCode socksFailureCode(const std::exception_ptr& error) {
  std::string text;
  try {
    std::rethrow_exception(error);
  } catch (const VpnObfsError& own) {
    text = own.description();
  } catch (const std::exception& other) {
    text = other.what();
  } catch (...) {
  }
  // The rules are in lower case, so the text is lowered first. Taking unsigned char matters
  // because tolower is undefined for negative values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::pair<const char*, SocksFailureCode> rules[] = {
      {"timed out", SocksFailureCode::ttlExpired},
      {"timeout", SocksFailureCode::ttlExpired},
      {"network is unreachable", SocksFailureCode::networkUnreachable},
      {"host is unreachable", SocksFailureCode::hostUnreachable},
      {"connection refused", SocksFailureCode::connectionRefused},
      {"connection reset", SocksFailureCode::connectionRefused},
  };
  // The first match wins, so a text with both "timed out" and "connection refused" gives
  // ttlExpired.
  for (const auto& [needle, code] : rules) {
    if (text.find(needle) != std::string::npos) return code;
  }
  return SocksFailureCode::generalFailure;
}

namespace SocksServer {
namespace {

// Ten bytes: version, reply code, reserved zero, address type IPv4, then a zero address and port.
Data replyBytes(std::uint8_t reply) { return {0x05, reply, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }

// Needs 16 bytes. Zero groups are not shortened to "::", so the loopback address becomes
// "0:0:0:0:0:0:0:1".
std::string ipv6Text(const Data& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (int group = 0; group < 8; ++group) {
    if (group > 0) text.push_back(':');
    const unsigned value = bytes[2 * group] << 8 | bytes[2 * group + 1];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (value >> shift) & 0xF;
      // Skips leading zeros but always writes the last digit: 0x0db8 gives "db8" and 0 gives "0".
      if (digit != 0 || started || shift == 0) {
        text.push_back(digits[digit]);
        started = true;
      }
    }
  }
  return text;
}

}  // namespace

ConnectRequest negotiate(const std::function<Data(std::int64_t)>& read, const std::function<void(const Data&)>& write) {
  // Only the missing bytes are asked for, so what follows the request stays for the relay.
  const auto exactly = [&](std::int64_t count) {
    Data held;
    held.reserve(static_cast<std::size_t>(count));
    while (static_cast<std::int64_t>(held.size()) < count) {
      // A read may return less than asked, so the loop asks again for the rest. A count of 0
      // returns empty without reading.
      const Data chunk = read(count - static_cast<std::int64_t>(held.size()));
      if (chunk.empty()) throw VpnObfsError::io("unexpected EOF");
      held.insert(held.end(), chunk.begin(), chunk.end());
    }
    return held;
  };

  if (exactly(1)[0] != 0x05) throw VpnObfsError::protocolViolation("invalid SOCKS version");
  const std::uint8_t methodCount = exactly(1)[0];
  const Data methods = exactly(methodCount);
  // A greeting that lists no methods also ends here and gets the 0xFF answer.
  if (std::find(methods.begin(), methods.end(), 0x00) == methods.end()) {
    write({0x05, 0xFF});
    throw VpnObfsError::protocolViolation("SOCKS client does not support no-auth");
  }
  write({0x05, 0x00});

  const Data header = exactly(4);
  if (header[0] != 0x05) throw VpnObfsError::protocolViolation("invalid SOCKS request version");
  if (header[1] != 0x01) {
    write(replyBytes(rawValue(SocksFailureCode::commandNotSupported)));
    throw VpnObfsError::protocolViolation("only SOCKS CONNECT is supported");
  }
  if (header[2] != 0x00) throw VpnObfsError::protocolViolation("invalid SOCKS reserved byte");

  std::string host;
  switch (header[3]) {
    case 0x01: {
      const Data address = exactly(4);
      host = std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) +
             "." + std::to_string(address[3]);
      break;
    }
    case 0x03: {
      const std::uint8_t length = exactly(1)[0];
      if (length == 0) {
        write(replyBytes(rawValue(SocksFailureCode::addressNotSupported)));
        throw VpnObfsError::protocolViolation("SOCKS domain name is empty");
      }
      const Data name = exactly(length);
      host = corvantis::unicode_text::encode(
          corvantis::unicode_text::decode(std::string_view(reinterpret_cast<const char*>(name.data()), name.size())));
      break;
    }
    case 0x04:
      host = ipv6Text(exactly(16));
      break;
    default:
      write(replyBytes(rawValue(SocksFailureCode::addressNotSupported)));
      throw VpnObfsError::protocolViolation("unsupported SOCKS address type");
  }
  const Data port = exactly(2);
  // The port arrives high byte first: 0x01, 0xBB is 1 * 256 + 187 = 443.
  return {NetworkEndpoint::make(std::move(host), port[0] * 256 + port[1])};
}

SocksConnection handshake(const std::shared_ptr<TCPClientConnection>& connection) {
  auto request = negotiate([&](std::int64_t count) { return connection->read(count); },
                           [&](const Data& bytes) { connection->write(bytes); });
  return {std::move(request), connection};
}

void sendReply(std::uint8_t reply, TCPClientConnection& connection) { connection.write(replyBytes(reply)); }

// Success is 0x00, which is not a SocksFailureCode, so sendReply takes the raw byte.
void sendSuccessReply(const SocksConnection& connection) { sendReply(0x00, *connection.channel); }

void sendFailureReply(SocksFailureCode code, const SocksConnection& connection) {
  sendReply(rawValue(code), *connection.channel);
}

}  // namespace SocksServer
}  // namespace obfuscation

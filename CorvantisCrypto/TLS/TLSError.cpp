#include "CorvantisCrypto/TLS/TLSError.hpp"

namespace corvantis::crypto {

namespace {

std::string describe(TLSError::Kind kind, const std::string& message) {
  switch (kind) {
    case TLSError::Kind::invalidArgument: return "Invalid argument: " + message;
    case TLSError::Kind::handshakeFailed: return "TLS handshake failed: " + message;
    case TLSError::Kind::validationFailed: return "Peer validation failed: " + message;
    case TLSError::Kind::transport: return message;
    case TLSError::Kind::openSSL: return "OpenSSL error: " + message;
    case TLSError::Kind::internalError: return "Internal TLS error: " + message;
    case TLSError::Kind::closed: return "TLS socket is closed";
    case TLSError::Kind::connectionClosed: return "Connection was closed by the peer";
    case TLSError::Kind::timedOut: return "Operation timed out";
    case TLSError::Kind::identityRequired: return "Peer requested a client identity, but none was provided";
  }
  return message;
}

}  // namespace

TLSError::TLSError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)), description_(describe(kind_, message_)) {}

TLSError TLSError::transport(const SocketError& error) {
  TLSError result(Kind::transport, error.description());
  result.message_.clear();
  result.socketError_ = error;
  return result;
}

TLSError mapToTLSError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const TLSError& tls) {
    return tls;
  } catch (const SocketError& socket) {
    switch (socket.kind()) {
      case SocketError::Kind::timedOut: return TLSError::timedOut();
      case SocketError::Kind::closed: return TLSError::closed();
      case SocketError::Kind::connectionClosed: return TLSError::connectionClosed();
      default: return TLSError::transport(socket);
    }
  } catch (const std::exception& other) {
    return TLSError::internalError(other.what());
  } catch (...) {
    return TLSError::internalError("unknown error");
  }
}

}  // namespace corvantis::crypto

/*
 * Maps each error code to a fixed text for people to read.
 */
#include "platform/http/URLError.hpp"

namespace platform {

std::string URLError::description(Code code) {
  switch (code) {
    case Code::cancelled:
      return "cancelled";
    case Code::badURL:
      return "bad URL";
    case Code::timedOut:
      return "The request timed out.";
    case Code::cannotConnectToHost:
      return "Could not connect to the server.";
    case Code::networkConnectionLost:
      return "The network connection was lost.";
    case Code::httpTooManyRedirects:
      return "too many HTTP redirects";
    case Code::badServerResponse:
      return "bad server response";
    case Code::dataLengthExceedsMaximum:
      return "resource exceeds maximum size";
    case Code::secureConnectionFailed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case Code::serverCertificateUntrusted:
      return "The certificate for this server is invalid.";
    // Leaves the switch for the shared fallback, which also serves integers cast to Code that
    // match no enumerator. Without a default label, compilers that check enum switches can point
    // out a code added but not handled here.
    case Code::unknown:
      break;
  }
  return "unknown error";
}

}  // namespace platform

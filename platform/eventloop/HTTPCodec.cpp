/*
 * Turns raw bytes into HTTP request parts with llhttp and writes response heads as text. feed runs
 * llhttp over the input; its callbacks gather the target and header pieces in the parser's state,
 * check them against the limits, and call the sink with a head, body pieces and an end. A callback
 * that refuses input notes the reason in failure and returns -1, which makes llhttp stop, and feed
 * then turns that into a status that stays.
 */
#include "platform/eventloop/HTTPCodec.hpp"

#include <llhttp.h>

namespace platform {

// Its address must stay fixed, since llhttp keeps pointers both to settings and, through data, to
// this object; the decoder therefore holds it by unique_ptr.
struct HTTPRequestDecoder::Parser {
  llhttp_t parser{};
  llhttp_settings_t settings{};
  // Set only while feed runs, because it points at the caller's object.
  const Sink* sink = nullptr;
  const HTTPRequestLimits limits;
  std::size_t bodySize = 0;
  std::size_t headersSize = 0;  // of the request, trailers included
  std::size_t headerCount = 0;
  Status failure = Status::ok;  // a limit passed
  HTTPRequestHead head;
  std::string field, value;
  bool inValue = false;

  static Parser& of(llhttp_t* p) { return *static_cast<Parser*>(p->data); }

  void endHeader() {
    // Called when the next name starts and when the headers end, so the last header is stored too;
    // the test skips a request without headers.
    if (inValue || !field.empty()) head.headers.emplace_back(std::move(field), std::move(value));
    field.clear();
    value.clear();
    inValue = false;
  }

  // Counts `length` more bytes of the current header; -1 (llhttp's error) past a limit.
  int countHeader(std::size_t length) {
    headersSize += length;
    // Checked before the piece is appended, so the kept text stays within the limit: at 16384, a
    // 20-byte name with 16000 bytes of value takes 364 more, not 365.
    if (field.size() + value.size() + length > limits.maxHeaderSize || headersSize > limits.maxHeadersSize) {
      failure = Status::headersTooLarge;
      return -1;
    }
    return 0;
  }

  Parser(const HTTPRequestLimits& l) : limits(l) {
    llhttp_settings_init(&settings);
    settings.on_message_begin = [](llhttp_t* p) {
      auto& self = of(p);
      self.head = {};
      self.field.clear();
      self.value.clear();
      self.inValue = false;
      self.bodySize = 0;
      self.headersSize = 0;
      self.headerCount = 0;
      return 0;
    };
    settings.on_url = [](llhttp_t* p, const char* at, std::size_t length) {
      auto& self = of(p);
      // The stored target never exceeds the limit, so the subtraction cannot wrap, whereas adding
      // the two lengths could.
      if (length > self.limits.maxTargetSize - self.head.uri.size()) {
        self.failure = Status::targetTooLong;
        return -1;
      }
      self.head.uri.append(at, length);
      return 0;
    };
    settings.on_header_field = [](llhttp_t* p, const char* at, std::size_t length) {
      auto& self = of(p);
      // llhttp may deliver a name or value in several pieces; a name piece after a value means
      // that the previous header is complete.
      if (self.inValue) self.endHeader();
      // An empty field marks the first piece of a name, so a header split over reads counts once.
      if (self.field.empty() && ++self.headerCount > self.limits.maxHeaderCount) {
        self.failure = Status::headersTooLarge;
        return -1;
      }
      if (self.countHeader(length) != 0) return -1;
      self.field.append(at, length);
      return 0;
    };
    settings.on_header_value = [](llhttp_t* p, const char* at, std::size_t length) {
      auto& self = of(p);
      if (self.countHeader(length) != 0) return -1;
      self.inValue = true;
      self.value.append(at, length);
      return 0;
    };
    settings.on_headers_complete = [](llhttp_t* p) {
      auto& self = of(p);
      self.endHeader();
      self.head.method = llhttp_method_name(static_cast<llhttp_method_t>(llhttp_get_method(p)));
      self.head.versionMajor = llhttp_get_http_major(p);
      self.head.versionMinor = llhttp_get_http_minor(p);
      HTTPServerRequestPart part;
      part.kind = HTTPServerRequestPart::Kind::head;
      part.head = std::move(self.head);
      self.head = {};
      (*self.sink)(std::move(part));
      // Zero lets llhttp work out the body from the headers; 1 would tell it that there is none.
      return 0;
    };
    settings.on_body = [](llhttp_t* p, const char* at, std::size_t length) {
      auto& self = of(p);
      if (length > self.limits.maxBodySize - self.bodySize) {
        self.failure = Status::bodyTooLarge;
        return -1;
      }
      self.bodySize += length;
      HTTPServerRequestPart part;
      part.kind = HTTPServerRequestPart::Kind::body;
      part.body.assign(reinterpret_cast<const std::uint8_t*>(at), reinterpret_cast<const std::uint8_t*>(at) + length);
      (*self.sink)(std::move(part));
      return 0;
    };
    settings.on_message_complete = [](llhttp_t* p) {
      auto& self = of(p);
      // Trailers are read but not handed on.
      self.field.clear();
      self.value.clear();
      self.inValue = false;
      (*self.sink)(HTTPServerRequestPart{});
      return 0;
    };
    llhttp_init(&parser, HTTP_REQUEST, &settings);
    // The connection stays open after every request, a "Connection: close" one too.
    llhttp_set_lenient_keep_alive(&parser, 1);
    parser.data = this;
  }
};

namespace {
HTTPRequestLimits withBodyLimit(std::size_t maxBodySize) {
  HTTPRequestLimits limits;
  limits.maxBodySize = maxBodySize;
  return limits;
}
}  // namespace

HTTPRequestDecoder::HTTPRequestDecoder(std::size_t maxBodySize) : HTTPRequestDecoder(withBodyLimit(maxBodySize)) {}

HTTPRequestDecoder::HTTPRequestDecoder(const HTTPRequestLimits& limits) : parser_(std::make_unique<Parser>(limits)) {}

HTTPRequestDecoder::~HTTPRequestDecoder() = default;

HTTPRequestDecoder::Status HTTPRequestDecoder::feed(const std::uint8_t* data, std::size_t size, const Sink& sink) {
  if (status_ != Status::ok || size == 0) return status_;
  parser_->sink = &sink;
  const char* next = reinterpret_cast<const char*>(data);
  const char* const end = next + size;
  while (true) {
    const llhttp_errno_t error = llhttp_execute(&parser_->parser, next, static_cast<std::size_t>(end - next));
    if (error == HPE_OK) break;
    if (error == HPE_PAUSED_UPGRADE) {
      // No upgrade: what follows is the next request.
      const char* position = llhttp_get_error_pos(&parser_->parser);
      llhttp_resume_after_upgrade(&parser_->parser);
      // The position must lie past next and within the input, otherwise the loop could repeat
      // without progress or read beyond the end.
      if (!position || position <= next || position > end) {
        status_ = Status::badRequest;
        break;
      }
      next = position;
      if (next == end) break;
      continue;
    }
    status_ = parser_->failure != Status::ok ? parser_->failure : Status::badRequest;
    break;
  }
  parser_->sink = nullptr;
  return status_;
}

std::string reasonPhrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    // The status line is still written, with the space after the code kept: 299 gives "HTTP/1.1
    // 299 " and the line end.
    default: return "";
  }
}

std::string encodeResponseHead(const HTTPResponseHead& head) {
  std::string out = "HTTP/1.1 " + std::to_string(head.status) + " " + reasonPhrase(head.status) + "\r\n";
  // No header is added here, so the caller supplies Content-Length or other framing.
  for (const auto& [name, value] : head.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

}  // namespace platform

#include "CorvantisCore/Core/StringHelpers.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "CorvantisCore/Core/DataEncodings.hpp"
#include "CorvantisCore/Core/SecureRandom.hpp"
#include "CorvantisCore/Core/internal/Utf8Text.hpp"
#include "platform/foundation/AtomicFile.hpp"

namespace corvantis {

namespace {

struct Piece {
  std::size_t offset;
  std::size_t length;
  bool inSet;
};

// Walks the text scalar by scalar, telling for each whether it is in the set.
template <typename Visit>
void forEachScalar(std::string_view text, const CharacterSet& set, Visit&& visit) {
  for (std::size_t offset = 0; offset < text.size();) {
    const auto decoded = internal::decodeScalar(text, offset);
    const bool inSet = decoded.scalar != internal::kInvalidScalar && set.contains(decoded.scalar);
    visit(Piece{offset, decoded.length, inSet});
    offset += decoded.length;
  }
}

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

bool writeAll(int fd, const std::uint8_t* bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(fd, bytes, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

bool appendToOpenFile(const std::filesystem::path& url, const std::uint8_t* bytes, std::size_t length) {
  const int fd = ::open(url.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    // An existing file we may not write is not replaced: that would lose its content.
    throwErrno("open");
  }
  const bool ok = writeAll(fd, bytes, length);
  const int savedErrno = errno;
  ::close(fd);
  if (!ok) {
    errno = savedErrno;
    throwErrno("write");
  }
  return true;
}

// Writes a new file through a temporary beside it. False when a file appeared at the target
// meanwhile (it is then appended to instead).
bool writeNewFileAtomically(const std::filesystem::path& url, const std::uint8_t* bytes,
                            std::size_t length) {
  if (platform::writeFileAtomically(url, {bytes, length},
                                    {.mode = 0666, .applyUmask = true, .replaceExisting = false}))
    return true;
  if (errno == EEXIST) return false;
  throwErrno("write");
}

void appendBytes(const std::uint8_t* bytes, std::size_t length, const std::filesystem::path& url) {
  if (appendToOpenFile(url, bytes, length)) return;
  if (writeNewFileAtomically(url, bytes, length)) return;
  // Another writer created the file between the two steps.
  if (!appendToOpenFile(url, bytes, length)) {
    errno = ENOENT;
    throwErrno("open");
  }
}

}  // namespace

std::string strip(std::string_view text, std::optional<std::string_view> characters) {
  const CharacterSet custom = characters ? CharacterSet::fromCharactersIn(*characters) : CharacterSet{};
  const CharacterSet& set = characters ? custom : CharacterSet::whitespacesAndNewlines();
  std::size_t begin = std::string_view::npos;
  std::size_t end = 0;
  forEachScalar(text, set, [&](const Piece& piece) {
    if (piece.inSet) return;
    if (begin == std::string_view::npos) begin = piece.offset;
    end = piece.offset + piece.length;
  });
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, end - begin));
}

std::optional<std::pair<std::string, std::string>> splitOnce(std::string_view text,
                                                             std::string_view separator) {
  if (separator.empty()) return std::nullopt;
  const std::size_t at = text.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(text.substr(0, at)), std::string(text.substr(at + separator.size()))};
}

std::string replacingCharacters(std::string_view text, const CharacterSet& inSet,
                                std::string_view replacement) {
  std::string result;
  result.reserve(text.size());
  forEachScalar(text, inSet, [&](const Piece& piece) {
    if (piece.inSet) {
      result += replacement;
    } else {
      result += text.substr(piece.offset, piece.length);
    }
  });
  return result;
}

bool containsOnlyValidCharacters(std::string_view text, const CharacterSet& validSet) {
  bool valid = true;
  forEachScalar(text, validSet, [&](const Piece& piece) { valid = valid && piece.inSet; });
  return valid;
}

std::string removingPrefix(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::string(text);
  return std::string(text.substr(prefix.size()));
}

std::string replacingPrefix(std::string_view text, std::string_view prefix,
                            std::string_view replacement) {
  if (!text.starts_with(prefix)) return std::string(text);
  std::string result(replacement);
  result += text.substr(prefix.size());
  return result;
}

void appendToURL(std::string_view text, const std::filesystem::path& url) {
  appendBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), url);
}

void appendToURL(const Data& data, const std::filesystem::path& url) {
  appendBytes(data.data(), data.size(), url);
}

}  // namespace corvantis

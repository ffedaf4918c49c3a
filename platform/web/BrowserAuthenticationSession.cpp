/*
 * Runs a login through the system browser and registers the running program as the desktop's
 * handler for the callback scheme. start() first tries to install the handler entry, then opens
 * the page, and claims the scheme only once the browser has been launched. A delivered link or
 * cancel() ends the session. Both empty completion_, so whichever comes first wins and the other
 * finds nothing left to call.
 */
#include "platform/web/BrowserAuthenticationSession.hpp"

#include <cctype>
#include <cstdlib>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/AtomicFile.hpp"
#include "platform/ui/Workspace.hpp"

namespace platform {

namespace {

// The accepted text later goes into a file name and the MimeType line, so slashes, semicolons and
// line breaks must not pass. "my-app" passes, "1app" and "a/b" do not.
bool isScheme(const std::string& s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '.' && c != '-') return false;
  return true;
}

// Tool output ends in a line break that would spoil the comparison of names: " a b\n" has first 1
// and last 3, so 3 characters, "a b", remain.
std::string trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The program as the first word of an Exec key: quoted only when it has to be (xdg-open's
// own reading of Exec splits at blanks and knows no quotes), then escaped as a string value.
std::optional<std::string> execWord(const std::string& program) {
  if (program.find_first_of("\n\r") != std::string::npos) return std::nullopt;
  std::string word;
  // "/opt/a$b" becomes "/opt/a\$b" within quotes here, and the second pass doubles that backslash.
  // A percent sign alone needs no quotes but is doubled below, since Exec uses it for field codes
  // such as %u.
  if (program.find_first_of(" \t\"'\\><~|&;$*?#()`") != std::string::npos) {
    word = "\"";
    for (char c : program) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') word += '\\';
      word += c;
    }
    word += '"';
  } else {
    word = program;
  }
  std::string out;
  for (char c : word) {
    if (c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::filesystem::path userApplicationsDirectory() {
  // A relative XDG_DATA_HOME counts as unset, and HOME is used instead.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
    return std::filesystem::path(data) / "applications";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / ".local/share/applications";
}

}  // namespace

BrowserAuthenticationSession::~BrowserAuthenticationSession() {
  if (claim_) Application::shared().releaseURLClaim(claim_);
}

BrowserAuthenticationSession::HandlerEntry BrowserAuthenticationSession::installHandlerEntry(
    const std::string& scheme, const std::filesystem::path& program) {
  if (!isScheme(scheme) || !program.is_absolute()) return HandlerEntry::failed;
  std::string name;
  // Other characters are dropped and the rest lowered, so program "My App" with scheme "Foo" gives
  // "myapp-foo-handler.desktop".
  for (char c : program.filename().string())
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.empty()) return HandlerEntry::failed;
  std::string lowerScheme;
  for (char c : scheme) lowerScheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string type = "x-scheme-handler/" + lowerScheme;
  const std::string entry = name + "-" + lowerScheme + "-handler.desktop";
  auto exec = execWord(program.string());
  if (!exec) return HandlerEntry::failed;
  auto current = Workspace::runTool({"xdg-mime", "query", "default", type});
  if (!current) return HandlerEntry::failed;
  const std::string handler = trimmed(*current);
  // An entry of this same name goes on and is written again, so its Exec follows a program that
  // has moved.
  if (!handler.empty() && handler != entry) return HandlerEntry::leftAlone;
  const std::string text = "[Desktop Entry]\nType=Application\nName=" + program.filename().string() +
                           "\nExec=" + *exec + " %u\nTerminal=false\nNoDisplay=true\nMimeType=" + type + ";\n";
  std::error_code error;
  const auto folder = userApplicationsDirectory();
  std::filesystem::create_directories(folder, error);
  if (error ||
      !writeFileAtomically(folder / entry, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                           0644))
    return HandlerEntry::failed;
  // The default names the entry by its file name, so the file has to be in place first.
  if (!Workspace::runTool({"xdg-mime", "default", entry, type})) return HandlerEntry::failed;
  return HandlerEntry::installed;
}

bool BrowserAuthenticationSession::start(const URL& url, const std::string& callbackURLScheme, bool /*ephemeral*/,
                                         CompletionHandler completion) {
  if (started_) return false;
  if (!callbackURLScheme.empty()) {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    // Without a handler the login can still end by hand (cancel); the browser opens anyway.
    if (!error) installHandlerEntry(callbackURLScheme, program);
  }
  // A failed launch leaves started_ false and drops the completion uncalled, so the caller may try
  // again.
  if (!Workspace::openURL(url.string())) return false;
  started_ = true;
  completion_ = std::move(completion);
  if (!callbackURLScheme.empty())
    claim_ = Application::shared().claimURLScheme(callbackURLScheme, [this](const std::string& link) {
      claim_ = nullptr;  // the application has let go of it
      complete(link, std::nullopt);
    });
  return true;
}

void BrowserAuthenticationSession::cancel() {
  if (!started_ || !completion_) return;
  if (claim_) Application::shared().releaseURLClaim(claim_);
  claim_ = nullptr;
  // The block owns the completion, so it still runs if the session is destroyed before the main
  // queue gets to it.
  DispatchQueue::main()->async([completion = std::move(completion_)] {
    completion(std::nullopt, Error{Error::canceledLogin, "The login was cancelled."});
  });
  completion_ = nullptr;
}

void BrowserAuthenticationSession::complete(std::optional<std::string> callbackURL, std::optional<Error> error) {
  // Moved out before the call because the completion may destroy the session; no member is touched
  // afterwards.
  auto completion = std::move(completion_);
  completion_ = nullptr;
  if (completion) completion(std::move(callbackURL), std::move(error));
}

}  // namespace platform

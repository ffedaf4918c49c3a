// The PKCS#11 name detection: the listing's reader, the providers field's split, and the Detect
// button against a fake "tamberlyn_openvpn" in a test system folder that records what it got.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Tamberlyn/Editor/OpenVPNEditor.hpp"
#include "Tamberlyn/Editor/PKCS11Listing.hpp"
#include "Tamberlyn/OpenVPN/PKCS11ID.hpp"
#include "Tamberlyn/Windows/CertificateMenuItemView.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/TextField.hpp"
#include "tests/support/TestCertificates.hpp"
#include "tests/support/WindowHostFixture.hpp"

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;

// Returns the certificate as one unbroken line of Base64, the form a "Blob:" line of the listing
// carries. EVP_EncodeBlock inserts no line ends, so the blob cannot spill over into a second
// listing line.
std::string base64DER(const std::string& commonName) {
  corvantis::crypto::test::CertificateOptions options;
  options.commonName = commonName;
  auto made = corvantis::crypto::test::makeCertificate(options);
  // A null pointer makes i2d_X509 allocate the buffer itself, which is why it is released with
  // OPENSSL_free below.
  unsigned char* der = nullptr;
  const int length = i2d_X509(made.certificate.get(), &der);
  // Base64 gives 4 characters for every started group of 3 bytes, and EVP_EncodeBlock also writes
  // a closing NUL. For 100 bytes that is 4 * 34 + 1 = 137. The returned count leaves the NUL out,
  // so the resize below cuts it off.
  std::string out(4 * ((static_cast<size_t>(length) + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der, length);
  OPENSSL_free(der);
  out.resize(static_cast<size_t>(written));
  return out;
}

// A file that cannot be opened reads as an empty string, so a missing record shows up as a failed
// comparison and not as an exception.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reduces the entries to their ids, so that content, order and count are checked by a single
// comparison.
std::vector<std::string> ids(const std::vector<std::shared_ptr<PKCS11ID>>& found) {
  std::vector<std::string> out;
  for (const auto& f : found) out.push_back(f->originalURIString);
  return out;
}

TEST(PKCS11Listing, ReadsIdsAndTheirBlobs) {
  const std::string alice = base64DER("Alice");
  const std::string bob = base64DER("Bob");
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::vector<std::string> ids;
  };
  // An id waits for the next blob, and that blob uses it up whether or not it holds a certificate:
  // after "bad" meets its broken blob, Alice's blob has no id left and yields nothing. Blanks and
  // line ends around a value are dropped, but an escape such as \x20 inside an id stays as
  // written. An empty id still counts as an id.
  const std::vector<Case> cases = {
      {"pairs in order", {"Serialized id: first", "Blob: " + alice, "Serialized id: second", "Blob: " + bob},
       {"first", "second"}},
      {"a later id replaces a pending one", {"Serialized id: first", "Serialized id: second", "Blob: " + alice},
       {"second"}},
      {"an orphan blob", {"Blob: " + alice, "Serialized id: only", "Blob: " + bob}, {"only"}},
      {"a bad blob takes its id along", {"Serialized id: bad", "Blob: !!!not base64", "Blob: " + alice}, {}},
      {"a blob that is no certificate", {"Serialized id: junk", "Blob: bm90IGEgY2VydA==", "Serialized id: good",
                                         "Blob: " + bob}, {"good"}},
      {"blanks, line ends and other lines",
       {"", "OpenVPN 2.6 ...", "  Serialized id:   a\\x20b:c  \r", "\tBlob:" + alice + "\r\n", "Certificate"},
       {"a\\x20b:c"}},
      {"an empty id", {"Serialized id:", "Blob: " + alice}, {""}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(parsePKCS11Listing(c.lines)), c.ids) << c.what;
  const auto found = parsePKCS11Listing({"Serialized id: x", "Blob: " + alice});
  ASSERT_EQ(found.size(), 1u);
  // The display name is taken from the certificate's common name, not from the id "x".
  EXPECT_EQ(found[0]->displayName(), "Alice");
}

TEST(PKCS11Listing, SplitsProviders) {
  struct Case {
    std::string text;
    std::vector<std::string> providers;
  };
  // Quotes group text only when they are closed. An unclosed quote stays in the text as an
  // ordinary character, and the blank after it splits as usual, giving "unclosed with its quote
  // and path. A closed empty pair is one empty provider, while blanks alone are none.
  const std::vector<Case> cases = {
      {"/usr/lib/a.so", {"/usr/lib/a.so"}},
      {"\"/usr/lib/a.so\" \"/usr/lib/b.so\"", {"/usr/lib/a.so", "/usr/lib/b.so"}},
      {"\"/opt/My Token/p11.so\"\t/usr/lib/b.so", {"/opt/My Token/p11.so", "/usr/lib/b.so"}},
      {"a  b\t\tc", {"a", "b", "c"}},
      {"\"unclosed path", {"\"unclosed", "path"}},
      {"\"\"", {""}},
      {"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitPKCS11Providers(c.text), c.providers) << c.text;
}

// Gives each test its own temporary system folder, named by an environment variable that is set
// before the editor is created. A test first writes the fake program with writeProgram, then calls
// detect, then looks at the editor's fields, the host's alerts and the files the program left in
// the folder.
class PKCS11DetectionTest : public WindowHostTest {
 protected:
  void SetUp() override {
    WindowHostTest::SetUp();
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tamberlyn-pkcs11-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    folder = pattern;
    const char* old = std::getenv("TAMBERLYN_SYSTEM_DIR");
    // Copied before the setenv below, because changing the variable may invalidate the pointer
    // getenv returned.
    if (old) oldSystemDir = old;
    setenv("TAMBERLYN_SYSTEM_DIR", folder.c_str(), 1);
    setenv("TAMBERLYN_PKCS11_TEST_VARIABLE", "seen", 1);
    editor = OpenVPNEditor::create();
    editor->editNewConnection(nullptr);
  }
  void TearDown() override {
    editor.reset();
    // An unset variable and one set to an empty string are different states; the optional keeps
    // them apart, so the one found in SetUp is put back.
    if (oldSystemDir) setenv("TAMBERLYN_SYSTEM_DIR", oldSystemDir->c_str(), 1);
    else unsetenv("TAMBERLYN_SYSTEM_DIR");
    unsetenv("TAMBERLYN_PKCS11_TEST_VARIABLE");
    // With an error code, remove_all reports a failure without throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    WindowHostTest::TearDown();
  }

  // The fake program: records its arguments and environment, then prints the listing file
  // named after its provider's last component.
  void writeProgram(const std::map<std::string, std::string>& listings) {
    for (const auto& [name, text] : listings) std::ofstream(folder / ("listing-" + name)) << text;
    const fs::path program = folder / "tamberlyn_openvpn";
    // Arguments are appended, so the file collects every run in order, while the environment is
    // overwritten and shows the last run only. "$2" is the provider: /opt/My Token/p11.so prints
    // listing-p11.so. A provider without a listing prints nothing to standard output, and the
    // program still exits with 0.
    std::ofstream(program) << "#!/bin/sh\n"
                              "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" << (folder / "arguments").string()
                           << "\"; done\n"
                              "env > \"" << (folder / "environment").string() << "\"\n"
                              "f=\"" << folder.string() << "/listing-$(basename \"$2\")\"\n"
                              "[ -f \"$f\" ] && cat \"$f\"\n"
                              "echo 'some diagnostics' >&2\n"
                              "exit 0\n";
    // A file made by a stream is not executable; this adds the right to run it.
    fs::permissions(program, fs::perms::owner_all);
  }

  platform::PopUpButton& names() { return *editor->detectPkcs11NamesWinMenu.lock(); }
  platform::TextField& nameField() { return *editor->csPkcs11NameField.lock(); }

  // Detect, with `inside` run in the detected-names window's modal loop. Returns whether the
  // window ran.
  bool detect(const std::string& providers, std::function<void()> inside = {}) {
    editor->csPkcs11ProvidersField.lock()->setStringValue(providers);
    bool ran = false;
    // If detection ends without running the queued block, the block stays in the main queue and
    // may run in a later loop, when the locals it refers to are gone. It owns a share of this
    // flag, which is cleared after detection, and returns before touching them.
    auto queued = std::make_shared<bool>(true);
    platform::DispatchQueue::main()->async([&, queued] {
      if (!*queued) return;
      ran = platform::Application::shared().modalWindow() == editor->detectPkcs11NamesWin.get();
      if (!ran) return;
      if (inside) inside();
      // Closes the window if `inside` left it open, since detectPkcs11Names returns only once the
      // modal run has ended.
      if (platform::Application::shared().modalWindow()) editor->closeDetectPkcs11NamesWin();
    });
    editor->detectPkcs11Names();
    *queued = false;
    return ran;
  }
  std::vector<std::string> shownIds() {
    std::vector<std::string> out;
    // Each item must carry its id as a std::string; with anything else the cast throws and the
    // test fails.
    for (const auto& item : names().menu()->items()) out.push_back(std::any_cast<std::string>(item->representedObject()));
    return out;
  }
  // Searches from the newest request backwards and passes over those that are not alerts. The
  // pointer leads into the host's own record, so read it before another detection can add to that
  // record.
  const platform::ModalRequest* lastAlert() {
    for (auto it = host->modalRequests().rbegin(); it != host->modalRequests().rend(); ++it)
      if (it->kind == platform::ModalRequest::Kind::alert) return &*it;
    return nullptr;
  }

  fs::path folder;
  std::optional<std::string> oldSystemDir;
  std::shared_ptr<OpenVPNEditor> editor;
};

TEST_F(PKCS11DetectionTest, BlankProvidersAskForOne) {
  writeProgram({});
  for (const char* blank : {"", "   ", " \t "}) {
    EXPECT_FALSE(detect(blank)) << "'" << blank << "'";
    ASSERT_TRUE(lastAlert());
    EXPECT_EQ(lastAlert()->title, "Please enter a PKCS11 provider");
    EXPECT_EQ(lastAlert()->message,
              "You must enter a PKCS11 provider before any certificate names can be detected.");
  }
  // The fake program creates this file on its first run, so its absence shows that none of the
  // three blank texts started it.
  EXPECT_FALSE(fs::exists(folder / "arguments"));
}

TEST_F(PKCS11DetectionTest, NothingFound) {
  // Three ways to end up with no names: a listing without ids, an id whose blob cannot be read,
  // and a provider that has no listing at all.
  writeProgram({{"empty.so", "no certificates here\n"}, {"bad.so", "Serialized id: x\nBlob: %%%\n"}});
  EXPECT_FALSE(detect("/usr/lib/empty.so \"/usr/lib/bad.so\" /usr/lib/missing.so"));
  ASSERT_TRUE(lastAlert());
  EXPECT_EQ(lastAlert()->title, "No PKCS11 names detected");
  EXPECT_EQ(lastAlert()->message,
            "No PKCS11 names could be detected. Please make sure the providor information is correct, the device is "
            "connected, and that it is not currently in use by a VPN connection.");
  // One run per provider, each with exactly two arguments. An unproductive provider does not keep
  // the following ones from being asked.
  EXPECT_EQ(readFile(folder / "arguments"),
            "--show-pkcs11-ids\n/usr/lib/empty.so\n--show-pkcs11-ids\n/usr/lib/bad.so\n"
            "--show-pkcs11-ids\n/usr/lib/missing.so\n");
}

TEST_F(PKCS11DetectionTest, ProvidersKeepTheirOrderAndOKCopiesTheChoice) {
  const std::string alice = base64DER("Alice"), bob = base64DER("Bob"), carol = base64DER("Carol");
  // In first.so, a-2 replaces the pending a-1. In p11.so, Carol's leading blob has no id and is
  // dropped. That leaves a-2 for Alice, b-1 for Bob and b-2 for Carol.
  writeProgram({{"first.so", "Serialized id: a-1\nSerialized id: a-2\nBlob: " + alice + "\n"},
                {"p11.so", "Blob: " + carol + "\nSerialized id: b-1\nBlob: " + bob + "\nSerialized id: b-2\nBlob: " +
                               carol + "\n"}});
  nameField().setStringValue("unchanged");
  std::vector<std::string> shown;
  std::vector<std::string> subtitles;
  ASSERT_TRUE(detect("\"/opt/My Token/p11.so\" /usr/lib/first.so", [&] {
    shown = shownIds();
    // Items without a certificate view are skipped here, so the three subtitles expected below
    // also show that every item has one.
    for (const auto& item : names().menu()->items())
      if (auto view = std::dynamic_pointer_cast<CertificateMenuItemView>(item->view()))
        subtitles.push_back(view->subtitleLabel->stringValue());
    EXPECT_EQ(names().menu()->items()[0]->title(), "Bob");
    // Item 1 is b-2. The menu shows the certificate's name, but OK copies the item's id into the
    // field.
    editor->certificateMenuItemSelected(*names().menu()->items()[1]);
    editor->selectDetectPkcs11NamesWin();
  }));
  // The order follows the providers field, p11.so before first.so, and then each listing; it is
  // not sorted by id.
  EXPECT_EQ(shown, (std::vector<std::string>{"b-1", "b-2", "a-2"}));
  EXPECT_EQ(subtitles, (std::vector<std::string>{"Token", "Token", "Token"}));
  EXPECT_EQ(nameField().stringValue(), "b-2");
  EXPECT_FALSE(editor->detectPkcs11NamesWin->isVisible());

  // The quoted path with its blank arrives whole and without quotes; the child gets the
  // application's environment.
  EXPECT_EQ(readFile(folder / "arguments"),
            "--show-pkcs11-ids\n/opt/My Token/p11.so\n--show-pkcs11-ids\n/usr/lib/first.so\n");
  EXPECT_NE(readFile(folder / "environment").find("TAMBERLYN_PKCS11_TEST_VARIABLE=seen\n"), std::string::npos);

  // Cancel leaves the field; OK with nothing selected empties it. A second detection refills
  // the list.
  ASSERT_TRUE(detect("/usr/lib/first.so", [&] {
    EXPECT_EQ(shownIds(), std::vector<std::string>{"a-2"});
    editor->closeDetectPkcs11NamesWin();
  }));
  EXPECT_EQ(nameField().stringValue(), "b-2");
  ASSERT_TRUE(detect("/usr/lib/first.so", [&] {
    names().selectItem(nullptr);
    editor->selectDetectPkcs11NamesWin();
  }));
  EXPECT_EQ(nameField().stringValue(), "");
}

}  // namespace
}  // namespace tamberlyn

// The system identity view against a real keychain: identities made by openssl, imported with
// tamberlyn-keychain into a gnome-keyring on a private bus (and one on a SoftHSM token), shown
// on the headless host.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "CorvantisCore/Configuration/VPNConfiguration.hpp"
#include "CorvantisCrypto/Certificates/CertificateBacking.hpp"
#include "Tamberlyn/Connections/Keychain.hpp"
#include "Tamberlyn/Editor/KeychainCertificateView.hpp"
#include "Tamberlyn/Windows/AlertWindowController.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/foundation/DateFormatting.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/Window.hpp"
#include "tests/support/FoundationTestSupport.hpp"
#include "tests/support/GoldenImage.hpp"
#include "tests/support/IdentityFiles.hpp"
#include "tests/support/SecretServiceSession.hpp"
#include "tests/support/SoftHSMTokens.hpp"
#include "tests/support/WindowHostFixture.hpp"

namespace tamberlyn {
namespace {

using corvantis::VPNConfiguration;
using corvantis::crypto::Certificate;
using platform::Rect;
using platform::test::IdentityFiles;

const std::string password = "p12-Password-31cc";

std::shared_ptr<VPNConfiguration> configuration(const std::string& text) {
  return VPNConfiguration::fromString(text, std::nullopt);
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Puts a colon between pairs of digits: "ABCD12" becomes "AB:CD:12". The first pair gets none
// before it, and an empty string stays empty.
std::string colons(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) out += (i ? ":" : "") + hex.substr(i, 2);
  return out;
}

// Runs until the loop reports nothing more to do, so blocks queued by other blocks are run as
// well.
void drainMainQueue() {
  while (platform::RunLoop::main().runOnce()) {
  }
}

// A certificate's fields with the name and end of validity replaced, for the fallbacks and a
// drawing that does not change from day to day.
class EditedBacking : public corvantis::crypto::CertificateBacking {
 public:
  // An empty name or date means the certificate has none; it does not fall back to the real one's
  // value. Everything else is passed on to the real backing.
  EditedBacking(std::shared_ptr<CertificateBacking> real, std::optional<std::string> name, std::optional<Date> notAfter)
      : real_(std::move(real)), name_(std::move(name)), notAfter_(notAfter) {}
  bool isSecurityFramework() const override { return real_->isSecurityFramework(); }
  corvantis::Data derData() const override { return real_->derData(); }
  std::optional<std::string> commonName() const override { return name_; }
  std::optional<std::string> emailAddress() const override { return real_->emailAddress(); }
  std::shared_ptr<corvantis::crypto::DistinguishedName> subject() const override { return real_->subject(); }
  std::shared_ptr<corvantis::crypto::DistinguishedName> issuer() const override { return real_->issuer(); }
  // The replaced name answers here as well as in commonName(), so the real name cannot come back
  // through the short description.
  std::optional<std::string> shortDescription() const override { return name_; }
  std::optional<std::string> longDescription() const override { return real_->longDescription(); }
  std::optional<std::string> subjectSummary() const override { return real_->subjectSummary(); }
  std::optional<corvantis::Data> serialNumberData() const override { return real_->serialNumberData(); }
  std::optional<Date> notBefore() const override { return real_->notBefore(); }
  std::optional<Date> notAfter() const override { return notAfter_; }
  std::shared_ptr<corvantis::crypto::Key> publicKey() const override { return real_->publicKey(); }
  std::optional<corvantis::Data> publicKeyData() const override { return real_->publicKeyData(); }
  std::optional<std::string> signatureAlgorithmOID() const override { return real_->signatureAlgorithmOID(); }

 private:
  std::shared_ptr<CertificateBacking> real_;
  std::optional<std::string> name_;
  std::optional<Date> notAfter_;
};

// Gives each test a keyring session of its own and a view with its picker window loaded. The
// helpers below import identities, run the modal picker from inside its own loop, and read back
// what the view would save.
class KeychainCertificateViewTest : public WindowHostTest {
 protected:
  void SetUp() override {
    WindowHostTest::SetUp();
    // A skip here leaves the session and view null. The test body does not run then but TearDown
    // does, and its resets accept null.
    if (auto missing = platform::test::SecretServiceSession::missingProgram(true)) GTEST_SKIP() << *missing;
    if (!platform::test::findProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
    session = std::make_unique<platform::test::SecretServiceSession>(true);
    ASSERT_TRUE(session->ready()) << session->daemonLog();
    // The view comes after the session and goes before it in TearDown, so it never outlives the
    // keyring it reads.
    view = std::make_shared<KeychainCertificateView>(Rect(0, 0, 300, 34));
    // runPicker and several tests reach straight for the picker's window and menu, which have to
    // exist by then.
    view->loadIdentityPickerWindow();
  }
  void TearDown() override {
    // The alert list is shared by the whole process, so an alert left open would be counted by the
    // next test. The queue is drained while the view still exists, for blocks that may refer to
    // it.
    for (const auto& alert : AlertWindow::shared().activeWindows()) alert->close();
    drainMainQueue();
    view.reset();
    session.reset();
    WindowHostTest::TearDown();
  }

  // Makes an identity and puts it in the session's keyring. The checks are EXPECT because ASSERT
  // cannot be used in a function that returns a value; a failure is recorded and the test goes on.
  IdentityFiles::Made imported(IdentityFiles& files, const std::string& name, const std::string& kind = "rsa") {
    auto made = files.make(name, kind, password);
    EXPECT_FALSE(made.p12.empty());
    EXPECT_EQ(IdentityFiles::import(made, password), 0);
    return made;
  }

  // Returns the status of the command, 0 on success. The identity is named by its SHA-256
  // fingerprint, so one of two with the same name can be deleted.
  static int deleteIdentity(const IdentityFiles::Made& made) {
    return std::system((platform::test::keychainTool().string() + " delete-identity " + made.sha256 + " >/dev/null 2>&1").c_str());
  }

  // The expected text goes through the same class the view uses for its cache, so both sides have
  // the same encoding.
  static std::string base64Of(const IdentityFiles::Made& made) {
    return Certificate::fromDerData(made.certificateDer)->base64DER();
  }
  static std::string shortDescriptionOf(const IdentityFiles::Made& made) {
    return Certificate::fromDerData(made.certificateDer)->shortDescription();
  }

  // The picker's menu while it runs, after `inside` has looked at it and ended it.
  std::vector<std::string> runPicker(const std::function<void(platform::PopUpButton&)>& inside) {
    std::vector<std::string> titles;
    bool ran = false;
    // The block is queued before the picker opens because showIdentityPicker() does not return
    // while the window is modal; the modal loop then runs it. The locals captured by reference are
    // still alive at that time. `inside` has to select or cancel, or the loop never ends.
    platform::DispatchQueue::main()->async([&] {
      ran = true;
      EXPECT_EQ(platform::Application::shared().modalWindow(), view->selectIdentityWindow.get());
      auto menu = view->selectIdentityWindowMenu.lock();
      titles = menu->itemTitles();
      inside(*menu);
    });
    view->showIdentityPicker();
    // Tells a picker that really ran from one that returned at once.
    EXPECT_TRUE(ran);
    EXPECT_FALSE(view->selectIdentityWindow->isVisible());
    return titles;
  }

  // Saves into a new configuration, so what is read back comes from the view's state alone.
  // "<absent>" stands for a command that was not written, which differs from one written without
  // parameters.
  std::vector<std::string> saved(const std::string& command) {
    auto c = configuration("client\n");
    view->save(*c);
    return c->getMetaCommand(command).value_or(std::vector<std::string>{"<absent>"});
  }

  std::unique_ptr<platform::test::SecretServiceSession> session;
  std::shared_ptr<KeychainCertificateView> view;
};

// Two of the three identities share a name. Their titles get the first eight digits of their
// SHA-256 in parentheses, while "solo" keeps its plain description. The menu has the order of
// import: twin, solo, twin.
TEST_F(KeychainCertificateViewTest, PickerListsTheKeychainsOrderAndTellsTwinsApartByTheirFingerprints) {
  IdentityFiles first, second;
  auto twinA = imported(first, "twin");
  auto solo = imported(first, "solo");
  auto twinB = imported(second, "twin");

  auto titles = runPicker([&](platform::PopUpButton& menu) {
    ASSERT_EQ(menu.numberOfItems(), 3);
    // Each item carries the full fingerprint, which identifies it even where the titles are nearly
    // alike.
    EXPECT_EQ(std::any_cast<std::string>(menu.items()[0].representedObject), twinA.sha256);
    EXPECT_EQ(std::any_cast<std::string>(menu.items()[2].representedObject), twinB.sha256);
    // Takes the second twin on purpose: a search by name could stop at the first one, and the
    // fingerprint check below would show it.
    menu.chooseItem(2);
    view->selectIdentityAction();
  });
  const std::string twin = shortDescriptionOf(twinA);
  // If the two descriptions differed, the titles would need no fingerprints and the test would
  // prove nothing.
  ASSERT_EQ(twin, shortDescriptionOf(twinB));
  EXPECT_EQ(titles, (std::vector<std::string>{twin + " (" + twinA.sha256.substr(0, 8) + ")", shortDescriptionOf(solo),
                                              twin + " (" + twinB.sha256.substr(0, 8) + ")"}));
  ASSERT_TRUE(view->identity);
  EXPECT_TRUE(view->identity->matchesFingerprint(twinB.sha256));
  EXPECT_EQ(view->certificateNameField->stringValue(), "twin");
  EXPECT_FALSE(view->certificateNameField->isHidden());
  EXPECT_TRUE(view->instructionField->isHidden());
  EXPECT_EQ(saved("system-identity"), (std::vector<std::string>{"thumbprint:" + twinB.sha256}));
  EXPECT_EQ(saved("system-identity-cached"), (std::vector<std::string>{base64Of(twinB)}));

  // Opening it again refills the menu rather than adding to it.
  titles = runPicker([&](platform::PopUpButton&) { view->cancelIdentityWindow(); });
  EXPECT_EQ(titles.size(), 3u);
}

// The text after the term has to equal the SHA-1 or SHA-256 in upper case and without separators.
// Whichever form was loaded, saving writes "thumbprint:" and the SHA-256, so a loaded "thumb:"
// with a SHA-1 comes back in the longer form.
TEST_F(KeychainCertificateViewTest, LoadingFindsTheIdentityByExactUpperCaseFingerprintsAndSavesItsSHA256) {
  IdentityFiles files;
  auto alice = imported(files, "alice");
  struct Case {
    std::string first;
    bool found;
  };
  const Case cases[] = {
      {"thumbprint:" + alice.sha256, true},
      {"thumbprint:" + alice.sha1, true},
      {"thumb:" + alice.sha1, true},
      {"fingerprint:" + alice.sha1, true},
      {"fingerprint:" + alice.sha256, true},
      {"thumbprint:" + lower(alice.sha256), false},
      {"thumb:" + lower(alice.sha1), false},
      {"thumbprint:" + colons(alice.sha256), false},
      {"fingerprint:" + colons(alice.sha1), false},
      {"Thumbprint:" + alice.sha256, false},  // the term is case-sensitive
      {"subject:CN=alice", false},
      {"issuer:CN=alice", false},
      {alice.sha256, false},  // no term
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // One view serves all cases, so the first failing case, which follows a found one, also shows
    // that a load drops the earlier identity.
    view->load(*configuration("#tamberlyn system-identity " + c.first + "\n"));
    EXPECT_EQ(static_cast<bool>(view->identity), c.found);
    EXPECT_FALSE(view->cachedCertificate);
    if (c.found) {
      EXPECT_EQ(saved("system-identity"), (std::vector<std::string>{"thumbprint:" + alice.sha256}));
      EXPECT_EQ(saved("system-identity-cached"), (std::vector<std::string>{base64Of(alice)}));
    } else {
      // With no identity and no cache the view writes neither command.
      EXPECT_EQ(saved("system-identity"), (std::vector<std::string>{"<absent>"}));
      EXPECT_EQ(saved("system-identity-cached"), (std::vector<std::string>{"<absent>"}));
      EXPECT_FALSE(view->instructionField->isHidden());
    }
  }
  // A configuration without the command, or with it but without parameters.
  for (const char* text : {"client\n", "#tamberlyn system-identity\n"}) {
    // A good identity is loaded first so that the second load has something to clear.
    view->load(*configuration("#tamberlyn system-identity thumbprint:" + alice.sha256 + "\n"));
    ASSERT_TRUE(view->identity);
    view->load(*configuration(text));
    EXPECT_FALSE(view->identity) << text;
  }
}

TEST_F(KeychainCertificateViewTest, AnIdentityGoneFromTheKeychainIsShownFromTheCacheAndKeepsItsTokenMark) {
  IdentityFiles files;
  // P-256: an RSA-2048 certificate's cache line is longer than a configuration line may be.
  auto gone = imported(files, "gone", "ec");
  const std::string cached = "#tamberlyn system-identity-cached " + base64Of(gone) + "\n";
  // Deleting removes the identity from the keyring, but `gone` still holds the certificate's
  // bytes, so the cache line stays usable. The next check makes sure that nothing is left to be
  // found instead.
  ASSERT_EQ(deleteIdentity(gone), 0);
  ASSERT_TRUE(Keychain::identities(KeychainDomain::all).empty());

  struct Case {
    std::string parameters;
    std::vector<std::string> savedIdentity;
  };
  // The saved fingerprint is computed from the cached certificate and not copied from the loaded
  // text, so a SHA-1 becomes a SHA-256. The token mark is compared exactly: "token" is kept, while
  // "Token" is lost on saving.
  const Case cases[] = {
      {"thumb:" + gone.sha1 + " token", {"thumbprint:" + gone.sha256, "token"}},
      {"thumbprint:" + gone.sha256 + " token", {"thumbprint:" + gone.sha256, "token"}},
      {"thumbprint:" + gone.sha256, {"thumbprint:" + gone.sha256}},
      {"thumbprint:" + gone.sha256 + " Token", {"thumbprint:" + gone.sha256}},
      // The cache is taken whatever the fingerprint says, as long as the term is one of ours.
      {"thumbprint:0000", {"thumbprint:" + gone.sha256}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameters);
    view->load(*configuration("#tamberlyn system-identity " + c.parameters + "\n" + cached));
    EXPECT_FALSE(view->identity);
    ASSERT_TRUE(view->cachedCertificate);
    EXPECT_EQ(view->certificateNameField->stringValue(), "gone");
    EXPECT_EQ(saved("system-identity"), c.savedIdentity);
    EXPECT_EQ(saved("system-identity-cached"), (std::vector<std::string>{base64Of(gone)}));
  }
}

TEST_F(KeychainCertificateViewTest, AnUnusableCacheIsIgnoredAndAnotherConnectionNeverShowsTheLastOnesIdentity) {
  IdentityFiles files;
  auto a = imported(files, "connection-a", "ec");
  // Sixty-four digits have the length of a SHA-256 but match no identity here, so only the cache
  // could give the view something to show.
  const std::string identityB = "#tamberlyn system-identity thumbprint:" + std::string(64, 'B') + "\n";
  // The caches fail in different ways: text that is not base64, base64 too short for a
  // certificate, a certificate cut off at the front, and one split after 40 characters, whose rest
  // lands on a line of its own.
  for (const std::string& cache : {std::string("!!!not-base64"), std::string("AAAA"), base64Of(a).substr(10),
                                   base64Of(a).substr(0, 40) + "\n" + base64Of(a).substr(40)}) {
    SCOPED_TRACE(cache);
    // Identity A is on show before each bad cache is loaded; without it, a leftover from the last
    // connection could not be noticed.
    view->load(*configuration("#tamberlyn system-identity thumbprint:" + a.sha256 + "\n"));
    ASSERT_TRUE(view->identity);
    view->load(*configuration(identityB + "#tamberlyn system-identity-cached " + cache + "\n"));
    EXPECT_FALSE(view->identity);
    EXPECT_FALSE(view->cachedCertificate);
    EXPECT_FALSE(view->cachedOnToken);
    EXPECT_TRUE(view->certificateNameField->isHidden());
    EXPECT_FALSE(view->instructionField->isHidden());
    EXPECT_EQ(saved("system-identity"), (std::vector<std::string>{"<absent>"}));
  }
}

// With nothing to choose from, the picker queues an alert on the main queue and returns. The alert
// therefore appears only after the drain, and no modal request for a window may have been made.
TEST_F(KeychainCertificateViewTest, AnEmptyKeychainGivesTheNonModalAlertAndNoWindow) {
  view->showIdentityPicker();  // returns at once: nothing runs modally
  EXPECT_TRUE(AlertWindow::shared().activeWindows().empty());  // queued, not shown yet
  drainMainQueue();
  auto alerts = AlertWindow::shared().activeWindows();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]->titleTextField->stringValue(), "No System Identities Detected");
  EXPECT_EQ(alerts[0]->messageTextField->stringValue(),
            "No system identities could be found in the keyring. Please make sure that the identity has been loaded "
            "in the keyring and try again.");
  EXPECT_FALSE(view->selectIdentityWindow->isVisible());
  for (const auto& request : host->modalRequests()) EXPECT_NE(request.kind, platform::ModalRequest::Kind::window);

  // Without its window or menu the picker does not open at all.
  IdentityFiles files;
  // With an identity present an empty keyring is no longer the reason for staying closed; only the
  // missing menu, and then the missing window, can be.
  imported(files, "present");
  view->selectIdentityWindowMenu.reset();
  view->showIdentityPicker();
  view->selectIdentityWindow.reset();
  view->showIdentityPicker();
  EXPECT_TRUE(host->modalRequests().empty());
}

// The earlier identity has to survive both ways out of the picker: cancelling after another item
// was chosen, and confirming an item whose identity has gone meanwhile.
TEST_F(KeychainCertificateViewTest, CancelOrAVanishedChoiceKeepsTheEarlierIdentity) {
  IdentityFiles files;
  auto kept = imported(files, "kept");
  auto other = imported(files, "other");
  view->load(*configuration("#tamberlyn system-identity thumbprint:" + kept.sha256 + "\n"));
  ASSERT_TRUE(view->identity);

  runPicker([&](platform::PopUpButton& menu) {
    menu.chooseItem(1);
    view->cancelIdentityWindow();
  });
  EXPECT_TRUE(view->identity->matchesFingerprint(kept.sha256));

  runPicker([&](platform::PopUpButton& menu) {
    menu.chooseItem(1);
    // The open menu still lists the deleted identity. Selecting has to look it up in the keychain
    // again, finds nothing, and leaves the shown one in place.
    ASSERT_EQ(deleteIdentity(other), 0);
    view->selectIdentityAction();
  });
  EXPECT_TRUE(view->identity->matchesFingerprint(kept.sha256));
}

// Drives one button through its two roles with real mouse events. While a certificate is shown a
// click clears it; with none shown a click opens the picker. The image and background are checked
// along the way.
TEST_F(KeychainCertificateViewTest, TheButtonClearsAShownCertificateAndOtherwiseOpensThePicker) {
  IdentityFiles files;
  auto bob = imported(files, "bob");
  auto window = std::make_shared<platform::Window>(Rect(200, 200, 300, 34), platform::WindowStyleMask::borderless);
  window->setContentView(view);
  window->orderFront();
  platform::Application::shared().activateIgnoringOtherApps(true);
  view->load(*configuration("#tamberlyn system-identity thumbprint:" + bob.sha256 + "\n"));
  ASSERT_TRUE(view->identity);
  EXPECT_EQ(view->clearButton->image(), view->clearImage);

  // The button's background: clear outside, 10 % black inside, 20 % while pressed. The view is
  // flipped: the button spans x 281 to 299 and y 1 to 33 of the window's content.
  auto& button = *view->clearButton;
  // Mouse positions are on the screen, so the window's origin of 200, 200 is added. `over` is the
  // middle of the button at 290, 17; `away` at 150, 17 is still in the view but left of the
  // button.
  const platform::Point over{200 + 290, 200 + 17}, away{200 + 150, 200 + 17};
  // A layer without a background colour counts as clear, so its alpha reads as 0.
  auto alpha = [&] { return button.layer().backgroundColor.value_or(platform::Color::clearColor()).resolved(platform::Appearance::aqua()).alpha; };
  EXPECT_DOUBLE_EQ(alpha(), 0);
  host->moveMouse(over);
  EXPECT_TRUE(button.mouseInside());
  EXPECT_DOUBLE_EQ(alpha(), 0.1);
  host->mouseDownAt(over);
  EXPECT_DOUBLE_EQ(alpha(), 0.2);
  host->mouseUpAt(over);  // clears at once
  EXPECT_FALSE(view->identity);
  EXPECT_EQ(button.image(), view->selectImage);
  // The pointer has not moved since the release, so the background returns to the hover shade and
  // not to clear.
  EXPECT_DOUBLE_EQ(alpha(), 0.1);

  // A press that leaves before the release does nothing.
  host->mouseDownAt(over);
  host->moveMouse(away);
  EXPECT_DOUBLE_EQ(alpha(), 0);
  host->mouseUpAt(away);
  // Nothing is shown at this point, so a press that counted would have opened the picker and left
  // a modal request.
  EXPECT_TRUE(host->modalRequests().empty());

  // Pressed again with nothing shown: the picker opens; choosing in it shows the identity.
  host->moveMouse(over);
  bool opened = false;
  // Queued before the click because clickAt() returns only when the picker has ended. No item is
  // chosen: bob is the only entry, so the menu's own selection is enough.
  platform::DispatchQueue::main()->async([&] {
    opened = platform::Application::shared().modalWindow() == view->selectIdentityWindow.get();
    view->selectIdentityAction();
  });
  host->clickAt(over);
  EXPECT_TRUE(opened);
  ASSERT_TRUE(view->identity);
  EXPECT_EQ(button.image(), view->clearImage);
  window->close();
}

// Checks the texts and layout of the three states a user can see: the prompt, a found certificate,
// and a certificate with missing or very long fields.
TEST_F(KeychainCertificateViewTest, TheTreeShowsNameAlgorithmAndExpiryOrTheCentredPrompt) {
  IdentityFiles files;
  auto carol = imported(files, "carol");
  const std::string dumpEmpty = platform::HeadlessHost::dumpTree(*view);
  EXPECT_NE(dumpEmpty.find("\"Select system identity...\""), std::string::npos) << dumpEmpty;
  auto& prompt = *view->instructionField;
  EXPECT_EQ(prompt.frame().x(), 44);
  // The prompt is centred in the height of 34, rounded, then moved by one point. A height of 15
  // would give 17 - 7.5 = 9.5, rounded to 10, and so 9.
  EXPECT_EQ(prompt.frame().y(), std::round(34.0 / 2 - prompt.frame().height() / 2) - 1);
  EXPECT_EQ(prompt.font().pointSize(), 12);
  EXPECT_EQ(view->certificateIconView->alphaValue(), 0.5);

  view->load(*configuration("#tamberlyn system-identity thumbprint:" + carol.sha256 + "\n"));
  auto certificate = view->identity->certificate();
  // The expected line is built from the certificate itself, since its expiry depends on the day
  // the test runs.
  const std::string expiry = std::string(displayName(certificate->signatureAlgorithm())) + " | Expires " +
                             platform::formatMediumDate(std::chrono::time_point_cast<std::chrono::microseconds>(*certificate->notAfter()));
  EXPECT_EQ(view->expiryField->stringValue(), expiry);
  EXPECT_NE(expiry.find("RSA"), std::string::npos) << expiry;
  const std::string dump = platform::HeadlessHost::dumpTree(*view);
  EXPECT_NE(dump.find("\"carol\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"" + expiry + "\""), std::string::npos) << dump;
  EXPECT_EQ(view->certificateNameField->frame().x(), 44);
  EXPECT_EQ(view->certificateNameField->frame().y(), 4);
  EXPECT_EQ(view->expiryField->frame().y(), view->certificateNameField->frame().maxY());
  EXPECT_TRUE(prompt.isHidden());
  EXPECT_EQ(view->certificateIconView->alphaValue(), 1.0);
  // 68 points of the width are not available to the text, which leaves 232 of 300. A short name
  // may be narrower; the long one below has to be exactly that wide.
  EXPECT_LE(view->certificateNameField->frame().width(), 300 - 68);

  // Without a name or an end of validity: the fallbacks.
  auto real = Certificate::fromDerData(carol.certificateDer);
  // The found identity is removed so that the edited cached certificate is what the display has to
  // work with.
  view->identity.reset();
  view->cachedCertificate =
      std::make_shared<Certificate>(std::make_shared<EditedBacking>(real->certificateBacking(), std::nullopt, std::nullopt));
  view->updateDisplay();
  EXPECT_EQ(view->certificateNameField->stringValue(), "Identity");
  EXPECT_EQ(view->expiryField->stringValue(), std::string(displayName(real->signatureAlgorithm())) + " | Expires Unknown");
  const std::string fallbacks = platform::HeadlessHost::dumpTree(*view);
  EXPECT_NE(fallbacks.find("\"Identity\""), std::string::npos) << fallbacks;
  EXPECT_NE(fallbacks.find(" | Expires Unknown\""), std::string::npos) << fallbacks;

  // A long name is held to the text width.
  view->cachedCertificate = std::make_shared<Certificate>(
      std::make_shared<EditedBacking>(real->certificateBacking(), std::string(200, 'W'), std::nullopt));
  // Setting the member directly does not redraw anything; updateDisplay() brings the fields in
  // line with it.
  view->updateDisplay();
  EXPECT_EQ(view->certificateNameField->frame().width(), 300 - 68);
}

// Compares the empty and the filled view with stored images. The key is new on each run, so the
// name and expiry that get drawn are replaced by fixed ones.
TEST_F(KeychainCertificateViewTest, Drawing) {
  // The date's wording depends on the locale and its day on the time zone, so both are fixed;
  // tzset() makes the C library read the new zone.
  platform::test::ScopedEnv tz("TZ", "UTC0"), all("LC_ALL", "en_US.UTF-8");
  tzset();
  IdentityFiles files;
  // Made but not imported: the certificate goes straight into the view, so the keyring plays no
  // part in the drawing.
  auto made = files.make("drawing", "rsa", password);
  auto real = Certificate::fromDerData(made.certificateDer);
  ASSERT_TRUE(real);
  // This is midnight UTC at the start of June 30. In a zone west of it the same moment would be
  // shown as June 29.
  const auto end = std::chrono::sys_days(std::chrono::year(2031) / 6 / 30);
  auto drawn = std::make_shared<KeychainCertificateView>(Rect(0, 0, 300, 34));
  platform::testing::expectMatchesGolden(*platform::HeadlessHost::renderView(*drawn, 2), "identity-empty", 2);
  drawn->cachedCertificate = std::make_shared<Certificate>(
      std::make_shared<EditedBacking>(real->certificateBacking(), std::string("Alice Example"), end));
  drawn->updateDisplay();
  EXPECT_EQ(drawn->expiryField->stringValue(), std::string(displayName(real->signatureAlgorithm())) + " | Expires Jun 30, 2031");
  platform::testing::expectMatchesGolden(*platform::HeadlessHost::renderView(*drawn, 2), "identity-shown", 2);
  tzset();
}

// The token mark follows where the identity is found and not what the configuration said: one on
// the token gains the mark on saving, and one in the user's keyring loses it.
TEST_F(KeychainCertificateViewTest, AnIdentityOnATokenIsSavedWithTheTokenMark) {
  if (auto missing = platform::test::SoftHSMTokens::missing()) GTEST_SKIP() << *missing;
  platform::test::SoftHSMTokens tokens;
  ASSERT_TRUE(tokens.initToken("Editor Test"));
  IdentityFiles files;
  // The PKCS#12 file is not imported here, so its password does not matter. The token takes the
  // private key from the .key file beside it, together with the PEM certificate.
  auto card = files.make("card", "rsa", "unused");
  auto key = card.p12;
  key.replace_extension(".key");
  ASSERT_TRUE(tokens.writeIdentity("Editor Test", key, card.certificatePem));
  auto user = imported(files, "desk");

  // Loaded without "token", yet saved with it, because the identity was found on the token.
  view->load(*configuration("#tamberlyn system-identity thumbprint:" + card.sha256 + "\n"));
  ASSERT_TRUE(view->identity);
  EXPECT_TRUE(view->identity->onToken());
  EXPECT_EQ(saved("system-identity"), (std::vector<std::string>{"thumbprint:" + card.sha256, "token"}));

  // The picker lists the user's identities first, then the token's.
  auto titles = runPicker([&](platform::PopUpButton&) { view->cancelIdentityWindow(); });
  // The card was put in place before "desk" was imported, so this order comes from the picker and
  // not from the time of creation. The names differ, so no title carries a fingerprint.
  EXPECT_EQ(titles, (std::vector<std::string>{shortDescriptionOf(user), shortDescriptionOf(card)}));

  // The opposite case: the configuration says "token", but the identity is in the user's keyring,
  // so the mark is left out on saving.
  view->load(*configuration("#tamberlyn system-identity thumbprint:" + user.sha256 + " token\n"));
  ASSERT_TRUE(view->identity);
  EXPECT_EQ(saved("system-identity"), (std::vector<std::string>{"thumbprint:" + user.sha256}));
}

}  // namespace
}  // namespace tamberlyn

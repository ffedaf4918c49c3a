// The settings window's toolbar and its General, Appearance, Advanced and About panes over the
// real delegate, tree and manager, headless; the helper is a FakeHelper and the administrator's
// authorization comes from an authorization service run in this process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Tamberlyn/App/LaunchParts.hpp"
#include "Tamberlyn/App/TamberlynAppDelegate.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesAboutView.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesAdvancedView.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesAppearanceView.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesConnectionsView.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesGeneralView.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesWindowController.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenuIconBundle.hpp"
#include "Tamberlyn/StatusMenu/TamberlynStatusItem.hpp"
#include "com_corvantis_TamberlynHelper/Shared/TamberlynAuthorization.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/security/Authorization.hpp"
#include "platform/ui/Box.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/Stepper.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/TextView.hpp"
#include "platform/ui/Toolbar.hpp"
#include "platform/ui/Window.hpp"
#include "tests/support/app/FakeHelper.hpp"
#include "Tamberlyn/App/tests/PreferencesWindowTestSupport.hpp"

namespace tamberlyn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ControlState;
using platform::PropertyList;
using platform::Rect;

// The path comes from a compile-time macro, so the tests read the resources in the source tree.
// The fixture makes this the main bundle before a test and puts it back afterwards.
const fs::path shippedResources = fs::path(TAMBERLYN_SOURCE_DIR) / "resources" / "Tamberlyn";

// Grants or refuses every right, counting the requests.
class CountingAuthority : public platform::AuthorizationAuthority {
 public:
  // The answer is fixed for the life of the object. A test that needs a refusal installs a second
  // authority instead of changing this one.
  explicit CountingAuthority(bool grant) : grant_(grant) {}
  // The subject, the right and the flag are ignored, so the count goes up by one per request
  // whatever was asked for.
  bool checkAuthorization(const platform::AuthorizationSubject&, const std::string&, bool) override {
    ++asked;
    return grant_;
  }
  // Atomic, so a test may read the count whichever thread the authorization service does its
  // checking on.
  std::atomic<int> asked{0};

 private:
  bool grant_;
};

// The fixture fills in the hooks of PreferencesWindowTest: the surroundings first, then the fake
// helper, then the context handed to the delegate. Tests change the members between SetUp and
// open(), and some run TearDown and SetUp themselves to get a fresh round in the same test.
class PanesTest : public PreferencesWindowTest {
 protected:
  void prepare() override {
    // The autostart entry is looked up below this folder, so pointing it into the test's root
    // keeps the login item tests away from the real user's configuration.
    root.setEnvironment("XDG_CONFIG_HOME", (root.path() / "config").string());
    fs::create_directories(root.path() / "run");
    platform::Bundle::setMain(shippedResources);
    authority = std::make_shared<CountingAuthority>(true);
    // The authority is in place before the service starts, so the service has an authority to ask
    // from its first request on.
    platform::setAuthorizationAuthority(authority);
    authorizations = platform::AuthorizationServer::start();
  }
  void addParts(const LaunchParts&) override {
    // The member is read at the time of the call, so a test can set idleSeconds after the window
    // has been opened.
    parts->systemIdleTime = [this] { return idleSeconds; };
    // Records the flag it was called with and reports zero connections. A test can thus tell a
    // real import (false) from a mere count (true), and nothing is read from disk.
    parts->importTunnelblickConnections = [this](bool countOnly) -> std::int64_t {
      imports.push_back(countOnly);
      return 0;
    };
    // A new helper is made at this point, so answers scripted before a repeated SetUp are gone and
    // must be scripted again.
    helper = FakeHelper::make();
  }
  // Builds the context with the test clock's services, and replaces openURL so that links land in
  // a list and no browser is started.
  std::shared_ptr<ApplicationContext> delegateContext() override {
    Services services = wallClock.services();
    services.openURL = [this](const std::string& url) { opened.push_back(url); };
    auto context = std::make_shared<ApplicationContext>(services);
    // A null channel stands for a helper that cannot be reached. withChannel is looked at here and
    // nowhere else, so changing it after the context has been built has no effect.
    context->tamberlynIPC = withChannel ? helper : nullptr;
    return context;
  }
  // The status item is made only by tests that need one, and the delegate may be missing too, so
  // both are checked before the item is taken off the bar.
  void closeWindows() override {
    PreferencesWindowTest::closeWindows();
    if (delegate && delegate->statusItem) delegate->statusItem->removeFromStatusBar();
  }
  // The service is stopped before the authority is cleared, so that no request can arrive while
  // there is nobody to answer it. The main bundle is process-wide state and some tests point it
  // into their own temporary root, so it is put back for the next test.
  void release() override {
    if (authorizations) authorizations->stop();
    platform::setAuthorizationAuthority(nullptr);
    platform::Bundle::setMain(shippedResources);
  }

  // Goes through the toolbar as a user would, so the selected item changes along with the pane. An
  // identifier that matches no item clicks nothing and reports nothing; the expectations that
  // follow have to catch a misspelt name.
  void click(const char* identifier) {
    const auto& items = controller().toolbar->items();
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i]->identifier() == identifier) controller().toolbar->clickItem(static_cast<int>(i));
    settle();
  }
  // Runs the loop, moving the test clock on, until the window's animation has ended.
  void settle() {
    // 200 steps of 20 ms move the test clock on by 4 seconds. Any timer already running advances
    // by that much with each click, which matters to tests that count seconds.
    for (int i = 0; i < 200; ++i) {
      drain();
      clock->advance(20ms);
    }
    // The last step of the clock may have made more work due, so the loop is drained once more.
    drain();
  }
  // Moves on in whole seconds and drains after each one, so work started by a timer is done before
  // the clock goes further. With a single jump, a timer due several times in the span would not
  // see its callbacks spread over it.
  void advance(std::chrono::seconds by) {
    for (auto step = 0s; step < by; step += 1s) {
      clock->advance(1s);
      drain();
    }
  }
  // These accessors dereference the controller's pointers, so the window must be open and the pane
  // must exist. The tests use them after clicking the pane's toolbar item.
  PreferencesGeneralView& general() { return *controller().generalView; }
  PreferencesAdvancedView& advanced() { return *controller().advancedView; }
  PreferencesAppearanceView& appearance() { return *controller().appearanceView; }
  PreferencesAboutView& about() { return *controller().aboutView; }
  // Lies below the XDG_CONFIG_HOME set in prepare(). The tests both look for the file here and
  // write their own versions to it.
  fs::path autostartEntry() const { return root.path() / "config/autostart/com.tamberlynvpn.Tamberlyn.desktop"; }

  // Kept as a member so that a test can read the count, or swap in a refusing authority before the
  // first request.
  std::shared_ptr<CountingAuthority> authority;
  std::shared_ptr<platform::AuthorizationServer> authorizations;
  std::shared_ptr<FakeHelper> helper;
  // Set this before open(); false gives the delegate a null channel.
  bool withChannel = true;
  std::uint64_t idleSeconds = 0;
  // One entry for each call of the import part, holding its countOnly flag.
  std::vector<bool> imports;
  std::vector<std::string> opened;
};

// A file that is missing or cannot be opened gives an empty string, so callers that care about
// existence check it separately.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// --- the window -------------------------------------------------------------------------------

TEST_F(PanesTest, FiveItemsSwitchPanesAtTheirHeightsWithTheTopEdgeKept) {
  open();
  // The order is compared as well as the names, since the toolbar shows the items in this order.
  std::vector<std::string> identifiers;
  for (const auto& item : controller().toolbar->items()) identifiers.push_back(item->identifier());
  EXPECT_EQ(identifiers, (std::vector<std::string>{"connections", "general", "appearance", "advanced", "about"}));
  const int defaultHeight = controller().defaultHeight;
  // Window coordinates grow upwards, so maxY is the top edge. Going from General at 400 to
  // Appearance at 360 must raise the origin by 40 to leave this value as it was.
  const double top = window().frame().maxY();

  struct Case {
    const char* item;
    int height;
  };
  // General comes up twice, so returning to a pane is covered as well as first showing it, and the
  // check after the loop can rely on General being the current pane.
  for (const Case& c : {Case{"general", 400}, Case{"appearance", 360}, Case{"advanced", 450}, Case{"about", defaultHeight},
                        Case{"general", 400}}) {
    SCOPED_TRACE(c.item);
    click(c.item);
    EXPECT_EQ(controller().toolbar->selectedItemIdentifier(), c.item);
    EXPECT_EQ(window().frame().height(), c.height);
    EXPECT_EQ(window().frame().maxY(), top);
    // Resizing keeps the size, zooming is refused.
    EXPECT_FALSE(controller().allowResize);
    EXPECT_FALSE(window().showsResizeIndicator());
    // The delegate is offered 900 by 700 and must answer with the current size, which is how a
    // window refuses to be resized.
    EXPECT_EQ(window().delegate().windowWillResize(window(), {900, 700}), window().frame().size);
    EXPECT_FALSE(window().delegate().windowShouldZoom(window(), {{0, 0}, {900, 700}}));
  }
  EXPECT_EQ(controller().prefsView->contentView(), general().view);

  // Called by code, the About pane selects the last item itself.
  controller().toolbar->setSelectedItemIdentifier("general");
  controller().showAboutWithSender();
  settle();
  // Nothing clicked the toolbar this time, so the selection can have changed only through the
  // controller's own call.
  EXPECT_EQ(controller().toolbar->selectedItemIdentifier(), "about");
  EXPECT_EQ(controller().prefsView->contentView(), about().view);
}

TEST_F(PanesTest, ReopeningFromGeneralShowsConnectionsAtOnceAndKeepsEveryPane) {
  connection("c1", "Office");
  open({conn("c1")});
  // Visits all four other panes first, so that their views exist before the pointers are taken.
  for (const char* item : {"general", "appearance", "advanced", "about"}) click(item);
  // The addresses are kept for comparison at the end. A pane rebuilt on reopening would lose
  // references such as the ones other tests hold across pane switches.
  auto* generalPane = controller().generalView.get();
  auto* appearancePane = controller().appearanceView.get();
  auto* advancedPane = controller().advancedView.get();
  auto* aboutPane = controller().aboutView.get();
  click("general");

  // While another pane shows, the list is not reloaded; showing it reloads it anyway.
  tree->insertObject(MenuObject::create("Later", "folder", {}, false), -1);
  controller().updateConnectionsList();
  drain();
  // The tree now has two entries, Office and Later, but the hidden list still has the one row from
  // its last load.
  EXPECT_EQ(controller().connectionsView->accountList->numberOfRows(), 1);

  window().close();
  delegate->showPreferences();
  // Unanimated: the default height before any animation step.
  EXPECT_EQ(window().frame().height(), controller().defaultHeight);
  EXPECT_EQ(controller().toolbar->selectedItemIdentifier(), "connections");
  EXPECT_TRUE(controller().allowResize);
  drain();
  // Showing the list has loaded it again, and the folder added in the meantime now counts.
  EXPECT_EQ(controller().connectionsView->accountList->numberOfRows(), 2);

  // The panes are shown once more after the reopening, so one that was rebuilt lazily would be
  // noticed too.
  for (const char* item : {"general", "appearance", "advanced", "about"}) click(item);
  EXPECT_EQ(controller().generalView.get(), generalPane);
  EXPECT_EQ(controller().appearanceView.get(), appearancePane);
  EXPECT_EQ(controller().advancedView.get(), advancedPane);
  EXPECT_EQ(controller().aboutView.get(), aboutPane);
}

// --- General ----------------------------------------------------------------------------------

TEST_F(PanesTest, GeneralIdleBoxStartsTheMinuteTimerAndStopsItForGood) {
  auto office = connection("c1", "Office");
  open({conn("c1")});
  // The limit is one minute and the reported idle time is a constant hour, so the limit is already
  // passed at every check. What the test measures is therefore when the checks run, not how the
  // idle time grows.
  UserSettings::shared()->idleTime.setWrappedValue(1);
  idleSeconds = 3600;
  click("general");
  // With the box off, the field and the stepper are disabled but still show the stored number of
  // minutes.
  EXPECT_FALSE(general().idleTimeTextField->isEnabled());
  EXPECT_FALSE(general().idleTimeStepper->isEnabled());
  EXPECT_EQ(general().idleTimeStepper->integerValue(), 1);

  office->set(State::connected);
  // The pane has settled before this click, so the minute counts from here and the 4 seconds spent
  // in click() do not shorten it.
  general().idleTimeCheckbox->performClick();
  EXPECT_TRUE(UserSettings::shared()->disconnectOnIdle.wrappedValue());
  EXPECT_TRUE(general().idleTimeTextField->isEnabled());
  EXPECT_TRUE(general().idleTimeStepper->isEnabled());
  // On twice: still one check a minute.
  general().idleDisconnectChanged(*general().idleTimeCheckbox);
  // At 59 seconds nothing may have happened; the next second completes the minute and brings the
  // check.
  advance(59s);
  EXPECT_TRUE(office->disconnectReasons.empty());
  advance(1s);
  EXPECT_EQ(office->disconnectReasons, std::vector<std::string>{"manual Inactivity Timer"});

  // The connection is set to connected again so that a timer left running would have something to
  // disconnect. 180 seconds would give it three checks, yet the one earlier reason must stay
  // alone.
  office->set(State::connected);
  general().idleTimeCheckbox->performClick();
  EXPECT_FALSE(UserSettings::shared()->disconnectOnIdle.wrappedValue());
  EXPECT_FALSE(general().idleTimeTextField->isEnabled());
  advance(180s);
  EXPECT_EQ(office->disconnectReasons.size(), 1u);
}

// Each control has to write the setting and update the other one: the stepper takes 7 to 8 and the
// field follows, then the field sets 25 and the stepper follows.
TEST_F(PanesTest, GeneralFieldAndStepperStoreAndShowTheIdleMinutes) {
  open();
  UserSettings::shared()->disconnectOnIdle.setWrappedValue(true);
  UserSettings::shared()->idleTime.setWrappedValue(7);
  click("general");
  auto& pane = general();
  EXPECT_EQ(pane.idleTimeCheckbox->state(), ControlState::on);
  EXPECT_EQ(pane.idleTimeTextField->integerValue(), 7);
  pane.idleTimeStepper->stepUp();
  EXPECT_EQ(UserSettings::shared()->idleTime.wrappedValue(), 8u);
  EXPECT_EQ(pane.idleTimeTextField->integerValue(), 8);
  pane.idleTimeTextField->setStringValue("25");
  // Setting the text alone does not tell the pane anything; sending the action does what the end
  // of an edit would do.
  pane.idleTimeTextField->sendAction();
  EXPECT_EQ(UserSettings::shared()->idleTime.wrappedValue(), 25u);
  EXPECT_EQ(pane.idleTimeStepper->integerValue(), 25);
  // Off, both are disabled: a click on the stepper changes nothing.
  pane.idleTimeCheckbox->performClick();
  pane.idleTimeStepper->stepUp();
  EXPECT_EQ(UserSettings::shared()->idleTime.wrappedValue(), 25u);

  // Laid out in a row after their fitted titles.
  const Rect box = pane.idleTimeCheckbox->frame(), field = pane.idleTimeTextField->frame();
  const Rect stepper = pane.idleTimeStepper->frame(), label = pane.idleTimeLabel2->frame();
  // The row is a chain in which each frame starts 5 points after the end of the one before, so a
  // longer translated title pushes the rest along. A box ending at 100 puts the field at 105.
  EXPECT_EQ(box.width(), pane.idleTimeCheckbox->fittingSize().width);
  EXPECT_EQ(field.x(), box.maxX() + 5);
  EXPECT_EQ(stepper.x(), field.maxX() + 5);
  EXPECT_EQ(label.x(), stepper.maxX() + 5);
  const Rect updates = pane.checkforUpdatesCheckbox->frame(), now = pane.checkForUpdatesButton->frame();
  EXPECT_EQ(now.x(), updates.maxX() + 5);
  // The button gets 16 points more than its fitted width.
  EXPECT_EQ(now.width(), pane.checkForUpdatesButton->fittingSize().width + 16);
}

TEST_F(PanesTest, GeneralLoginBoxWritesAndRemovesTheAutostartEntryAndShowsHiddenOrForeignOnesOff) {
  open();
  click("general");
  // The reference stays valid across the pane switches below because the controller keeps the
  // pane.
  auto& box = *general().loginItemCheckbox;
  EXPECT_EQ(box.state(), ControlState::off);
  box.performClick();
  ASSERT_TRUE(fs::exists(autostartEntry()));
  // The entry is also checked with the desktop-file-validate tool where that is installed;
  // elsewhere this step is skipped. The path is quoted for the shell.
  if (fs::exists("/usr/bin/desktop-file-validate"))
    EXPECT_EQ(std::system(("/usr/bin/desktop-file-validate '" + autostartEntry().string() + "' >/dev/null").c_str()), 0);
  // The box takes its state from the file when the pane is shown, so the test leaves the pane and
  // comes back to have it read again.
  click("appearance");
  click("general");
  EXPECT_EQ(box.state(), ControlState::on);
  box.performClick();
  EXPECT_FALSE(fs::exists(autostartEntry()));

  // Ours but hidden by the user, or another program's: off at the next showing.
  box.performClick();
  // Taken from the file the box has just written, so the hidden variant differs from a working
  // entry by its last line alone.
  const std::string ours = read(autostartEntry());
  const std::string foreign = "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/other\n";
  for (const std::string& text : {ours + "Hidden=true\n", foreign}) {
    // Opening the stream truncates the file and the temporary closes it at the end of the
    // statement, so the whole text is on disk before the pane is shown again.
    std::ofstream(autostartEntry()) << text;
    click("about");
    click("general");
    EXPECT_EQ(box.state(), ControlState::off) << text;
  }
  // The foreign file is never overwritten: the box stays as clicked until the next showing.
  box.performClick();
  EXPECT_EQ(box.state(), ControlState::on);
  EXPECT_EQ(read(autostartEntry()), foreign);
  click("about");
  click("general");
  EXPECT_EQ(box.state(), ControlState::off);
}

TEST_F(PanesTest, GeneralCheckNowAsksTheUpdateCheckWhenThereIsOne) {
  open();
  click("general");
  general().checkForUpdatesButton->performClick();  // none: nothing happens
  int checks = 0;
  // The callback is set after the pane has been shown, so the button must look it up at the time
  // of the click and not keep what it found earlier.
  delegate->context()->checkForUpdates = [&] { ++checks; };
  general().checkForUpdatesButton->performClick();
  EXPECT_EQ(checks, 1);
  // The automatic box is the update framework's own key.
  general().checkforUpdatesCheckbox->performClick();
  // One click turns the setting off, so this also shows that it starts out on.
  EXPECT_FALSE(UserSettings::shared()->automaticallyChecksForUpdates.wrappedValue());
}

// --- Advanced ---------------------------------------------------------------------------------

constexpr const char* enableTitle = "Enable unsafe OpenVPN commands?";

// An answer carrying a status and no setting, as used for the reply to a write.
FakeHelper::Answer status(const char* value) { return FakeHelper::reply({{"status", PropertyList(value)}}); }
// The answer to a read: status OK with the setting as the integer 1 or 0.
FakeHelper::Answer currently(bool on) {
  return FakeHelper::reply({{"status", PropertyList("OK")}, {"setting", PropertyList(std::int64_t{on ? 1 : 0})}});
}

TEST_F(PanesTest, AdvancedUnsafeCommandsFollowTheHelpersAnswers) {
  struct Case {
    const char* what;
    std::optional<FakeHelper::Answer> answer;  // none: no channel at all
    bool succeeds;
  };
  // Only the status OK counts as success. A refusing status, a missing reply and a missing channel
  // must all leave the box as it was.
  const std::vector<Case> cases{
      {"OK", status("OK"), true},           {"AUTHFAIL", status("AUTHFAIL"), false}, {"ERROR", status("ERROR"), false},
      {"no reply", FakeHelper::noReply(), false}, {"no channel", std::nullopt, false},
  };
  bool first = true;
  for (const auto& c : cases) {
    // Both directions run for all five cases, ten rounds in all.
    for (const bool enable : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (enable ? " enable" : " disable"));
      if (!first) {
        // The framework has called SetUp for the first round and will call TearDown after the
        // last, so the rounds between them are separated by hand. This gives each round its own
        // window, helper and message log.
        TearDown();
        SetUp();
      }
      first = false;
      withChannel = c.answer.has_value();
      // The helper reports the opposite of the wanted value, so that one click on the box always
      // goes in the direction under test.
      helper->answer("getSecureGlobalSetting", currently(!enable));
      if (c.answer) helper->answer("setSecureGlobalSetting", *c.answer);
      // The second button agrees to the warning. It is scripted for the disabling rounds too,
      // where the alert must not appear at all.
      host->scriptAlert(enableTitle, {.response = platform::ModalResponse::alertSecondButtonReturn});
      open();
      click("advanced");
      auto& box = *advanced().allowUnsafeCommandsCheckbox;
      // Without a channel the helper's value reads as off: always the enabling direction.
      const bool enabling = enable || !c.answer;
      EXPECT_EQ(box.state(), enabling ? ControlState::off : ControlState::on);
      const auto alertsBefore = host->modalRequests().size();
      box.performClick();
      // Only switching the commands on asks for confirmation. The difference is taken so that
      // earlier requests do not count.
      EXPECT_EQ(host->modalRequests().size() - alertsBefore, enabling ? 1u : 0u);
      // A failed change leaves the old state. Disabling with the answer ERROR gives enabling false
      // and succeeds false, so the box must still be on; disabling with OK turns it off.
      const bool on = enabling ? c.succeeds : !c.succeeds;
      EXPECT_EQ(box.state(), on ? ControlState::on : ControlState::off);
      if (!c.answer) continue;
      const auto sent = helper->sent();
      ASSERT_FALSE(sent.empty());
      // The write must be the last message: its own status decides the box, with no second read
      // after it.
      const auto& set = sent.back();
      ASSERT_EQ(set.command, "setSecureGlobalSetting");
      EXPECT_EQ(*set.content.at("setting").asString(), "AllowUnsafeCommands");
      // An integer, as the helper takes it; a Boolean would be refused.
      EXPECT_EQ(set.content.at("value").asInt64(), std::int64_t{enable ? 1 : 0});
      ASSERT_TRUE(set.content.at("authorization").asString());
      // The authorization travels as a string, and it must be possible to turn that string back
      // into an authorization.
      EXPECT_TRUE(helper::TamberlynAuthorization::fromExternalForm(*set.content.at("authorization").asString()));
      // Every command waits, but never without a limit.
      for (const auto& s : sent) {
        EXPECT_TRUE(s.wait) << s.command;
        EXPECT_EQ(s.timeout, 30) << s.command;
      }
      // Half a second later the application and the window come to the front.
      const int activations = host->activations();
      // One second goes well past the half second, and the count has to grow after the checks
      // above, not before.
      advance(1s);
      EXPECT_GT(host->activations(), activations);
    }
  }
}

TEST_F(PanesTest, AdvancedAsksForTheAuthorizationOnceAndCancelOrRefusalSendsNothing) {
  helper->answer("getSecureGlobalSetting", currently(false));
  helper->answer("setSecureGlobalSetting", status("OK"));
  open();
  click("advanced");
  EXPECT_TRUE(advanced().helperAuthorization);
  // The first showing of the pane asks for the right. The showings after it, including those after
  // closing and reopening the window, must reuse the result, so the count stays at 1.
  EXPECT_EQ(authority->asked, 1);
  click("general");
  click("advanced");
  window().close();
  delegate->showPreferences();
  click("advanced");
  EXPECT_EQ(authority->asked, 1);

  // Cancel: the default button.
  host->scriptAlert(enableTitle, {.response = platform::ModalResponse::alertFirstButtonReturn});
  advanced().allowUnsafeCommandsCheckbox->performClick();
  EXPECT_EQ(advanced().allowUnsafeCommandsCheckbox->state(), ControlState::off);
  // The log holds four reads and no write, after three showings of the pane and one cancelled
  // click.
  EXPECT_EQ(helper->commands(), (std::vector<std::string>(4, "getSecureGlobalSetting")));

  // A refused authorization: enabling sends nothing, the box stays off.
  TearDown();
  SetUp();
  // SetUp has just installed a granting authority again, so the refusing one must follow it. It
  // must also come before the Advanced pane is shown, since that is when the right is asked for.
  authority = std::make_shared<CountingAuthority>(false);
  platform::setAuthorizationAuthority(authority);
  helper->answer("getSecureGlobalSetting", currently(false));
  helper->answer("setSecureGlobalSetting", status("OK"));
  // The user agrees to the warning here, so the refused authorization alone is what keeps the
  // write from being sent.
  host->scriptAlert(enableTitle, {.response = platform::ModalResponse::alertSecondButtonReturn});
  open();
  click("advanced");
  EXPECT_FALSE(advanced().helperAuthorization);
  advanced().allowUnsafeCommandsCheckbox->performClick();
  EXPECT_EQ(advanced().allowUnsafeCommandsCheckbox->state(), ControlState::off);
  for (const auto& command : helper->commands()) EXPECT_NE(command, "setSecureGlobalSetting");
}

TEST_F(PanesTest, AdvancedPopUpsMapTheirIndexesAndKeepValuesTheyDoNotShow) {
  // Neither value has an item of its own in its pop-up. Both lists fall back to index 0, and
  // merely showing the pane must not write that fallback over the stored value.
  UserSettings::shared()->tapDriver.setWrappedValue("kernelextension");
  UserSettings::shared()->openVPNVer.setWrappedValue("2.5");
  open();
  click("advanced");
  auto& pane = advanced();
  EXPECT_EQ(pane.tapDriverPopup->indexOfSelectedItem(), 0);
  EXPECT_EQ(pane.openvpnVersionPopup->indexOfSelectedItem(), 0);
  click("general");
  click("advanced");
  EXPECT_EQ(UserSettings::shared()->tapDriver.wrappedValue(), "kernelextension");
  EXPECT_EQ(UserSettings::shared()->openVPNVer.wrappedValue(), "2.5");

  // Each choice is checked in both directions: the index stores its string, and after leaving and
  // returning the string selects the same index. Index 1 is left out because it cannot be chosen.
  const std::vector<std::pair<int, std::string>> drivers{{2, "virtualethernet"}, {3, "fakeethernet"}, {0, "automatic"}};
  for (const auto& [index, stored] : drivers) {
    ASSERT_TRUE(pane.tapDriverPopup->chooseItem(index));
    EXPECT_EQ(UserSettings::shared()->tapDriver.wrappedValue(), stored);
    click("general");
    click("advanced");
    EXPECT_EQ(pane.tapDriverPopup->indexOfSelectedItem(), index);
  }
  // Index 1 cannot be chosen; sent anyway, it stores "automatic".
  EXPECT_FALSE(pane.tapDriverPopup->chooseItem(1));
  // Selecting by code and sending the action goes round the refusal of chooseItem, so the handler
  // itself has to cope with the index.
  pane.tapDriverPopup->selectItemAtIndex(1);
  pane.tapDriverPopup->sendAction();
  EXPECT_EQ(UserSettings::shared()->tapDriver.wrappedValue(), "automatic");
  // The stored word for this list is "Automatic" with a capital, unlike the "automatic" of the
  // driver list.
  for (const auto& [index, stored] : std::vector<std::pair<int, std::string>>{{1, "2.6"}, {0, "Automatic"}}) {
    ASSERT_TRUE(pane.openvpnVersionPopup->chooseItem(index));
    EXPECT_EQ(UserSettings::shared()->openVPNVer.wrappedValue(), stored);
  }

  // The import list is a menu: item 1 starts nothing, item 2 the Tunnelblick import.
  pane.importFromPopUp->selectItemAtIndex(1);
  pane.importFromPopUp->sendAction();
  EXPECT_TRUE(imports.empty());
  // After an action the list goes back to item 0, so the same import can be chosen again.
  EXPECT_EQ(pane.importFromPopUp->indexOfSelectedItem(), 0);
  ASSERT_TRUE(pane.importFromPopUp->chooseItem(2));
  // Exactly one call, with countOnly false, so choosing the item starts a real import.
  EXPECT_EQ(imports, std::vector<bool>{false});
  EXPECT_EQ(pane.importFromPopUp->indexOfSelectedItem(), 0);

  // Each pop-up stands 5 points after its fitted label.
  for (const auto& [label, popup] : {std::pair{pane.tapDriverLabel, pane.tapDriverPopup},
                                     std::pair{pane.openvpnVersionLabel, pane.openvpnVersionPopup},
                                     std::pair{pane.importFromLabel, pane.importFromPopUp}}) {
    EXPECT_EQ(label->frame().width(), label->fittingSize().width);
    EXPECT_EQ(popup->frame().x(), label->frame().maxX() + 5);
  }
}

// --- Appearance -------------------------------------------------------------------------------

class AppearancePaneTest : public PanesTest {
 protected:
  // The base SetUp comes first because the folder lies in the test's root and the main bundle set
  // there is replaced at the end. Having its own copy of the resources lets a test delete icon
  // sets without touching the shipped ones.
  void SetUp() override {
    PanesTest::SetUp();
    resources = root.path() / "resources";
    const fs::path icons = resources / "Menu Icons";
    fs::create_directories(icons);
    fs::copy_file(shippedResources / "Info.plist", resources / "Info.plist");
    const fs::path shipped = shippedResources / "Menu Icons" / "Default.TamberlynMenuIcons";
    // Three copies of one valid set under different names, made out of alphabetical order so that
    // a sorted list can be told from the order of creation.
    for (const char* name : {"Default", "Zeta", "Alpha"})
      fs::copy(shipped, icons / (std::string(name) + ".TamberlynMenuIcons"), fs::copy_options::recursive);
    // The text file and the empty folder with the right extension must both be missing from the
    // list, since neither is a usable set.
    std::ofstream(icons / "readme.txt") << "not a set";
    fs::create_directories(icons / "Broken.TamberlynMenuIcons");
    platform::Bundle::setMain(resources);
  }
  // The items have pictures and no titles, so the set's name is taken from the represented object.
  // The cast throws if that is anything but a std::string.
  std::vector<std::string> listed() {
    std::vector<std::string> names;
    for (const auto& item : appearance().menuIconsMenu->items()) {
      EXPECT_EQ(item.title, "");
      EXPECT_TRUE(item.image);
      names.push_back(std::any_cast<std::string>(item.representedObject));
    }
    return names;
  }
  // Returns "(none)" when no item is selected, which is what the pane must show without an icon
  // folder.
  std::string selected() {
    const auto* item = appearance().menuIconsMenu->selectedItem();
    return item ? std::any_cast<std::string>(item->representedObject) : "(none)";
  }
  fs::path resources;
};

TEST_F(AppearancePaneTest, ListsTheKnownSetThenTheOthersByNameOnceAndAppliesTheChoice) {
  open();
  // The test makes the status item itself, so that a choice in the pane has an icon bundle to
  // replace.
  delegate->statusItem =
      TamberlynStatusItem::create(statusMenu, TamberlynMenuIconBundle::load(resources / "Menu Icons/Default.TamberlynMenuIcons", false));
  auto before = delegate->statusItem->iconBundle;
  click("appearance");
  EXPECT_EQ(listed(), (std::vector<std::string>{"Default", "Alpha", "Zeta"}));
  EXPECT_EQ(selected(), "Default");

  auto& pane = appearance();
  // Index 2 is Zeta in the order just checked. The choice must be stored and reach the status item
  // at once.
  ASSERT_TRUE(pane.menuIconsMenu->chooseItem(2));
  EXPECT_EQ(UserSettings::shared()->menuBarIcons.wrappedValue(), "Zeta");
  EXPECT_NE(delegate->statusItem->iconBundle, before);
  EXPECT_TRUE(delegate->statusItem->iconBundle);
  click("general");
  click("appearance");
  EXPECT_EQ(selected(), "Zeta");

  // A set gone from the folder: "Default" shows, the stored name stays.
  fs::remove_all(resources / "Menu Icons" / "Zeta.TamberlynMenuIcons");
  // The folder is read again when the pane is shown, so the deletion takes effect after leaving
  // and returning.
  click("general");
  click("appearance");
  EXPECT_EQ(listed(), (std::vector<std::string>{"Default", "Alpha"}));
  EXPECT_EQ(selected(), "Default");
  EXPECT_EQ(UserSettings::shared()->menuBarIcons.wrappedValue(), "Zeta");

  // No folder: nothing listed, nothing selected.
  fs::remove_all(resources / "Menu Icons");
  click("general");
  click("appearance");
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(selected(), "(none)");
}

TEST_F(AppearancePaneTest, ALightDarkSwitchRebuildsThePreviewsAndKeepsTheSelection) {
  UserSettings::shared()->menuBarIcons.setWrappedValue("Alpha");
  open();
  click("appearance");
  EXPECT_EQ(selected(), "Alpha");
  auto light = appearance().menuIconsMenu->items()[0].image;
  // The dark variant is loaded separately, to have something to compare the rebuilt preview with.
  auto darkSet = TamberlynMenuIconBundle::load(resources / "Menu Icons/Default.TamberlynMenuIcons", true);
  ASSERT_TRUE(darkSet);
  platform::Appearance::setSystem(platform::Appearance::darkAqua());
  // Changing the system appearance is followed by a refresh of the view tree, through which the
  // pane learns of the change.
  window().contentView()->refreshEffectiveAppearance();
  EXPECT_EQ(selected(), "Alpha");
  EXPECT_EQ(listed(), (std::vector<std::string>{"Default", "Alpha", "Zeta"}));
  auto dark = appearance().menuIconsMenu->items()[0].image;
  EXPECT_NE(dark, light);
  // Compared by size with the dark set's preview image; the check before it shows that the picture
  // is a new object.
  EXPECT_EQ(dark->size(), darkSet->previewImage()->size());
}

TEST_F(AppearancePaneTest, RowDisplayPopUpsStoreTheirValuesAndRefreshTheRowsAtOnce) {
  auto office = connection("c1", "Office");
  // Two settings are stored before opening, so the indexes below prove the mapping from value to
  // item: "ipv6" is 1 and "none" is 2. Traffic is left at its default, which is item 0.
  UserSettings::shared()->menuDisplayIPAddress.setWrappedValue("ipv6");
  UserSettings::shared()->menuGraphStyle.setWrappedValue("none");
  open({conn("c1")});
  click("appearance");
  auto& pane = appearance();
  EXPECT_EQ(pane.menuAddressDisplayPopUp->indexOfSelectedItem(), 1);
  EXPECT_EQ(pane.menuTrafficDisplayPopUp->indexOfSelectedItem(), 0);
  EXPECT_EQ(pane.menuGraphDisplayPopUp->indexOfSelectedItem(), 2);

  // The connection is made active and its items refreshed, so that the tree has an active row for
  // the choices below to update.
  office->set(State::connected);
  manager->refreshMenuItems(office);
  drain();
  auto row = tree->activeMenuItem(office);
  ASSERT_TRUE(row);
  // Holds a function that reads the setting and not the value itself, because the value must be
  // read after the choice has been made.
  struct Case {
    std::shared_ptr<platform::PopUpButton> popup;
    int index;
    std::function<std::string()> stored;
    std::string expected;
  };
  auto s = UserSettings::shared();
  // The order makes each choice a real change: the graph goes from "none" to line, bar and back to
  // none, the address from ipv6 to ipv4 and back, and traffic from totals to rates and back.
  const std::vector<Case> cases{
      {pane.menuGraphDisplayPopUp, 1, [s] { return s->menuGraphStyle.wrappedValue(); }, "line"},
      {pane.menuGraphDisplayPopUp, 0, [s] { return s->menuGraphStyle.wrappedValue(); }, "bar"},
      {pane.menuGraphDisplayPopUp, 2, [s] { return s->menuGraphStyle.wrappedValue(); }, "none"},
      {pane.menuAddressDisplayPopUp, 0, [s] { return s->menuDisplayIPAddress.wrappedValue(); }, "ipv4"},
      {pane.menuAddressDisplayPopUp, 1, [s] { return s->menuDisplayIPAddress.wrappedValue(); }, "ipv6"},
      {pane.menuTrafficDisplayPopUp, 1, [s] { return s->menuDisplayTraffic.wrappedValue(); }, "rates"},
      {pane.menuTrafficDisplayPopUp, 0, [s] { return s->menuDisplayTraffic.wrappedValue(); }, "totals"},
  };
  for (const auto& c : cases) {
    // The marker can disappear only if the choice rewrites the row. The loop is not run in
    // between, so the refresh must happen within the choice itself.
    row->titleField()->setStringValue("stale");
    ASSERT_TRUE(c.popup->chooseItem(c.index));
    EXPECT_EQ(c.stored(), c.expected);
    EXPECT_NE(row->titleField()->stringValue(), "stale") << c.expected;
  }

  // Labels share the widest fitted width; each pop-up follows 5 points after.
  const double widest = std::max({pane.menuIconsMenuLabel->fittingSize().width, pane.menuAddressDisplayLabel->fittingSize().width,
                                  pane.menuTrafficDisplayLabel->fittingSize().width});
  // The graph label is not among the three measured above, yet it must take the same width, so
  // that the pop-ups line up in one column.
  for (const auto& [label, popup] : {std::pair{pane.menuIconsMenuLabel, pane.menuIconsMenu},
                                     std::pair{pane.menuGraphDisplayLabel, pane.menuGraphDisplayPopUp}}) {
    EXPECT_EQ(label->frame().width(), widest);
    EXPECT_EQ(popup->frame().x(), label->frame().x() + widest + 5);
  }
}

// --- About ------------------------------------------------------------------------------------

TEST_F(PanesTest, AboutFillsTheVersionLineFromEitherFormatAndKeepsTheTextLight) {
  // A folder of its own with just the text and an Info.plist, so the version and edition can be
  // changed without touching the shipped files.
  const fs::path resources = root.path() / "about";
  fs::create_directories(resources);
  fs::copy_file(shippedResources / "abouttext.rtf", resources / "abouttext.rtf");
  // Writes a new Info.plist and sets the main bundle again so that the new values are used. The
  // stream is a temporary and is closed before setMain runs. The "%d" in the version is there on
  // purpose: values put into the format must not be read as formats themselves.
  auto writeInfo = [&](std::optional<std::string> edition) {
    PropertyList::Dictionary info{{"CFBundleShortVersionString", PropertyList("2.1%d")},
                                  {"CFBundleVersion", PropertyList("77")},
                                  {"CFBundleIdentifier", PropertyList("com.tamberlynvpn.Tamberlyn")},
                                  {"TamberlynSupportURL", PropertyList("https://support.example.org/tamberlyn")}};
    if (edition) info["KRTamberlynEdition"] = PropertyList(*edition);
    std::ofstream(resources / "Info.plist") << platform::PropertyListSerialization::xmlString(PropertyList(info));
    platform::Bundle::setMain(resources);
  };
  writeInfo(std::nullopt);
  // The system is set to dark before opening, since otherwise the check that the text stays light
  // would prove nothing.
  platform::Appearance::setSystem(platform::Appearance::darkAqua());
  open();
  click("about");
  auto& pane = about();
  EXPECT_EQ(pane.versionNumberField->stringValue(), "Tamberlyn 2.1%d (build 77)");
  EXPECT_FALSE(pane.aboutText->effectiveAppearance().isDark());
  EXPECT_NE(pane.aboutText->string().find("Tamberlyn is free software"), std::string::npos);
  // The address comes from the Info.plist written above and ends up in the list kept by the
  // fixture.
  pane.helpButton->performClick();
  EXPECT_EQ(opened, std::vector<std::string>{"https://support.example.org/tamberlyn"});

  struct Case {
    const char* format;
    std::optional<std::string> edition;
    const char* expected;
  };
  // Both placeholder styles must give the same line: "v%s b%s" with 2.1%d and 77 becomes "v2.1%d
  // b77", and an edition is added after a dash.
  for (const Case& c : {Case{"v%s b%s", std::nullopt, "v2.1%d b77"}, Case{"v%@ b%@", std::nullopt, "v2.1%d b77"},
                        Case{"v%s b%s", "Managed", "v2.1%d b77 - Managed"}, Case{"v%@ b%@", "Managed", "v2.1%d b77 - Managed"}}) {
    writeInfo(c.edition);
    // The text in the field serves as the format and is overwritten by the result, so it has to be
    // put back before setUpContents is called again.
    pane.versionNumberField->setStringValue(c.format);
    pane.setUpContents();
    EXPECT_EQ(pane.versionNumberField->stringValue(), c.expected);
  }
}

// --- pictures ---------------------------------------------------------------------------------

// Each pane, light and dark, for a person to look at: <build>/Tamberlyn/App/settings-pictures.
TEST_F(PanesTest, PicturesOfEachPaneInBothAppearances) {
  // The pictures go below the working directory of the test run, and existing ones of the same
  // name are written again.
  const fs::path folder = fs::current_path() / "settings-pictures";
  fs::create_directories(folder);
  open();
  for (const char* item : {"general", "appearance", "advanced", "about"}) {
    // Index 0 is the light picture and index 1 the dark one.
    std::shared_ptr<platform::Image> pictures[2];
    for (const bool dark : {false, true}) {
      // The appearance is changed before the pane is clicked, so the picture shows the pane after
      // it has settled in the new colours.
      platform::Appearance::setSystem(dark ? platform::Appearance::darkAqua() : platform::Appearance::aqua());
      window().contentView()->refreshEffectiveAppearance();
      click(item);
      auto& picture = pictures[dark ? 1 : 0];
      picture = platform::HeadlessWindowHost::renderWindow(window());
      ASSERT_TRUE(picture);
      // The picture must cover the full height of the window, which differs from pane to pane.
      EXPECT_EQ(picture->size().height, window().frame().height()) << item;
      const fs::path file = folder / (std::string("settings-") + item + (dark ? "-dark" : "-light") + ".png");
      EXPECT_TRUE(picture->writePNG(file)) << file;
    }
    // The background follows the appearance.
    const auto light = pictures[0]->pixel(5, static_cast<int>(pictures[0]->size().height) - 5);
    // The pixel lies 5 points in from the corner, where the panes show bare background; for a
    // picture 400 high that is row 395.
    const auto dark = pictures[1]->pixel(5, static_cast<int>(pictures[1]->size().height) - 5);
    // The sum of the three channels serves as a simple measure of brightness, so the exact colours
    // may change without breaking the test.
    EXPECT_GT(light.red + light.green + light.blue, dark.red + dark.green + dark.blue) << item;
  }
}

}  // namespace
}  // namespace tamberlyn::testing

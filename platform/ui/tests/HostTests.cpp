#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/ui/BezierPath.hpp"
#include "platform/ui/Box.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/ProgressIndicator.hpp"
#include "platform/ui/ScrollView.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/VisualEffectView.hpp"

using namespace platform;

namespace {

// A small traffic graph: bars up from the centre line.
class GraphView : public View {
 public:
  using View::View;
  std::string className() const override { return "GraphView"; }
  void draw(GraphicsContext& c, const Rect&) override {
    Rect b = bounds();
    double mid = std::round(b.height() * 0.5);
    BezierPath bars;
    for (int i = 0; i * 3 + 1 < b.width(); ++i) {
      double v = (i * 7) % 11;
      bars.moveTo({3.0 * i + 1, mid});
      bars.lineTo({3.0 * i + 1, std::ceil(mid + v)});
    }
    bars.setLineWidth(2);
    c.setStrokeColor(Color::labelColor().withAlphaComponent(0.5));
    bars.stroke(c);
    BezierPath line;
    line.moveTo({0, mid - 0.5});
    line.lineTo({b.width(), mid - 0.5});
    c.setStrokeColor(Color::labelColor().withAlphaComponent(0.2));
    line.stroke(c);
  }
};

struct TestWindow {
  std::shared_ptr<View> root = std::make_shared<View>(Rect(0, 0, 360, 200));
  std::shared_ptr<TextField> title = TextField::labelWithString("Office VPN");
  std::shared_ptr<TextField> status = TextField::labelWithString("Connected");
  std::shared_ptr<Button> connect = Button::buttonWithTitle("Disconnect");
  std::shared_ptr<Button> cancel = Button::buttonWithTitle("Cancel");
  std::shared_ptr<Button> remember = Button::checkboxWithTitle("Remember password");
  std::shared_ptr<PopUpButton> logLevel = std::make_shared<PopUpButton>(Rect(20, 70, 160, 25));
  std::shared_ptr<GraphView> graph = std::make_shared<GraphView>(Rect(20, 110, 320, 40));
  int connectClicks = 0, cancelClicks = 0, rememberClicks = 0, levelChoices = 0;

  TestWindow() {
    using namespace Autoresizing;
    title->setFrame({20, 170, 200, 17});
    title->setAutoresizingMask(widthSizable | minYMargin);
    status->setFrame({240, 170, 100, 17});
    status->setAlignment(TextAlignment::right);
    status->setTextColor(Color::secondaryLabelColor());
    status->setAutoresizingMask(minXMargin | minYMargin);
    graph->setAutoresizingMask(widthSizable | minYMargin);
    graph->setAccessibilityLabel("Traffic");
    remember->setFrameOrigin({20, 45});
    remember->setFrameSize({200, remember->frame().height()});
    logLevel->addItemsWithTitles({"Low", "Medium", "High", "Debug"});
    logLevel->itemAtIndex(3)->hidden = true;
    logLevel->itemAtIndex(2)->enabled = false;
    logLevel->setAutoresizingMask(maxXMargin | maxYMargin);
    connect->setFrame({250, 10, 90, 32});
    connect->setKeyEquivalent(kReturnKeyEquivalent);
    connect->setAutoresizingMask(minXMargin | maxYMargin);
    cancel->setFrame({150, 10, 90, 32});
    cancel->setKeyEquivalent(kEscapeKeyEquivalent);
    cancel->setAutoresizingMask(minXMargin | maxYMargin);
    connect->setAction([this](Control&) { ++connectClicks; });
    cancel->setAction([this](Control&) { ++cancelClicks; });
    remember->setAction([this](Control&) { ++rememberClicks; });
    logLevel->setAction([this](Control&) { ++levelChoices; });
    for (auto v : std::initializer_list<std::shared_ptr<View>>{title, status, graph, remember, logLevel, cancel, connect})
      root->addSubview(v);
  }
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(HeadlessHost, TestWindowRendersTheSamePNGOnTwoRuns) {
  auto dir = std::filesystem::temp_directory_path() / ("tamberlyn-ui-host-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (double scale : {1.0, 2.0}) {
    std::string first, second;
    for (int run = 0; run < 2; ++run) {
      TestWindow w;  // a fresh tree each run
      w.root->setAppearance(Appearance::aqua());
      HeadlessHost host(w.root);
      auto path = dir / ("window-" + std::to_string(run) + ".png");
      ASSERT_TRUE(host.writePNG(path, scale));
      (run == 0 ? first : second) = slurp(path);
      auto image = host.render(scale);
      EXPECT_EQ(cairo_image_surface_get_width(image->representation(scale)), 360 * scale);
      EXPECT_EQ(cairo_image_surface_get_height(image->representation(scale)), 200 * scale);
    }
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, second) << "scale " << scale;
  }
  std::filesystem::remove_all(dir);
}

TEST(HeadlessHost, TreeDumpShowsTheFramesAutoresizingGives) {
  TestWindow w;
  HeadlessHost host(w.root);
  host.resize({460, 260});
  const std::string expected =
      "View (0, 0, 460, 260)\n"
      "  TextField (20, 230, 300, 17) text=\"Office VPN\"\n"
      "  TextField (340, 230, 100, 17) text=\"Connected\"\n"
      "  GraphView (20, 170, 420, 40) label=\"Traffic\"\n"
      "  Checkbox (20, 45, 200, " + std::to_string(static_cast<int>(w.remember->frame().height())) +
      ") title=\"Remember password\" state=off\n"
      "  PopUpButton (20, 70, 160, 25) selected=0 title=\"Low\" items=[\"Low\", \"Medium\", \"High\" disabled, \"Debug\" hidden]\n"
      "  Button (250, 10, 90, 32) title=\"Cancel\" cancel\n"
      "  Button (350, 10, 90, 32) title=\"Disconnect\" default\n";
  EXPECT_EQ(host.dumpTree(), expected);
}

TEST(HeadlessHost, ClicksAndKeysReachTheControls) {
  TestWindow w;
  HeadlessHost host(w.root);

  host.click({290, 26});
  EXPECT_EQ(w.connectClicks, 1);

  // Pressed inside but released outside does nothing; a disabled button ignores clicks.
  host.mouseDown({290, 26});
  EXPECT_TRUE(w.connect->isHighlighted());
  host.mouseDragged({10, 190});
  EXPECT_FALSE(w.connect->isHighlighted());
  host.mouseUp({10, 190});
  EXPECT_EQ(w.connectClicks, 1);
  w.connect->setEnabled(false);
  host.click({290, 26});
  host.pressReturn();
  EXPECT_EQ(w.connectClicks, 1);
  w.connect->setEnabled(true);

  host.pressReturn();
  EXPECT_EQ(w.connectClicks, 2);
  host.pressEscape();
  EXPECT_EQ(w.cancelClicks, 1);
  host.keyDown(KeyCode::returnKey, "\r", ModifierFlags::command);  // not the plain equivalent
  EXPECT_EQ(w.connectClicks, 2);
  w.connect->setHidden(true);
  host.pressReturn();
  EXPECT_EQ(w.connectClicks, 2);

  host.click({25, 52});
  EXPECT_EQ(w.remember->state(), ControlState::on);
  host.click({25, 52});
  EXPECT_EQ(w.remember->state(), ControlState::off);
  EXPECT_EQ(w.rememberClicks, 2);
}

TEST(HeadlessHost, PopUpChoicesRespectHiddenAndDisabledItems) {
  TestWindow w;
  auto& p = *w.logLevel;
  EXPECT_TRUE(p.chooseItem(1));
  EXPECT_EQ(p.titleOfSelectedItem(), "Medium");
  EXPECT_FALSE(p.chooseItem(2));  // disabled
  EXPECT_FALSE(p.chooseItem(3));  // hidden
  EXPECT_FALSE(p.chooseItem(9));
  EXPECT_EQ(p.indexOfSelectedItem(), 1);
  EXPECT_EQ(w.levelChoices, 1);

  // Code may still select any item, or none.
  p.selectItemAtIndex(3);
  EXPECT_EQ(p.titleOfSelectedItem(), "Debug");
  p.selectItemAtIndex(-1);
  EXPECT_EQ(p.selectedItem(), nullptr);
  EXPECT_EQ(p.titleOfSelectedItem(), "");

  // Removing items keeps the selection on the same item where it can.
  p.selectItemWithTitle("High");
  p.removeItemAtIndex(0);
  EXPECT_EQ(p.titleOfSelectedItem(), "High");
  p.insertItemWithTitle("Off", 0);
  EXPECT_EQ(p.titleOfSelectedItem(), "High");
  p.addItemWithTitle("Off");  // an existing title moves to the end
  EXPECT_EQ(p.itemTitles(), (std::vector<std::string>{"Medium", "High", "Debug", "Off"}));
  EXPECT_EQ(p.titleOfSelectedItem(), "High");
  p.removeAllItems();
  EXPECT_EQ(p.indexOfSelectedItem(), -1);
  EXPECT_FALSE(p.chooseItem(0));
}

TEST(HeadlessHost, ButtonsSizeToTheirTitles) {
  auto shortButton = Button::buttonWithTitle("OK");
  auto longButton = Button::buttonWithTitle("Connect Automatically");
  EXPECT_GT(longButton->frame().width(), shortButton->frame().width());
  auto box = Button::checkboxWithTitle("");
  EXPECT_GE(box->frame().width(), 14);
  auto checkbox = Button::checkboxWithTitle("Mixed");
  checkbox->setAllowsMixedState(true);
  checkbox->performClick();
  EXPECT_EQ(checkbox->state(), ControlState::mixed);
  checkbox->performClick();
  EXPECT_EQ(checkbox->state(), ControlState::on);
  checkbox->performClick();
  EXPECT_EQ(checkbox->state(), ControlState::off);
}

TEST(HeadlessHost, BoxSwapsItsContentView) {
  auto box = std::make_shared<Box>(Rect(0, 0, 200, 100));
  auto first = box->contentView();
  EXPECT_EQ(first->frame(), Rect(5, 5, 190, 90));
  auto next = std::make_shared<View>();
  box->setContentView(next);
  EXPECT_EQ(first->superview(), nullptr);
  EXPECT_EQ(next->superview(), box.get());
  EXPECT_EQ(next->frame(), Rect(5, 5, 190, 90));
  box->setFrameSize({300, 100});
  EXPECT_EQ(next->frame(), Rect(5, 5, 290, 90));
  box->setBoxType(BoxType::custom);
  EXPECT_EQ(next->frame(), Rect(1, 1, 298, 98));
}

TEST(HeadlessHost, ScrollWheelMovesTheClipWithinTheDocument) {
  class FlippedDoc : public View {
   public:
    using View::View;
    bool isFlipped() const override { return true; }
  };
  auto scroll = std::make_shared<ScrollView>(Rect(0, 0, 100, 100));
  auto doc = std::make_shared<FlippedDoc>(Rect(0, 0, 100, 300));
  scroll->setDocumentView(doc);
  HeadlessHost host(scroll);
  host.scrollWheel({50, 50}, 0, -3);  // towards the end
  EXPECT_EQ(scroll->documentVisibleRect().minY(), 30);
  host.scrollWheel({50, 50}, 0, -100);
  EXPECT_EQ(scroll->documentVisibleRect().minY(), 200);
  host.scrollWheel({50, 50}, 0, 100);
  EXPECT_EQ(scroll->documentVisibleRect().minY(), 0);
  scroll->scrollToEnd();
  EXPECT_EQ(scroll->documentVisibleRect().maxY(), 300);
}

TEST(HeadlessHost, MaterialsAndProgressDrawFlat) {
  VisualEffectView v(Rect(0, 0, 10, 10));
  v.setMaterial(Material::selection);
  v.setEmphasized(true);
  EXPECT_EQ(v.fillColor(Appearance::aqua()), Color::controlAccentColor());
  v.setMaterial(Material::paleSelection);
  EXPECT_NE(v.fillColor(Appearance::aqua()), Color::controlAccentColor());
  EXPECT_LT(v.fillColor(Appearance::darkAqua()).resolved(Appearance::darkAqua()).alpha, 1.0);

  auto spinner = std::make_shared<ProgressIndicator>(Rect(0, 0, 32, 32));
  spinner->setStyle(ProgressIndicatorStyle::spinning);
  auto a = HeadlessHost::renderView(*spinner);
  auto b = HeadlessHost::renderView(*spinner);
  EXPECT_EQ(a->pixel(16, 4), b->pixel(16, 4));  // stable between ticks
  spinner->advanceAnimation();
  EXPECT_EQ(spinner->animationPhase(), 1);
  spinner->setDisplayedWhenStopped(false);
  auto hidden = HeadlessHost::renderView(*spinner, 1, Color::clearColor());
  EXPECT_EQ(hidden->pixel(16, 4).alpha, 0);
}

TEST(HeadlessHost, AnActionMayTakeItsOwnControlOutOfTheTree) {
  auto root = std::make_shared<View>(Rect(0, 0, 200, 100));
  int clicks = 0;
  {
    auto close = Button::buttonWithTitle("Close", [&](Control& c) {
      ++clicks;
      c.removeFromSuperview();  // the tree held the only reference
    });
    close->setFrameOrigin({10, 10});
    close->setKeyEquivalent(kEscapeKeyEquivalent);
    root->addSubview(close);
  }
  HeadlessHost host(root);
  host.click({20, 20});
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(root->subviews().empty());

  auto again = Button::buttonWithTitle("Close", [&](Control& c) {
    ++clicks;
    c.removeFromSuperview();
  });
  again->setKeyEquivalent(kEscapeKeyEquivalent);
  root->addSubview(again);
  again.reset();
  host.pressEscape();
  EXPECT_EQ(clicks, 2);
  EXPECT_TRUE(root->subviews().empty());
}

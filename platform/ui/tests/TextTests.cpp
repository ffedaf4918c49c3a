#include <gtest/gtest.h>

#include <pango/pangocairo.h>

#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/SecureTextField.hpp"
#include "platform/ui/TextLayout.hpp"
#include "platform/ui/TextView.hpp"
#include "platform/ui/ScrollView.hpp"

using namespace platform;

TEST(Text, PinnedFamiliesResolveToAnInstalledFont) {
  // Reproducible widths need the pinned family itself, not a fallback.
  for (const std::string& family : {Font::proportionalFamily(), Font::monospacedFamily()}) {
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoContext* ctx = pango_font_map_create_context(map);
    PangoFontDescription* d = pango_font_description_from_string((family + " 13").c_str());
    PangoFont* font = pango_font_map_load_font(map, ctx, d);
    ASSERT_NE(font, nullptr);
    PangoFontDescription* got = pango_font_describe(font);
    EXPECT_EQ(std::string(pango_font_description_get_family(got)), family)
        << "install fonts-dejavu-core";
    pango_font_description_free(got);
    g_object_unref(font);
    pango_font_description_free(d);
    g_object_unref(ctx);
  }
}

TEST(Text, FontsByRoleAndSize) {
  EXPECT_EQ(Font::menuBarFont(0).pointSize(), Font::menuFontSize());
  EXPECT_EQ(Font::systemFont(0).pointSize(), 13);
  EXPECT_EQ(Font::systemFont(11).pointSize(), 11);
  EXPECT_EQ(Font::boldSystemFont(12).weight(), FontWeight::bold);
  EXPECT_TRUE(Font::monospacedSystemFont(11).isMonospaced());
  EXPECT_EQ(Font::monospacedSystemFont(11).familyName(), Font::monospacedFamily());
  // Line height grows with the size and is at least ascender plus descender.
  Font small = Font::systemFont(11), large = Font::systemFont(20);
  EXPECT_GT(large.defaultLineHeight(), small.defaultLineHeight());
  EXPECT_GE(small.defaultLineHeight(), small.ascender() + small.descender() - 1e-9);
  EXPECT_GT(small.defaultLineHeight(), 11);
  EXPECT_LT(small.defaultLineHeight(), 11 * 1.6);
}

TEST(Text, MeasuredWidthsComeFromTheFont) {
  Font f = Font::systemFont(13);
  double one = TextLayout::measure("Connected", f).width;
  double two = TextLayout::measure("ConnectedConnected", f).width;
  EXPECT_GT(one, 30);
  EXPECT_NEAR(two, 2 * one, 0.5);
  EXPECT_GT(TextLayout::measure("WWWW", f).width, TextLayout::measure("iiii", f).width);
  EXPECT_GT(TextLayout::measure("Connected", Font::boldSystemFont(13)).width, one);
  EXPECT_GT(TextLayout::measure("Connected", Font::systemFont(20)).width, one);
  EXPECT_EQ(TextLayout::measure("", f).width, 0);
  // Monospaced digits and letters share one advance.
  Font mono = Font::monospacedSystemFont(12);
  EXPECT_NEAR(TextLayout::measure("iiii", mono).width, TextLayout::measure("WWWW", mono).width, 1e-6);
}

TEST(Text, WrappingGivesTheHeightForAWidth) {
  ParagraphStyle style;
  style.font = Font::systemFont(13);
  AttributedString text("The connection could not be started because the configuration is invalid.");
  Size oneLine = TextLayout::measure(text, style);
  Size wrapped = TextLayout::measure(text, style, 120.0);
  EXPECT_LE(wrapped.width, 120);
  EXPECT_GT(wrapped.height, 2.5 * oneLine.height);
  style.maximumNumberOfLines = 2;
  Size limited = TextLayout::measure(text, style, 120.0);
  EXPECT_NEAR(limited.height, 2 * oneLine.height, 1.0);
}

TEST(Text, AttributedRunsMeasureWithTheirOwnFonts) {
  ParagraphStyle style;
  style.font = Font::systemFont(13);
  AttributedString plain;
  plain.append("Server: ").append("vpn.example.com");
  AttributedString bold;
  bold.append("Server: ").append("vpn.example.com", Font::boldSystemFont(13), Color::systemOrangeColor());
  EXPECT_EQ(bold.string(), "Server: vpn.example.com");
  EXPECT_GT(TextLayout::measure(bold, style).width, TextLayout::measure(plain, style).width);
}

TEST(Text, LabelFittingWidthFollowsTheText) {
  auto label = TextField::labelWithString("Disconnected");
  double w = label->fittingSize().width;
  EXPECT_EQ(label->frame().width(), w);
  EXPECT_NEAR(w, std::ceil(TextLayout::measure("Disconnected", label->font()).width + 4), 1e-9);
  label->setStringValue("Disconnected from the server");
  EXPECT_GT(label->fittingSize().width, w);
  label->setStringValue("");
  EXPECT_EQ(label->fittingSize().width, 4);
  EXPECT_GT(label->fittingSize().height, 0);  // an empty label keeps a line's height
}

TEST(Text, TailTruncationShowsAnEllipsis) {
  auto label = TextField::labelWithString("A connection with a very long name indeed");
  EXPECT_FALSE(label->isTruncated());
  EXPECT_EQ(label->displayedString(), "A connection with a very long name indeed");
  label->setFrameSize({100, label->frame().height()});
  std::string shown = label->displayedString();
  EXPECT_TRUE(label->isTruncated());
  ASSERT_GE(shown.size(), 3u);
  EXPECT_EQ(shown.substr(shown.size() - 3), "\u2026");
  EXPECT_EQ(std::string("A connection with a very long name indeed").rfind(shown.substr(0, shown.size() - 3), 0), 0u);
  EXPECT_LE(TextLayout::measure(shown, label->font()).width, 96.0);
  EXPECT_NE(HeadlessHost::dumpTree(*label).find(shown), std::string::npos);
}

TEST(Text, WrappingLabelSizesToItsPreferredWidth) {
  auto label = TextField::wrappingLabelWithString("One two three four five six seven eight nine ten");
  label->setPreferredMaxLayoutWidth(80);
  Size s = label->fittingSize();
  EXPECT_LE(s.width, 80);
  EXPECT_GT(s.height, 2 * Font::systemFont(0).defaultLineHeight());
  label->setFrameSize(s);
  EXPECT_FALSE(label->isTruncated());
}

TEST(Text, EditingByTypingOnTheHost) {
  auto root = std::make_shared<View>(Rect(0, 0, 300, 100));
  auto field = TextField::textFieldWithString("");
  field->setFrame({10, 10, 200, 22});
  auto secure = SecureTextField::create({10, 40, 200, 22});
  root->addSubview(field);
  root->addSubview(secure);
  int changes = 0, actions = 0;
  field->setTextDidChange([&](TextField&) { ++changes; });
  field->setAction([&](Control&) { ++actions; });
  HeadlessHost host(root);

  host.click({20, 20});
  EXPECT_EQ(root->firstResponder(), field.get());
  host.typeText("alice\u00e9");
  host.keyDown(KeyCode::deleteBackward);
  EXPECT_EQ(field->stringValue(), "alice");
  EXPECT_EQ(changes, 7);
  host.pressReturn();
  EXPECT_EQ(actions, 1);

  host.click({20, 50});
  EXPECT_EQ(root->firstResponder(), secure.get());
  host.typeText("s3cret");
  EXPECT_EQ(secure->stringValue(), "s3cret");
  std::string dump = host.dumpTree();
  EXPECT_EQ(dump.find("s3cret"), std::string::npos);
  EXPECT_NE(dump.find("SecureTextField (10, 40, 200, 22) secure length=6"), std::string::npos);
  EXPECT_EQ(secure->displayedString(), "\u2022\u2022\u2022\u2022\u2022\u2022");

  // A label takes no focus and ignores typing.
  auto label = TextField::labelWithString("Name:");
  label->setFrameOrigin({10, 70});
  root->addSubview(label);
  host.click({15, 75});
  EXPECT_EQ(root->firstResponder(), secure.get());
}

TEST(Text, TextViewReplacesItsTextAndScrollsToTheEnd) {
  auto scroll = std::make_shared<ScrollView>(Rect(0, 0, 200, 60));
  auto text = std::make_shared<TextView>(Rect(0, 0, 200, 60));
  text->setAutoresizingMask(Autoresizing::widthSizable);
  scroll->setDocumentView(text);
  std::string log;
  for (int i = 0; i < 30; ++i) log += "2026-12-21 12:00:" + std::to_string(10 + i) + " line\n";
  text->setString(log);
  EXPECT_GT(text->frame().height(), 300);
  text->scrollToEndOfDocument();
  Rect visible = scroll->documentVisibleRect();
  EXPECT_EQ(visible.maxY(), text->frame().height());
  EXPECT_EQ(visible.height(), 60);

  text->setString("short");
  EXPECT_EQ(text->frame().height(), 60);  // never shorter than what the scroll view shows
  EXPECT_EQ(text->string(), "short");
  EXPECT_EQ(scroll->documentVisibleRect().minY(), 0);  // the clip is constrained again
}

namespace {
// Leftmost and rightmost columns holding ink, in pixels.
std::pair<int, int> inkColumns(const Image& image) {
  int w = static_cast<int>(image.size().width), h = static_cast<int>(image.size().height);
  int lo = w, hi = -1;
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < h; ++y)
      if (image.pixel(x, y).alpha > 0.3) {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
      }
  return {lo, hi};
}
}  // namespace

TEST(Text, AlignmentPlacesTheTextInItsFrame) {
  struct Case {
    std::string text;
    TextAlignment alignment;
    bool expectRight;
  };
  const Case cases[] = {
      {"Connected", TextAlignment::left, false},
      {"Connected", TextAlignment::natural, false},
      {"Connected", TextAlignment::right, true},
      {"\u05e9\u05dc\u05d5\u05dd", TextAlignment::natural, true},  // right-to-left text
      {"\u05e9\u05dc\u05d5\u05dd", TextAlignment::left, false},
  };
  for (const auto& c : cases) {
    for (bool singleLine : {true, false}) {
      auto label = TextField::labelWithString(c.text);
      label->setUsesSingleLineMode(singleLine);
      label->setLineBreakMode(singleLine ? LineBreakMode::byTruncatingTail : LineBreakMode::byClipping);
      label->setAlignment(c.alignment);
      label->setFrameSize({200, label->frame().height()});
      auto image = HeadlessHost::renderView(*label, 1, Color::clearColor());
      auto [lo, hi] = inkColumns(*image);
      SCOPED_TRACE(c.text + " alignment " + std::to_string(static_cast<int>(c.alignment)));
      ASSERT_GE(hi, lo);
      if (c.expectRight) {
        EXPECT_GT(lo, 100);
        EXPECT_GE(hi, 190);
      } else {
        EXPECT_LE(lo, 5);
        EXPECT_LT(hi, 100);
      }
    }
  }
}

TEST(Text, RunsDrawInTheirOwnColours) {
  AttributedString text;
  text.append("MMMM").append("MMMM", std::nullopt, Color::rgba(1, 0, 0));
  auto label = std::make_shared<TextField>(Rect(0, 0, 200, 20));
  label->setAttributedStringValue(text);
  label->setTextColor(Color::rgba(0, 0, 1));
  auto image = HeadlessHost::renderView(*label, 1, Color::clearColor());
  double split = 2 + TextLayout::measure("MMMM", label->font()).width;
  int blueLeft = 0, redRight = 0, wrong = 0;
  for (int x = 0; x < 200; ++x)
    for (int y = 0; y < 20; ++y) {
      RGBA p = image->pixel(x, y);
      if (p.alpha < 0.5) continue;
      bool red = p.red > 0.7 && p.blue < 0.3, blue = p.blue > 0.7 && p.red < 0.3;
      if (x < split - 1 && blue) ++blueLeft;
      else if (x > split + 1 && red) ++redRight;
      else if ((x < split - 1 && red) || (x > split + 1 && blue)) ++wrong;
    }
  EXPECT_GT(blueLeft, 20);
  EXPECT_GT(redRight, 20);
  EXPECT_EQ(wrong, 0);
}

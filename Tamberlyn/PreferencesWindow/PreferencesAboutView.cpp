/*
 * Builds the About pane and fills it from the application bundle. The constructor first makes the
 * views with a placeholder version line, then setUpContents replaces the placeholders and loads
 * the RTF text, so the two steps cannot change places. After that the one thing left to do is the
 * help button, which hands the support address from Info.plist to the application's URL service.
 */
#include "Tamberlyn/PreferencesWindow/PreferencesAboutView.hpp"

#include "Tamberlyn/Shell/Application.hpp"
#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Appearance.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/ScrollView.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/TextView.hpp"
#include "platform/ui/View.hpp"

#include <fstream>
#include <sstream>

namespace tamberlyn {

using platform::localizedString;
using platform::Rect;

namespace {

constexpr double kWidth = 720;
// The about text is small; anything larger is no about text of ours.
constexpr std::streamsize kMaximumAboutTextSize = 1 << 20;

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would keep inserting.
void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

// self_ has to exist before buildViews, which hands weak copies of it to the button. setUpContents
// is virtual, but called from here it runs this class's version, not an override.
PreferencesAboutView::PreferencesAboutView(std::weak_ptr<platform::Window> parent)
    : parentWindow(std::move(parent)), self_(std::make_shared<PreferencesAboutView*>(this))
{
    buildViews();
    setUpContents();
}

PreferencesAboutView::~PreferencesAboutView() = default;

void PreferencesAboutView::buildViews()
{
    // The button can outlive the pane, as others may share it. Its action then finds the pointer
    // gone and does nothing.
    std::weak_ptr<PreferencesAboutView*> weak = self_;
    // The window's own height, as the window is made.
    const double height = 430 - 52;
    view = std::make_shared<platform::View>(Rect{{0, 0}, {kWidth, height}});
    view->setAutoresizingMask(platform::Autoresizing::widthSizable | platform::Autoresizing::heightSizable);

    versionNumberField = platform::TextField::labelWithString(localizedString(versionFormat));
    versionNumberField->setAlignment(platform::TextAlignment::center);
    versionNumberField->setFrame({{40, height - 50}, {kWidth - 80, 18}});
    versionNumberField->setAutoresizingMask(platform::Autoresizing::minYMargin | platform::Autoresizing::widthSizable);
    view->addSubview(versionNumberField);

    // With a height of 378 the text area runs from y 60 to 313, which leaves 15 below the version
    // line at 328 and room for the help button underneath.
    auto scroll = std::make_shared<platform::ScrollView>(Rect{{40, 60}, {kWidth - 80, height - 125}});
    scroll->setHasVerticalScroller(true);
    scroll->setAutoresizingMask(platform::Autoresizing::widthSizable | platform::Autoresizing::heightSizable);
    aboutText = std::make_shared<platform::TextView>(Rect{{0, 0}, {kWidth - 80, height - 125}});
    aboutText->setEditable(false);
    scroll->setDocumentView(aboutText);
    view->addSubview(scroll);

    helpButton = platform::Button::buttonWithTitle(localizedString("Help"), [weak](platform::Control&) {
        if (auto self = weak.lock()) (**self).showHelpWithSender();
    });
    helpButton->setBezelStyle(platform::BezelStyle::rounded);
    // Spans x 580 to 680, leaving the same margin of 40 on the right as the text area has.
    helpButton->setFrame({{kWidth - 140, 16}, {100, 28}});
    helpButton->setAutoresizingMask(platform::Autoresizing::maxYMargin | platform::Autoresizing::minXMargin);
    view->addSubview(helpButton);
}

// Takes the label's present text as the format. A second run would find the placeholders already
// filled and add the edition again.
void PreferencesAboutView::setUpContents()
{
    const platform::Bundle& bundle = platform::Bundle::main();
    std::string format = versionNumberField->stringValue();
    // An edition that is missing or is no text leaves the line as it is. With "Beta", version 1.2
    // and build 34 the line becomes "Tamberlyn 1.2 (build 34) - Beta".
    if (const auto* edition = bundle.objectForInfoDictionaryKey("KRTamberlynEdition"); edition && edition->asString())
        format += " - " + *edition->asString();
    replaceAll(format, "%s", "%@");
    // Filled without printf: a "%" in a version stays as it is.
    versionNumberField->setStringValue(platform::format(format, Application::shortVersion(), Application::bundleVersion()));

    if (auto path = bundle.pathForResource("abouttext", "rtf")) {
        std::ifstream in(*path, std::ios::binary);
        std::string data(static_cast<std::size_t>(kMaximumAboutTextSize) + 1, '\0');
        // Asks for one byte more than the limit, so that 1048576 bytes are still taken while a
        // longer file shows itself by the extra byte and is left out. A file that cannot be opened
        // yields a count of 0.
        in.read(data.data(), kMaximumAboutTextSize + 1);
        data.resize(static_cast<std::size_t>(in.gcount()));
        if (data.size() <= static_cast<std::size_t>(kMaximumAboutTextSize)) aboutText->readRTFFromData(data);
    }
    // The text keeps its light look in the dark appearance.
    aboutText->setAppearance(platform::Appearance::aqua());
}

// Does nothing when the address is missing, is no text or is empty, or when no URL service is set.
void PreferencesAboutView::showHelpWithSender()
{
    const auto* address = platform::Bundle::main().objectForInfoDictionaryKey(supportURLKey);
    if (!address || !address->asString() || address->asString()->empty()) return;
    const Services services = ApplicationContext::currentServices();
    if (services.openURL) services.openURL(*address->asString());
}

} // namespace tamberlyn

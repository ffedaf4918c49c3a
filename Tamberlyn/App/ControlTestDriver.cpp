// The test driver of the control socket: the commands with which tests on the headless host
// read the status menu and windows, click, type, press, drag and drop, and answer alerts, panels
// and pop-up menus. The program wires it in only with the test switch.
#include "Tamberlyn/App/ControlTestDriver.hpp"

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "Tamberlyn/App/TamberlynAppDelegate.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenu.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenuItem.hpp"
#include "Tamberlyn/StatusMenu/TamberlynStatusItem.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/notifications/UserNotificationCenter.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/SecureTextField.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/StatusItem.hpp"
#include "platform/ui/Pasteboard.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/Toolbar.hpp"
#include "platform/ui/Window.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace tamberlyn {

namespace fs = std::filesystem;

namespace {

using Kind = ControlMessage::Kind;
using Reply = std::vector<std::string>;

// Minus one means no idle time has been set. The idle command writes it on the socket's thread and
// controlIdleTime() may read it from another, so it is atomic.
std::atomic<std::int64_t> idleOverride{-1};

// The marks nest: a hidden, disabled row titled "Work" reads "[Work (off)]", and a hidden
// separator "[-]". A separator never gets "(off)", as the text "-" is left out of that test.
std::string rowText(const TamberlynMenuItem& row)
{
    std::string text = row.className() == "TamberlynMenuItemSeparator" ? "-" : row.titleField()->stringValue();
    if (text != "-" && !row.isEnabled()) text += " (off)";
    if (!row.isVisible()) text = "[" + text + "]";
    return text;
}

// The comma depends on the text built so far, not on the position: "a", "b" gives "a,b", and an
// empty list gives an empty text.
std::string joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
    return text;
}

// The enabled, visible row of that title in the status menu.
std::shared_ptr<TamberlynMenuItem> statusMenuRow(const TamberlynAppDelegate& app, const std::string& title)
{
    if (!app.statusItemMenu) return nullptr;
    // A disabled or hidden row does not end the search, so a later usable row of the same title is
    // still found. choose() differs: there the first row of the title decides.
    for (const auto& row : app.statusItemMenu->menuItems())
        if (row->className() != "TamberlynMenuItemSeparator" && row->titleField()->stringValue() == title &&
            row->isEnabled() && row->isVisible())
            return row;
    return nullptr;
}

// A click on the row as the pointer gives it: the status item first when the menu is closed
// (it opens the menu on the main queue), then the wheel over the menu until the row shows whole
// (a menu taller than the screen scrolls), then the row where the open menu shows it. The row's
// own handling blinks it, closes the menu and runs its action. A menu still fading out from an
// earlier choice is waited for, as it takes no clicks.
std::vector<std::string> clickRow(const std::string& title)
{
    // Only "waiting" keeps the loop going. A look that returns early leaves it so and is tried
    // again; "clicked" and "missing" end the loop at once.
    enum class Step { waiting, clicked, missing };
    Step step = Step::waiting;
    // The status item is clicked at most once per request. Later looks that still find the menu
    // closed just wait, since another click could undo the opening.
    bool itemClicked = false;
    bool justOpened = false;
    // The limit covers the whole request, with opening, fading and retries. The steady clock keeps
    // it right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (step == Step::waiting && std::chrono::steady_clock::now() < deadline) {
        justOpened = false;
        // Each look is a short block of its own on the main thread. Waiting inside the block would
        // hold up the very work that opens the menu or ends its fading, so the pauses are taken on
        // the socket's thread.
        corvantis::syncOnMain([&] {
            auto app = TamberlynAppDelegate::shared();
            auto* host = dynamic_cast<platform::HeadlessWindowHost*>(&platform::Application::shared().host());
            // This is checked again on each look, so a row that is disabled or hidden while the
            // menu opens ends the request with "NONE" instead of being clicked.
            if (!app || !host || !app->statusItem || !app->statusItem->statusItem || !app->statusItemMenu ||
                !statusMenuRow(*app, title)) {
                step = Step::missing;
                return;
            }
            auto& menu = *app->statusItemMenu;
            // Still blinking a choice or fading: a click now would be lost.
            if (menu.menuFadingClosed || menu.menuWindow->ignoresMouseEvents()) return;
            if (!menu.menuVisible()) {
                if (!itemClicked) {
                    host->clickStatusItem(*app->statusItem->statusItem);
                    justOpened = true;
                }
                itemClicked = true;
                return;
            }
            auto row = statusMenuRow(*app, title);
            // The menu can count as visible before the row sits in a window. There is no screen
            // position to click yet, so the next look tries again.
            if (!row->window()) return;
            const platform::Rect panel = menu.menuWindow->frame();
            const platform::Point over{panel.midX(), panel.midY()};
            // Starting at -1 keeps the first real offset from looking like a repeat. After each
            // turn of the wheel the offset is compared with the one before, and an unchanged
            // offset ends the loop, which would otherwise hold the main thread for good at the end
            // of the list.
            for (double at = -1; !menu.showsWholeRow(*row);) {
                const double offset = menu.scrollView->documentVisibleRect().y();
                if (offset == at) break;  // the wheel moves the rows no further
                at = offset;
                // The row's middle is compared with the middle of the visible part. With offset
                // 100 and height 400 that middle is 300: a row centred at 250 is above it and
                // turns the wheel by 5, one centred at 550 turns it by -5.
                const bool above = row->frame().midY() < offset + menu.scrollView->documentVisibleRect().height() / 2;
                host->scrollWheelAt(over, 0, above ? 5 : -5);
            }
            // Taken after the scrolling, which moves the row. The bounds go first to window
            // coordinates (no target view) and then to the screen, where the host's pointer works.
            const platform::Rect frame = row->window()->convertRectToScreen(row->convertRectTo(row->bounds(), nullptr));
            const platform::Point centre{frame.midX(), frame.midY()};
            // The pointer is brought onto the row before the button goes down, as with a real
            // mouse, so that handling which depends on the pointer being over the row has happened
            // by the click.
            host->moveMouse(centre);
            host->clickAt(centre);
            step = Step::clicked;
        });
        // The menu opens on the main queue: the next look, queued behind it, finds it open.
        if (step == Step::waiting && !justOpened) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // "OK" means the click was delivered, not that the row's action has finished. A missing row
    // and a passed deadline both give "NONE".
    return {step == Step::clicked ? "OK" : "NONE"};
}

// The connection's fields, read where its attempt writes them.
std::vector<std::string> connectionLines(const std::string& nameOrUid)
{
    auto app = TamberlynAppDelegate::shared();
    if (!app || !app->vpnConnectionManager) return {"NONE"};
    auto manager = app->vpnConnectionManager;
    std::shared_ptr<VPNGUIConnection> connection;
    // The map is walked on its own queue, so that it does not change underneath. The shared
    // pointer taken out keeps the connection alive for the reads below, even if it leaves the map
    // meanwhile.
    manager->connectionsQueue->sync([&] {
        for (const auto& [uid, candidate] : manager->idToConnection)
            if (uid == nameOrUid || candidate->name() == nameOrUid) {
                connection = candidate;
                break;
            }
    });
    if (!connection) return {"NONE"};
    std::vector<std::string> lines;
    // Written once as a block, because the kind of connection decides where it runs. It fills
    // `lines` by reference, which is sound as both ways of running it finish before the function
    // goes on.
    auto read = [&] {
        const auto state = connection->stateWithReason();
        lines.push_back("state=" + VPNGUIConnection::rawValue(state.state));
        lines.push_back("reason=" + state.reason.value_or(""));
        const auto& interface = connection->networkInterface;
        // Both the interface and its adapter name may be missing. The line is then still written,
        // as "interface=", so a reader finds the same keys for each connection.
        lines.push_back("interface=" + (interface && interface->bsdAdapter ? *interface->bsdAdapter : std::string()));
        lines.push_back("ipv4=" + (connection->ipv4Address ? connection->ipv4Address->description() : std::string()));
        lines.push_back("ipv6=" + (connection->ipv6Address ? connection->ipv6Address->description() : std::string()));
        std::vector<std::string> servers;
        for (const auto& server : connection->dnsServers.value_or(std::vector<corvantis::IPAddress>{}))
            servers.push_back(server.description());
        lines.push_back("dns=" + joined(servers));
        lines.push_back("domains=" + joined(connection->dnsSearchDomains.value_or(std::vector<std::string>{})));
    };
    // An OpenVPN connection's fields are read on its lock queue, so the state, addresses and
    // servers belong to one moment. The synchronous call also keeps these lines ahead of the
    // traffic and log lines.
    if (auto openvpn = std::dynamic_pointer_cast<OpenVPNGUIConnection>(connection))
        openvpn->lockQueue->sync(read);
    else
        read();
    // The total is the earlier sessions' count plus the latest one, a missing count being 0: 1000
    // before and 200 now gives "in=1200".
    lines.push_back("in=" + std::to_string(connection->priorTotalTrafficIn().value_or(0) +
                                           connection->lastTrafficIn().value_or(0)));
    lines.push_back("out=" + std::to_string(connection->priorTotalTrafficOut().value_or(0) +
                                            connection->lastTrafficOut().value_or(0)));
    // One log entry may span several lines, and each gets its own "log=" prefix. An empty log line
    // thus arrives as "log=" and cannot be taken for the empty line that ends the reply.
    for (const auto& entry : connection->log())
        for (const auto& line : controlReplyLines(entry.line)) lines.push_back("log=" + line);
    lines.push_back("");
    return lines;
}

// The first secure field in a view's tree, depth first.
platform::SecureTextField* secureFieldIn(platform::View* view)
{
    if (!view) return nullptr;
    // The view itself is tested before its children, and hidden fields are not passed over.
    if (auto* field = dynamic_cast<platform::SecureTextField*>(view)) return field;
    for (const auto& child : view->subviews())
        if (auto* found = secureFieldIn(child.get())) return found;
    return nullptr;
}

// An alert's check box.
platform::Button* checkBoxIn(platform::View* view)
{
    if (!view) return nullptr;
    // Push buttons are buttons too, so the type is checked; otherwise an alert's "OK" could be
    // returned as its check box.
    if (auto* button = dynamic_cast<platform::Button*>(view); button && button->buttonType() == platform::ButtonType::switchButton)
        return button;
    for (const auto& child : view->subviews())
        if (auto* found = checkBoxIn(child.get())) return found;
    return nullptr;
}

// Where typing goes in a window: its secure field, else its first editable text field.
platform::TextField* typingFieldIn(platform::View* view)
{
    // A secure field wins even when an ordinary field stands before it: in a window with a user
    // name above a password, typing without a place goes to the password.
    if (auto* secure = secureFieldIn(view)) return secure;
    // Held in a std::function because a lambda has no name of its own by which to call itself for
    // the child views.
    const std::function<platform::TextField*(platform::View*)> editable = [&](platform::View* at) -> platform::TextField* {
        if (!at) return nullptr;
        if (auto* field = dynamic_cast<platform::TextField*>(at); field && field->isEditable()) return field;
        for (const auto& child : at->subviews())
            if (auto* found = editable(child.get())) return found;
        return nullptr;
    };
    return editable(view);
}

// The editable text field shown at that place (0-based, in view order) in a window.
platform::TextField* shownEditableFieldIn(platform::View* view, std::int64_t place)
{
    // Shared by the whole walk, so the count runs on from one branch of the tree to the next.
    std::int64_t seen = 0;
    const std::function<platform::TextField*(platform::View*)> find = [&](platform::View* at) -> platform::TextField* {
        if (!at) return nullptr;
        // The count comes last in the condition, so hidden and read-only fields take no place. For
        // place 1 the first shown field compares 0 with 1 and raises the count, and the second
        // compares 1 with 1 and is returned. Secure fields count as well, being text fields.
        if (auto* field = dynamic_cast<platform::TextField*>(at);
            field && field->isEditable() && !field->isHiddenOrHasHiddenAncestor() && seen++ == place)
            return field;
        for (const auto& child : at->subviews())
            if (auto* found = find(child.get())) return found;
        return nullptr;
    };
    return find(view);
}

// A trust panel, and an alert that asks for a secret, are left to the test's "type" and
// "alert", as to a user: an immediate answer would send an empty secret.
bool heldForTheUser(const platform::ModalRequest& request)
{
    if (request.kind == platform::ModalRequest::Kind::trustPanel) return true;
    // An alert without a window, or with no secure field in it, is not held back and gets the
    // host's own answer.
    return request.kind == platform::ModalRequest::Kind::alert && request.window &&
           secureFieldIn(request.window->contentView().get()) != nullptr;
}

// A text on one reply line: its line feeds written "\n".
std::string oneLine(std::string text)
{
    // The search resumes after the two characters just written. In "a", line feed, "b" the feed at
    // 1 becomes two characters and the search goes on at 3, the "b".
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.replace(at, 1, "\\n");
    return text;
}

// Null when the application runs on another kind of host; the commands that need this one then
// answer "NONE".
platform::HeadlessWindowHost* headlessHost()
{
    return dynamic_cast<platform::HeadlessWindowHost*>(&platform::Application::shared().host());
}

// The visible window of that title, front first.
platform::Window* shownWindow(const std::string& title)
{
    // Of several visible windows with the same title the frontmost is taken, as the list runs from
    // front to back.
    for (auto* window : platform::Application::shared().orderedWindows())
        if (window->isVisible() && window->title() == title) return window;
    return nullptr;
}

// `body` on the main thread, its reply "NONE" unless it says otherwise.
Reply onMain(const std::function<void(Reply&)>& body)
{
    // A body can simply return when something is missing, since the refusal is already in place.
    // The call waits for the block, so bodies may capture the handler's locals by reference.
    Reply reply{"NONE"};
    corvantis::syncOnMain([&] { body(reply); });
    return reply;
}

// Needs no main thread, as it only stores the number. It stays in force until the next idle
// command, and a number below zero would put controlIdleTime() back to no value.
Reply idle(const ControlMessage& message)
{
    idleOverride = message.number;
    return {"OK"};
}

// Calls the connection manager straight from the socket's thread, not through onMain(), so the
// reply follows when the manager's call returns.
Reply sleepOrWake(const ControlMessage& message)
{
    if (auto app = TamberlynAppDelegate::shared(); app && app->vpnConnectionManager) {
        if (message.kind == Kind::sleep)
            app->vpnConnectionManager->willSleepWithSender();
        else
            app->vpnConnectionManager->didWakeFromSleepWithSender();
        return {"OK"};
    }
    return {"NONE"};
}

Reply answerAlert(const ControlMessage& message)
{
    return onMain([&](Reply& reply) {
        auto* host = headlessHost();
        if (!host) return;
        // Buttons count from 0 and the modal responses follow one another: number 0 is the first
        // button, number 2 the first button's response plus 2, the third.
        const long response = platform::ModalResponse::alertFirstButtonReturn + static_cast<long>(message.number);
        auto* running = platform::Application::shared().modalWindow();
        // Two cases: an alert of that title already running is ended now, while for one still to
        // come the answer is left with the host. A test may therefore send the answer before or
        // after the alert appears.
        if (running && running->title() == message.argument) {
            // The box is ticked before the modal loop is stopped, because the alert's caller may
            // read it as soon as the loop returns. Without the option the box keeps its present
            // state.
            if (message.on)
                if (auto* box = checkBoxIn(running->contentView().get())) box->setState(platform::ControlState::on);
            platform::Application::shared().stopModal(response);
        } else {
            host->scriptAlert(message.argument, {.response = response, .suppressionOn = message.on});
        }
        reply = {"OK"};
    });
}

Reply type(const ControlMessage& message)
{
    return onMain([&](Reply& reply) {
        auto* host = headlessHost();
        auto* window = host ? shownWindow(message.argument) : nullptr;
        if (!window) return;
        // The number is the field's place plus 1, so that 0 can mean no place was given: number 1
        // looks for place 0, the first shown editable field.
        auto* field = message.number > 0 ? shownEditableFieldIn(window->contentView().get(), message.number - 1)
                                         : typingFieldIn(window->contentView().get());
        if (!field) return;
        // The host is given only the text, not a field, so the window must be key and the field
        // its first responder before typing starts.
        window->makeKeyAndOrderFront();
        window->makeFirstResponder(field);
        // A field chosen by its place is emptied first, so the text replaces its content. Without
        // a place the present content is left alone.
        if (message.number > 0) field->setStringValue("");
        host->typeText(message.text);
        reply = {"OK"};
    });
}

Reply closeWindow(const ControlMessage& message)
{
    return onMain([&](Reply& reply) {
        // "OK" tells that the window was found and asked to close; whether it did is not looked
        // at.
        if (auto* window = shownWindow(message.argument)) {
            window->performClose();
            reply = {"OK"};
        }
    });
}

// The enabled, shown button of that title in a window's tree.
platform::Button* buttonIn(platform::View* at, const std::string& title)
{
    if (!at) return nullptr;
    // A disabled or hidden button does not stop the search, so of two buttons with one title the
    // usable one is found.
    if (auto* found = dynamic_cast<platform::Button*>(at);
        found && found->title() == title && found->isEnabled() && !found->isHiddenOrHasHiddenAncestor())
        return found;
    for (const auto& child : at->subviews())
        if (auto* found = buttonIn(child.get(), title)) return found;
    return nullptr;
}

Reply press(const ControlMessage& message)
{
    // Set inside the block and read after it, to tell a queued button click from a toolbar click,
    // which is already done by then.
    bool pressed = false;
    auto reply = onMain([&](Reply& reply) {
        auto* window = shownWindow(message.argument);
        if (!window) return;
        if (auto* found = buttonIn(window->contentView().get(), message.text)) {
            // Clicked in a block of its own: a modal window the click runs then leaves
            // this socket free for the commands that fill and end it.
            auto keep = found->shared_from_this();
            // The block holds a shared pointer, as the button may leave its window before the
            // click runs. That pointer has the base type, hence the cast back.
            platform::DispatchQueue::main()->async([keep] {
                if (auto* held = dynamic_cast<platform::Button*>(keep.get())) held->performClick();
            });
            pressed = true;
            reply = {"OK"};
            return;
        }
        // Else a toolbar item of that label.
        if (const auto& bar = window->toolbar()) {
            const auto& items = bar->items();
            for (std::size_t i = 0; i < items.size(); ++i)
                if (items[i]->label() == message.text) {
                    // Clicked within this block, so `pressed` stays false and no second wait
                    // follows. The first item with the label is taken.
                    bar->clickItem(static_cast<int>(i));
                    reply = {"OK"};
                    break;
                }
        }
    });
    // The reply waits for the click as before, unless it runs a modal window, whose loop takes
    // this empty block while it is up.
    if (pressed) corvantis::syncOnMain([] {});
    return reply;
}

// The shown, enabled pop-up button with an item of that title chooses it, as a user's pick
// from its menu would.
Reply popUp(const ControlMessage& message)
{
    return onMain([&](Reply& reply) {
        const std::function<bool(platform::View*)> choose = [&](platform::View* at) {
            if (!at) return false;
            if (auto* button = dynamic_cast<platform::PopUpButton*>(at);
                button && button->isEnabled() && !button->isHiddenOrHasHiddenAncestor()) {
                const int index = button->indexOfItemWithTitle(message.text);
                // A negative index means the button has no such item. When the button does not
                // accept the choice either, the search goes on through the rest of the window.
                if (index >= 0 && button->chooseItem(index)) return true;
            }
            for (const auto& child : at->subviews())
                if (choose(child.get())) return true;
            return false;
        };
        if (auto* window = shownWindow(message.argument); window && choose(window->contentView().get()))
            reply = {"OK"};
    });
}

// A click, a drag or a drop from outside at window points.
Reply pointer(const ControlMessage& message)
{
    return onMain([&](Reply& reply) {
        auto* host = headlessHost();
        auto* window = host ? shownWindow(message.argument) : nullptr;
        if (!window) return;
        // The coordinates are read by index without a length check here: a click or a drop needs
        // one x, y pair, a drag two, so the request must bring them.
        const auto& p = message.points;
        // Requests give points within the window, while the host works in screen points; a test
        // therefore need not know where the window stands.
        const platform::Point at = window->convertPointToScreen({p[0], p[1]});
        if (message.kind == Kind::drag) {
            host->dragFrom(at, window->convertPointToScreen({p[2], p[3]}));
        } else if (message.kind == Kind::drop) {
            // The files travel on a pasteboard of its own name, so the general clipboard is left
            // as it was. It must be filled before the drop, since the receiving view reads it
            // then.
            auto pasteboard = platform::Pasteboard::withName("tamberlyn-test-drop");
            std::vector<fs::path> files(message.paths.begin(), message.paths.end());
            pasteboard->writeFileURLs(files);
            host->dropFromOutside(pasteboard, at);
        } else if (message.text == "right") {
            host->rightClickAt(at);
        } else {
            host->clickAt(at);
            if (message.text == "double") host->clickAt(at);
        }
        reply = {"OK"};
    });
}

// The answer the next pop-up menu or panel of that title takes.
Reply scriptedAnswer(const ControlMessage& message)
{
    return onMain([&](Reply& reply) {
        auto* host = headlessHost();
        if (!host) return;
        if (message.kind == Kind::menuChoice) {
            host->scriptMenuChoice(message.argument, message.text);
        } else if (message.kind == Kind::openPanel) {
            // An empty list of files stands for the user pressing Cancel; one file or more answers
            // as OK.
            std::vector<fs::path> files(message.paths.begin(), message.paths.end());
            host->scriptOpenPanel(message.argument,
                                  {files.empty() ? platform::ModalResponse::cancel : platform::ModalResponse::ok, files});
        } else {
            platform::ModalAnswer answer;
            answer.response = message.paths.empty() ? platform::ModalResponse::cancel : platform::ModalResponse::ok;
            // A save panel has a single destination, so just the first path is used.
            if (!message.paths.empty()) answer.url = fs::path(message.paths.front());
            host->scriptModal(message.argument, answer);
        }
        reply = {"OK"};
    });
}

Reply alerts(const ControlMessage&)
{
    return onMain([](Reply& reply) {
        auto* host = headlessHost();
        if (!host) return;
        // Cleared only once the host is known. No alerts then gives a lone empty line, which a
        // test can tell from "NONE", the reply without a headless host.
        reply.clear();
        for (const auto& request : host->modalRequests())
            if (request.kind == platform::ModalRequest::Kind::alert)
                reply.push_back(oneLine(request.title) + "\t" + oneLine(request.message));
        reply.push_back("");
    });
}

Reply notifications(const ControlMessage&)
{
    return onMain([](Reply& reply) {
        reply.clear();
        // Identifier, title and body are parted by tabs, and oneLine() keeps a body of several
        // lines from looking like further notifications.
        for (const auto& request : platform::UserNotificationCenter::current()->delivered())
            reply.push_back(oneLine(request.identifier) + "\t" + oneLine(request.content.title) + "\t" +
                            oneLine(request.content.body));
        reply.push_back("");
    });
}

Reply clickNotification(const ControlMessage& message)
{
    return onMain([&](Reply& reply) {
        // Answers with the default action, which is what a click on the banner itself means.
        // "NONE" is left when the center does not take the response for that identifier.
        if (platform::UserNotificationCenter::current()->respond(message.argument,
                                                                 platform::UserNotificationCenter::defaultActionIdentifier))
            reply = {"OK"};
    });
}

Reply windows(const ControlMessage&)
{
    return onMain([](Reply& reply) {
        reply.clear();
        // Windows without a title are passed over: their empty line would look like the end of the
        // reply.
        for (auto* window : platform::Application::shared().orderedWindows())
            if (window->isVisible() && !window->title().empty()) reply.push_back(window->title());
        reply.push_back("");
    });
}

Reply png(const ControlMessage& message)
{
    return onMain([&](Reply& reply) {
        auto app = TamberlynAppDelegate::shared();
        std::shared_ptr<platform::Image> image;
        if (message.argument.empty()) {
            if (!app || !app->statusItemMenu) return;
            auto* menuWindow = app->statusItemMenu->window();
            // An open menu is drawn with its window. A closed one is drawn from the view alone, so
            // a picture can be had without opening it.
            image = menuWindow && app->statusItemMenu->menuVisible()
                        ? platform::HeadlessWindowHost::renderWindow(*menuWindow)
                        : platform::HeadlessHost::renderView(*app->statusItemMenu);
        } else {
            // Visibility is not asked for here, unlike in shownWindow(), so a window that is not
            // on the screen can be drawn too.
            for (auto* window : platform::Application::shared().orderedWindows())
                if (window->title() == message.argument) {
                    image = platform::HeadlessWindowHost::renderWindow(*window);
                    break;
                }
        }
        // "NONE" covers both a title that no window has and a picture that could not be written to
        // the path.
        if (image && image->writePNG(message.path)) reply = {"OK"};
    });
}

Reply tree(const ControlMessage& message)
{
    return onMain([&](Reply& reply) {
        auto app = TamberlynAppDelegate::shared();
        const platform::View* view = nullptr;
        if (message.argument.empty()) {
            if (app && app->statusItemMenu) view = app->statusItemMenu.get();
        } else {
            // A window of the title without a content view is passed over, and a later one of the
            // same title may still serve. Hidden windows count as well.
            for (auto* window : platform::Application::shared().orderedWindows())
                if (window->title() == message.argument && window->contentView()) {
                    view = window->contentView().get();
                    break;
                }
        }
        if (!view) return;
        reply = controlReplyLines(platform::HeadlessHost::dumpTree(*view));
        reply.push_back("");
    });
}

Reply rows(const ControlMessage&)
{
    return onMain([](Reply& reply) {
        auto app = TamberlynAppDelegate::shared();
        if (!app || !app->statusItemMenu) return;
        reply.clear();
        // Hidden and disabled rows are listed too, with the marks of rowText(), so a test can
        // check that a row is off and not merely absent.
        for (const auto& row : app->statusItemMenu->menuItems()) reply.push_back(rowText(*row));
        reply.push_back("");
    });
}

// Runs the row's action, as the menu would.
Reply choose(const ControlMessage& message)
{
    return onMain([&](Reply& reply) {
        auto app = TamberlynAppDelegate::shared();
        if (!app || !app->statusItemMenu) return;
        for (const auto& row : app->statusItemMenu->menuItems()) {
            if (row->className() == "TamberlynMenuItemSeparator" || row->titleField()->stringValue() != message.argument)
                continue;
            // The first row of the title settles the request: if it is disabled or has no action
            // the reply is "NONE", and later rows are not tried. Visibility is not checked, so a
            // hidden row can be chosen, which clickRow() refuses.
            if (row->isEnabled() && row->action) {
                auto keep = row;
                // Queued and not waited for, so an action that runs a modal window does not hold
                // up this reply or the commands that answer the window. The copy keeps the row
                // alive if the menu is rebuilt first.
                platform::DispatchQueue::main()->async([keep] { keep->action(*keep); });
                reply = {"OK"};
            }
            return;
        }
    });
}

constexpr auto query = ControlAccess::query;
constexpr auto test = ControlAccess::test;

// One row per command: adding a command is adding its row (and its words to the parser).
const ControlCommand testCommands[] = {
    {"rows", Kind::rows, query, rows, "the status menu's rows"},
    {"tree", Kind::tree, query, tree, "the view tree of the status menu or of a window"},
    {"windows", Kind::windows, query, windows, "the titles of the visible windows, front first"},
    {"connection", Kind::connection, query, [](const ControlMessage& m) { return connectionLines(m.argument); },
     "a connection's state, addresses, traffic and log"},
    {"alerts", Kind::alerts, query, alerts, "the alerts the headless host was asked to show"},
    {"notifications", Kind::notifications, query, notifications, "the banners the notification recorder holds"},
    {"choose", Kind::choose, test, choose, "runs a status menu row's action"},
    {"click", Kind::click, test, [](const ControlMessage& m) { return clickRow(m.argument); },
     "clicks a status menu row as the pointer would"},
    {"png", Kind::png, test, png, "writes the status menu's or a window's picture as PNG"},
    {"alert", Kind::alert, test, answerAlert, "answers an alert with one of its buttons"},
    {"type", Kind::type, test, type, "types into a window's field"},
    {"press", Kind::press, test, press, "clicks a window's button or toolbar item"},
    {"pop-up", Kind::popUp, test, popUp, "chooses an item of a window's pop-up button"},
    {"mouse", Kind::mouse, test, pointer, "a click, double click or right click in a window"},
    {"drag", Kind::drag, test, pointer, "a drag between two points of a window"},
    {"drop", Kind::drop, test, pointer, "files dragged from another program onto a window"},
    {"menu-choice", Kind::menuChoice, test, scriptedAnswer, "the item the next pop-up menu of a title chooses"},
    {"open-panel", Kind::openPanel, test, scriptedAnswer, "the files the next open panel of a title chooses"},
    {"save-panel", Kind::savePanel, test, scriptedAnswer, "where the next save panel of a title saves"},
    {"close", Kind::close, test, closeWindow, "closes a window as its close button would"},
    {"sleep", Kind::sleep, test, sleepOrWake, "as the system's sleep notification would"},
    {"wake", Kind::wake, test, sleepOrWake, "as the system's wake notification would"},
    {"idle", Kind::idle, test, idle, "the system idle time from now on"},
    {"notification", Kind::notification, test, clickNotification, "clicks a banner as the user would"},
};

} // namespace

void installControlTestDriver()
{
    // The table has static storage, so the span handed over stays valid for as long as the program
    // runs.
    installControlCommands(testCommands, heldForTheUser);
}

bool isQuery(const ControlMessage& message)
{
    // Decided from the table alone: "rows" is a query and "click" is not. A scripting command has
    // no row in this table, so it gives false.
    return std::any_of(std::begin(testCommands), std::end(testCommands),
                       [&](const ControlCommand& c) { return c.kind == message.kind && c.access == query; });
}

std::optional<std::uint64_t> controlIdleTime()
{
    // Loaded once, so the value tested is the value returned even if an idle command arrives in
    // between. Zero is a real setting, a user active just now, and only a negative value means
    // none.
    const auto value = idleOverride.load();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

} // namespace tamberlyn

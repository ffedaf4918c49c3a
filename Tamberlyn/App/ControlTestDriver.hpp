// The control socket's test driver: the commands with which tests on the headless host drive
// the application. The program wires it in only with the test switch (TAMBERLYN_TEST_CONTROL);
// its reading commands (the queries) are taken on the live host too, its others only on the
// headless host.
//
//   rows                       the status menu's rows, as "title", "title (off)", "[hidden]", "-"
//   choose <title>             runs the row's action
//   click <title>              clicks the status item when the menu is closed, then the row in
//                              the open menu, as the pointer would (headless host only)
//   png <path>                 writes the status menu's picture (its window when open) as PNG
//   png <window title>\t<path> writes the frontmost window of that title as PNG (absolute paths)
//   connection <name>          the connection of that name or identifier: "key=value" lines
//                              (state, reason, interface, ipv4, ipv6, dns, domains, in, out), then
//                              "log=<line>" for each log entry, then an empty line
//   alert <title>\t<n>         answers the alert of that title with its n-th button (0-based):
//                              the one up now when it is the running modal session, else the
//                              next one shown
//   alert <title>\t<n>\ton     the same with its check box ticked
//   type <title>\t<text>       types the text into the secure field (else the first editable
//                              text field) of the frontmost window of that title, as the
//                              keyboard would
//   type-field <title>\t<n>\t<text>   the same into the n-th (0-based) shown editable text
//                              field of that window, in view order, in place of its text (as
//                              typed over all of it selected)
//   press <title>\t<button>    clicks the enabled button of that title in the frontmost window
//                              of that title, a modal window or a sheet too (alerts take "alert");
//                              without such a button, the toolbar item of that label; the reply
//                              comes once the click is done, or once the modal window it runs is up
//   mouse <title>\t<click|double|right>\t<x>\t<y>
//                              a click, double click or right click at that point of the
//                              frontmost window of that title (window points, y up)
//   drag <title>\t<x>\t<y>\t<x2>\t<y2>   a drag between two points of that window
//   drop <title>\t<x>\t<y>\t<path>[\t<path>...]   files dragged from another program onto
//                              that point (absolute paths)
//   menu-choice <menu>\t<item> the item that the next pop-up menu of that title chooses
//   pop-up <title>\t<item>     the shown, enabled pop-up button of the frontmost window of that
//                              title (a sheet too) that lists the item chooses it, as a pick
//                              from its menu would; "NONE" when none can
//   open-panel <title>\t<path>[\t<path>...]   the next open panel of that title chooses the
//                              files; with no path it is cancelled
//   save-panel <title>\t<path> the next save panel of that title saves to the path; with no
//                              path it is cancelled
//   close <title>              closes the frontmost window of that title as its close button
//                              would (its delegate may keep it)
//   sleep | wake               as the system's notifications would
//   idle <seconds>             the system idle time from now on
//   tree <window title>        the view tree of the frontmost window of that title
//   tree                       the view tree of the status menu
//   windows                    the titles of the visible titled windows, front first, and an
//                              empty line
//   alerts                     every alert the headless host was asked to show, in order, as
//                              "title\tmessage" (line feeds in either written "\n"), and an
//                              empty line
//   notifications              the banners the notification recorder holds, in order, as
//                              "identifier\ttitle\tbody" (line feeds written "\n"), and an empty line
//   notification <identifier>  clicks the banner of that identifier, as the user would
//
// A trust panel and an alert that asks for a secret wait for "type" and "alert" as they would
// for a user, where other alerts take the host's immediate answer.
#pragma once

#include "Tamberlyn/App/ControlSocket.hpp"

#include <cstdint>
#include <optional>

namespace tamberlyn {

// Adds the driver's rows to the control socket's table and holds the prompts that wait for a test.
void installControlTestDriver();
// The test commands that only read ("rows", "tree", "windows", "connection", "alerts",
// "notifications").
bool isQuery(const ControlMessage& message);

// The idle time the "idle" command set, when one did.
std::optional<std::uint64_t> controlIdleTime();

} // namespace tamberlyn

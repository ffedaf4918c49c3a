// Hands the server import (which stands below this library) the login window it opens.
#pragma once

namespace tamberlyn {

// Once, at launch: imports open WebAuthenticationWindowController windows, and their two-factor
// enrolments OpenVPNASOnboardingWindowController ones.
void installImportWebWindows();

} // namespace tamberlyn

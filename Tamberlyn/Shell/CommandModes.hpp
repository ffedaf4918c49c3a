// The entry point's command modes, answered before any window or menu exists:
//
//   -installHelperTool YES                            install the helper and exit
//   -automaticInstallHelperTool YES -helperPid <pid>  the helper's self-update: wait for the old
//                                                     helper, install, delete this bundle copy
//   -setSecureGlobalSetting YES -setting <name> -value <bool>
//                                                     change a secure setting of the helper
//
// Each prints a status line and gives the exit status; without a mode the application starts.
#pragma once

#include "platform/foundation/PropertyList.hpp"

#include <filesystem>
#include <optional>

namespace tamberlyn {

// The exit status of the mode the arguments (the argument domain of the launch arguments) ask
// for, or nothing when the application is to start. `bundle` is the running application bundle.
std::optional<int> runCommandMode(const platform::PropertyList::Dictionary& arguments,
                                  const std::filesystem::path& bundle);

// Denies debuggers attachment to the process (and core dumps of it).
void denyDebuggerAttachment();

// When the environment holds a variable that loads code (ProcessState.hpp), starts the
// program again in place without those variables, once; otherwise, or when that fails,
// returns. The helper checks the environment the program was started with, which no later
// unsetenv() changes, and refuses such a start.
void restartWithoutCodeLoadingEnvironment(char** argv);

} // namespace tamberlyn

#pragma once

// The end of "startOpenVPN": a prepared launch becomes a running OpenVPN task of the helper
// service, tied to the client that sent the command.

#include "com_corvantis_TamberlynHelper/Helper/OpenVPNLaunch.hpp"
#include "com_corvantis_TamberlynHelper/Helper/OpenVPNStartServices.hpp"
#include "com_corvantis_TamberlynHelper/Helper/OpenVPNTask.hpp"

#include <memory>

namespace tamberlyn::helper {

class TamberlynHelper;

// Makes the task (the launch's failure reply when it cannot be made), sets its properties and
// handlers, registers it, launches the program and starts the management thread. Answers
// `reply` without waiting for the program.
IPCDictionary runOpenVPNTask(TamberlynHelper& helper, OpenVPNLaunch& launch, IPCDictionary reply,
                             const std::shared_ptr<corvantis::TamberlynIPCConnection>& sender,
                             OpenVPNTask::Settings settings = {});

// What "startOpenVPN" runs with in the helper service: the machine's own answers, the
// installed-tools check, the daemon-user creation and the secure settings.
OpenVPNStartServices helperStartServices();

} // namespace tamberlyn::helper

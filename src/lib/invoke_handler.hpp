#pragma once
#include "shell/ipc.hpp"

namespace halvern::lib {

// The command dispatcher: matches the call's name exactly against the command table; on a match
// spawns the command's task on the run time and answers true (the task answers the page), else
// answers false without touching the call. Never blocks.
bool invoke_handler(shell::InvokeCall call);

}  // namespace halvern::lib

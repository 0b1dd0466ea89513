#pragma once

namespace halvern::lib {

// Assembles the shell and runs it; does not return: the program ends inside the shell (the tray's
// "Sair", a second instance, the updater) or with a fatal error.
[[noreturn]] void run();

}  // namespace halvern::lib

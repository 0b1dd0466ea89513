#pragma once
// Getting work onto the main thread, whichever thread asks.
#include <glib.h>

namespace halvern::shell::detail {

// Marks the calling thread as the main thread (the one that runs the GTK loop).
void mark_main_thread();
bool on_main_thread();

// Runs fn(data) on the main thread: at once through g_main_context_invoke when called there,
// queued on the default context otherwise. A worker must never run it itself, which
// g_main_context_invoke would do while the main loop is not iterating (the context is free then).
void post_to_main(GSourceFunc fn, gpointer data);

}  // namespace halvern::shell::detail

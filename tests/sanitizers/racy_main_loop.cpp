// A deliberate data race for scripts/check-threads: a main-loop callback and a plain thread write one
// int with nothing ordering them. The callback's stack passes through GLib's dispatch, as every
// callback of the program's main loop does, so ThreadSanitizer must report this race with the
// project's suppressions in force; if it stays silent, the suppressions hide races in our own code.
#include <glib.h>

#include <thread>

namespace {

int shared_value = 0;

gboolean write_from_main_loop(gpointer loop) {
  shared_value = 1;
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread writer([] { shared_value = 2; });
  g_idle_add(write_from_main_loop, loop);
  g_main_loop_run(loop);
  writer.join();
  g_main_loop_unref(loop);
  return shared_value == 0 ? 1 : 0;
}

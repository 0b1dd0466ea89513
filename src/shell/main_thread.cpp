/*
 * Remembers which thread is the main one and routes callbacks onto it. mark_main_thread must run
 * first, on the loop's thread; until then no thread counts as main and every post is queued.
 */
#include "shell/main_thread.hpp"

#include <atomic>
#include <thread>

namespace halvern::shell::detail {

namespace {
// A default thread id matches no running thread.
std::atomic<std::thread::id> main_thread_id{};
}

void mark_main_thread() { main_thread_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void post_to_main(GSourceFunc fn, gpointer data) {
  if (on_main_thread()) {
    // On the main thread the context is already owned, so fn runs at once.
    g_main_context_invoke(nullptr, fn, data);
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, fn, data, nullptr);
  // As a GSourceFunc, fn's return value decides whether the idle source runs again; the unref
  // leaves the attached context as the holder.
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace halvern::shell::detail

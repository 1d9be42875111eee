#include "hollowmere_desktop/main_thread.hpp"

#include "common/check.hpp"

#include <glib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace hollowmere_desktop::main_thread {
namespace {

std::atomic<std::thread::id> main_id{};

gboolean run_posted(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  (*work)();
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void adopt() { main_id.store(std::this_thread::get_id()); }

bool on_main() { return main_id.load() == std::this_thread::get_id(); }

void assert_main(const char* where) { HM_CHECK(on_main(), std::string(where) + " must run on the main loop"); }

void post(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  // An idle source on the default context: queued in order after what is
  // already pending, and freed by the context when the loop never runs it.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, boxed, drop_posted);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace hollowmere_desktop::main_thread

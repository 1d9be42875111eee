#include "hollowmere_desktop/chooser.hpp"

#include "common/error.hpp"
#include "common/logging.hpp"
#include "hollowmere_desktop/color_scheme.hpp"
#include "hollowmere_desktop/main_thread.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

// Xlib's names (Status, None, Bool) stay in this file.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace hollowmere_desktop::chooser {
namespace {

auto chooser_logger() { return common::logging::get("hollowmere_desktop::chooser"); }

// Asks an open chooser to come to the front.
constexpr int kPresentSignal = SIGUSR1;

// A path longer than this is no path a person chose.
constexpr gsize kAnswerLimit = 4096;
constexpr std::size_t kTitleLimit = 200;

struct Open {
  GSubprocess* process = nullptr;
  Done done;
  // What the chooser wrote so far, its kShown taken off once seen.
  std::string written;
  bool shown = false;
  bool overlong = false;
  std::string read_error;
  // `done` was called, or is not to be: the chooser was given up, or closed
  // with the window, whose page that asked is going too and whose reply is
  // not to be touched after its view.
  bool answered = false;
  guint show_timer = 0;
  std::chrono::milliseconds show_limit{};
};

// Main loop only: the chooser a new request would meet.
Open* g_open = nullptr;

common::Result<std::optional<std::string>> failed(std::string text) { return common::failure(common::Error(text)); }

common::Result<std::optional<std::string>> outcome(const Open& open) {
  // Ended by us, for what it wrote.
  if (!open.read_error.empty()) return failed("The file chooser's answer could not be read: " + open.read_error);
  if (open.overlong) return failed("The file chooser answered with more than a path.");
  GSubprocess* process = open.process;
  if (g_subprocess_get_if_signaled(process)) {
    const int signal = g_subprocess_get_term_sig(process);
    chooser_logger()->warn("[desktop] the chooser ended by signal {} ({})", signal, strsignal(signal));
    return failed("The file chooser closed unexpectedly (" + std::string(strsignal(signal)) + "). Try again.");
  }
  if (!g_subprocess_get_if_exited(process) || g_subprocess_get_exit_status(process) != 0) {
    const int status = g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1;
    chooser_logger()->warn("[desktop] the chooser ended with status {}", status);
    return failed("The file chooser could not open (exit status " + std::to_string(status) + ").");
  }
  std::string path = open.written;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  if (path.empty()) return std::optional<std::string>();
  if (path.front() != '/' || path.find('\0') != std::string::npos || path.find('\n') != std::string::npos)
    return failed("The file chooser answered with something that is not a path.");
  return std::optional<std::string>(std::move(path));
}

void answer(Open& open, common::Result<std::optional<std::string>> chosen) {
  if (open.show_timer != 0) {
    g_source_remove(open.show_timer);
    open.show_timer = 0;
  }
  if (g_open == &open) g_open = nullptr;
  if (open.answered) return;
  open.answered = true;
  open.done(std::move(chosen));
}

void on_waited(GObject* source, GAsyncResult* result, gpointer data) {
  main_thread::assert_main("chooser end");
  std::unique_ptr<Open> open(static_cast<Open*>(data));
  GError* error = nullptr;
  if (g_subprocess_wait_finish(G_SUBPROCESS(source), result, &error)) {
    // A chooser given up or closed with the window was ended by us, and how
    // it ended says nothing.
    if (open->answered) answer(*open, std::optional<std::string>());
    else answer(*open, outcome(*open));
  } else {
    answer(*open, failed("The file chooser's end could not be read: " + std::string(error->message)));
    g_error_free(error);
  }
  g_object_unref(open->process);
}

void read_on(Open* open);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  main_thread::assert_main("chooser answer");
  auto* open = static_cast<Open*>(data);
  GError* error = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  if (!bytes) {
    open->read_error = error->message;
    g_error_free(error);
  } else {
    gsize size = 0;
    const auto* data_read = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    open->written.append(data_read ? data_read : "", size);
    g_bytes_unref(bytes);
    if (!open->shown && open->written.starts_with(kShown)) {
      open->shown = true;
      open->written.erase(0, kShown.size());
      if (open->show_timer != 0) {
        g_source_remove(open->show_timer);
        open->show_timer = 0;
      }
    }
    if (open->written.size() > kAnswerLimit) open->overlong = true;
    if (size != 0 && !open->overlong) {
      read_on(open);
      return;
    }
  }
  // Its output ended, or holds more than a path: what it has to say is in, and
  // a chooser past its answer has nothing left to do.
  if (open->overlong || !open->read_error.empty()) g_subprocess_force_exit(open->process);
  g_subprocess_wait_async(open->process, nullptr, on_waited, open);
}

void read_on(Open* open) {
  g_input_stream_read_bytes_async(g_subprocess_get_stdout_pipe(open->process), kAnswerLimit + 1, G_PRIORITY_DEFAULT,
                                  nullptr, on_read, open);
}

gboolean on_show_limit(gpointer data) {
  main_thread::assert_main("chooser show limit");
  auto* open = static_cast<Open*>(data);
  open->show_timer = 0;
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(open->show_limit).count();
  chooser_logger()->warn("[desktop] the chooser did not show within {} ms; ending it", open->show_limit.count());
  // The person hears now rather than when the stalled process is gone, and
  // may ask again at once; its end and output still come in and free it.
  g_subprocess_force_exit(open->process);
  answer(*open, failed("The file chooser did not appear in time (" + std::to_string(seconds) +
                       " s) and was closed. Try again."));
  return G_SOURCE_REMOVE;
}

// Runs in the child between fork and exec: a chooser whose program has gone
// has nobody to answer.
void child_setup(gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }

unsigned long parent_xid(GtkWindow* parent) {
  if (!parent || !GDK_IS_X11_DISPLAY(gdk_display_get_default())) return 0;
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(parent));
  if (!window || !gtk_widget_get_visible(GTK_WIDGET(parent))) return 0;
  return GDK_WINDOW_XID(window);
}

}  // namespace

void open(const Request& request, GtkWindow* parent, Done done, const Launch& launch) {
  main_thread::assert_main("chooser open");
  if (g_open) {
    // The open one may be out of sight (behind, minimized, on another
    // workspace): it is brought to the front where the person asks again.
    // Only once shown has it the handler that makes the signal do that.
    if (g_open->shown) g_subprocess_send_signal(g_open->process, kPresentSignal);
    done(failed("A file chooser is already open."));
    return;
  }
  std::string title = request.title;
  if (title.size() > kTitleLimit) title.resize(kTitleLimit);
  const std::string xid = std::to_string(parent_xid(parent));
  const std::string mode(kModeArgument);
  // /proc/self/exe names this program even when its file was replaced since
  // it started.
  const char* argv[] = {launch.program.c_str(), mode.c_str(), request.directory ? "folder" : "file",
                        title.c_str(),          xid.c_str(),  nullptr};
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
  g_subprocess_launcher_set_child_setup(launcher, child_setup, nullptr, nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv, &error);
  g_object_unref(launcher);
  if (!process) {
    std::string text = error->message;
    g_error_free(error);
    chooser_logger()->warn("[desktop] the chooser did not start: {}", text);
    done(failed("The file chooser could not start: " + text));
    return;
  }
  auto* pending = new Open{.process = process, .done = std::move(done), .show_limit = launch.show_limit};
  g_open = pending;
  pending->show_timer =
      g_timeout_add(static_cast<guint>(std::max<std::int64_t>(launch.show_limit.count(), 0)), on_show_limit, pending);
  read_on(pending);
}

void close_open() {
  main_thread::assert_main("chooser close");
  if (!g_open) return;
  Open* open = g_open;
  open->answered = true;
  answer(*open, std::optional<std::string>());
  g_subprocess_force_exit(open->process);
}

namespace {

// GTK's chooser hides its location entry (Escape after a typed path, a
// completion taken) and unrealizes it while the dialog still names it, or a
// box around it, as its focus: the next key is then handed to an unrealized
// widget, which GTK reports as a critical (WIDGET_REALIZED_FOR_EVENT) and, with
// criticals made fatal, ends the process on. Before the dialog hands a key on,
// a focus that is no longer drawn is let go, so the dialog takes the key
// itself (Escape cancels, as it should).
gboolean on_dialog_key(GtkWidget* dialog, GdkEvent*, gpointer) {
  GtkWindow* window = GTK_WINDOW(dialog);
  for (GtkWidget* at = gtk_window_get_focus(window); at && at != dialog; at = gtk_widget_get_parent(at)) {
    if (!gtk_widget_get_realized(at)) {
      gtk_window_set_focus(window, nullptr);
      break;
    }
  }
  return FALSE;
}

// GTK's location entry completes a typed path inline from an idle callback,
// which asks the completion's model for its first row; while the typed
// folder is not there (or not yet read) the entry has taken the model away,
// and GTK reports a critical (GTK_IS_TREE_MODEL) that, made fatal, ends the
// process. The entry turns inline completion back on whenever a folder has
// been read, so it is turned off again each time; the list of completions
// below the entry stays.
void on_inline_completion(GObject* completion, GParamSpec*, gpointer) {
  if (gtk_entry_completion_get_inline_completion(GTK_ENTRY_COMPLETION(completion)))
    gtk_entry_completion_set_inline_completion(GTK_ENTRY_COMPLETION(completion), FALSE);
}

void on_dialog_focus(GtkWindow*, GtkWidget* widget, gpointer) {
  if (!widget || !GTK_IS_ENTRY(widget)) return;
  GtkEntryCompletion* completion = gtk_entry_get_completion(GTK_ENTRY(widget));
  if (!completion || g_object_get_data(G_OBJECT(completion), "hm-inline-off")) return;
  g_object_set_data(G_OBJECT(completion), "hm-inline-off", GINT_TO_POINTER(1));
  g_signal_connect(completion, "notify::inline-completion", G_CALLBACK(on_inline_completion), nullptr);
  gtk_entry_completion_set_inline_completion(completion, FALSE);
}

// The window waits for this before it stops counting the chooser's start.
gboolean on_dialog_mapped(GtkWidget*, GdkEvent*, gpointer) {
  static bool told = false;
  if (!told) {
    told = true;
    std::fwrite(kShown.data(), 1, kShown.size(), stdout);
    std::fflush(stdout);
  }
  return FALSE;
}

gboolean on_present(gpointer dialog) {
  gtk_window_present(GTK_WINDOW(dialog));
  return G_SOURCE_CONTINUE;
}

int choose(bool directory, const char* title, unsigned long xid) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title, nullptr, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL,
      directory ? g_dgettext("gtk30", "_Select") : g_dgettext("gtk30", "_Open"), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // GTK would start in Recent, where a folder cannot be chosen and a typed
  // path is not taken.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
  g_signal_connect(dialog, "key-press-event", G_CALLBACK(on_dialog_key), nullptr);
  g_signal_connect(dialog, "key-release-event", G_CALLBACK(on_dialog_key), nullptr);
  g_signal_connect(dialog, "set-focus", G_CALLBACK(on_dialog_focus), nullptr);
  g_signal_connect(dialog, "map-event", G_CALLBACK(on_dialog_mapped), nullptr);
  if (xid != 0) {
    gtk_widget_realize(dialog);
    GdkDisplay* display = gdk_display_get_default();
    if (GDK_IS_X11_DISPLAY(display)) {
      // Kept above the program's window, as a dialog of its own would be.
      if (GdkWindow* owner = gdk_x11_window_foreign_new_for_display(display, xid)) {
        gdk_window_set_transient_for(gtk_widget_get_window(dialog), owner);
        g_object_unref(owner);
      }
    }
  }
  g_unix_signal_add(kPresentSignal, on_present, dialog);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = file;
      g_free(file);
    }
  }
  if (!path.empty()) std::fwrite(path.data(), 1, path.size(), stdout);
  std::fflush(stdout);
  // Nothing of this process needs tearing down, and a leak check of GTK's
  // own allocations at exit would only change the status the window reads.
  _exit(0);
}

}  // namespace

int run(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s %s folder|file <title> <window id>\n", argv[0], kModeArgument.data());
    return 2;
  }
  const bool directory = std::strcmp(argv[2], "folder") == 0;
  const std::string title = argv[3];
  const unsigned long xid = std::strtoul(argv[4], nullptr, 10);
  int gtk_argc = 1;
  char** gtk_argv = argv;
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
    std::fprintf(stderr, "hollowmere-desktop: the file chooser has no display\n");
    return 3;
  }
  main_thread::adopt();
  // Dark beside a dark window, as a dialog of the window's own would be.
  color_scheme::follow();
  return choose(directory, title.c_str(), xid);
}

}  // namespace hollowmere_desktop::chooser

#include "hollowmere_desktop/window.hpp"

#include "common/json_outside.hpp"
#include "common/logging.hpp"
#include "hollowmere_desktop/app.hpp"
#include "hollowmere_desktop/assets.hpp"
#include "hollowmere_desktop/chooser.hpp"
#include "hollowmere_desktop/commands.hpp"
#include "hollowmere_desktop/main_thread.hpp"
#include "hollowmere_desktop/navigation.hpp"
#include "server/web_server/auth.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

namespace hollowmere_desktop {
namespace {

auto window_logger() { return common::logging::get("hollowmere_desktop::window"); }

constexpr const char* kHandlerName = "hollowmere";

// window.__HOLLOWMERE__.invoke(name, args) answers a promise with the
// command's result or rejects it with its error text; listen(event, cb)
// returns a function that stops listening; pick({directory, title}) answers
// the path chosen in the native chooser, or null. Messages are JSON texts
// both ways.
constexpr std::string_view kBridgeScript = R"JS((() => {
  if (window.__HOLLOWMERE__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.hollowmere;
  if (!handler) return;
  const listeners = new Map();
  const send = (message) =>
    handler.postMessage(JSON.stringify(message)).then((text) => {
      const answer = JSON.parse(text);
      if (answer.ok !== true) throw answer.value;
      return answer.value;
    });
  const invoke = (cmd, args) => send({ cmd, args: args === undefined ? {} : args });
  const pick = (options) => send({ pick: options === undefined ? {} : options });
  const listen = (event, callback) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(callback);
    return () => listeners.get(event).delete(callback);
  };
  const deliver = (event, payload) => {
    for (const callback of Array.from(listeners.get(event) || [])) {
      try { callback({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__HOLLOWMERE__', { value: Object.freeze({ invoke, listen, pick }) });
  Object.defineProperty(window, '__HOLLOWMERE_DELIVER__', { value: deliver });
})();)JS";

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void finish_reply(PendingReply pending, const commands::Answer& answer) {
  const common::Json body{{"ok", answer.ok}, {"value", answer.value}};
  const std::string text = body.dump();
  JSCValue* value = jsc_value_new_string(pending.context, text.c_str());
  webkit_script_message_reply_return_value(pending.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

constexpr std::size_t kPickTitleLimit = 200;
constexpr std::size_t kPickAnswerLimit = 4096;

void answer_pick(PendingReply pending, const std::optional<std::string>& path) {
  finish_reply(pending, commands::Answer::result(path ? common::Json(*path) : common::Json(nullptr)));
}

// The test build, when HM_AUTOMATION_PICK_FILE is set, answers from the file
// it names (the path, or nothing for a cancelled choice): a WebDriver cannot
// reach GTK's chooser. Without it the test build opens the real one.
std::optional<std::string> automation_pick_answer() {
  const char* file = std::getenv("HM_AUTOMATION_PICK_FILE");
  if (!file || !*file) return std::nullopt;
  gchar* text = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(file, &text, &length, nullptr)) return std::nullopt;
  std::string answer(text, std::min<gsize>(length, kPickAnswerLimit));
  g_free(text);
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  if (answer.empty()) return std::nullopt;
  return answer;
}

// A folder or file from the native chooser, kept above the window.
void pick(App& app, WebKitWebView* view, const common::Json& options, PendingReply pending) {
  const bool directory = options.is_object() && options.contains("directory") && options["directory"].is_boolean() &&
                         options["directory"].get<bool>();
  std::string title = options.is_object() && options.contains("title") && options["title"].is_string()
                          ? options["title"].get<std::string>()
                          : std::string();
  if (title.size() > kPickTitleLimit) title.resize(kPickTitleLimit);
  if (app.options().automation && std::getenv("HM_AUTOMATION_PICK_FILE")) {
    window_logger()->info("[desktop] pick ({}) \"{}\" answered by the test", directory ? "folder" : "file", title);
    answer_pick(pending, automation_pick_answer());
    return;
  }
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
  chooser::open(chooser::Request{directory, std::move(title)}, parent,
                [pending](common::Result<std::optional<std::string>> chosen) {
                  if (chosen) {
                    answer_pick(pending, *chosen);
                  } else {
                    finish_reply(pending, commands::Answer::error(chosen.error().message()));
                  }
                });
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  main_thread::assert_main("window script message");
  auto* self = static_cast<std::pair<App*, WebKitWebView*>*>(data);
  App& app = *self->first;
  const char* uri = webkit_web_view_get_uri(self->second);
  if (!uri || !navigation::is_own(uri, app.options().dev_origin)) {
    window_logger()->warn("[desktop] refused a command from {}", uri ? uri : "(no page)");
    webkit_script_message_reply_return_error_message(reply, "commands are not available to this page");
    return TRUE;
  }
  common::Json message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = common::json_outside::try_parse(text).value_or(common::Json());
    g_free(text);
  }
  if (message.is_object() && message.contains("pick")) {
    pick(app, self->second, message["pick"],
         PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
    return TRUE;
  }
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "malformed command message");
    return TRUE;
  }
  const std::string name = message["cmd"].get<std::string>();
  const common::Json args = message.contains("args") ? message["args"] : common::Json::object();
  PendingReply pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  const bool handled =
      commands::dispatch(app, name, args, [pending](commands::Answer answer) { finish_reply(pending, answer); });
  // A name the table lacks is declined; the shell's own answer says so.
  if (!handled) finish_reply(pending, commands::Answer::error("command " + name + " not found"));
  return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  main_thread::assert_main("window asset request");
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<assets::Asset> asset;
  try {
    asset = assets::resolve(path ? path : "");
  } catch (const std::exception& e) {
    window_logger()->error("[desktop] asset {}: {}", path ? path : "", e.what());
  }
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  const std::string type(asset->content_type);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string policy(assets::content_security_policy());
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  // Takes the headers over.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  App& app = *static_cast<App*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation_decision = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation_decision);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  // WebKit does not say which frame navigates, so frames of the page are
  // held to the same rule as the window.
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  const auto verdict = navigation::judge(uri, app.options().dev_origin);
  if (!new_window && verdict == navigation::Verdict::Allow) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (verdict != navigation::Verdict::Refuse) {
    try {
      app.open_web_address(uri);
    } catch (const std::exception& e) {
      window_logger()->warn("[desktop] failed to open {} in the browser: {}", navigation::without_query(uri), e.what());
    }
  } else {
    window_logger()->info("[desktop] refused navigation to {}", navigation::without_query(uri));
  }
  return TRUE;
}

// A WebDriver's session drives the one view there is: asked for a new
// browsing context, it gets the window's.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer view) {
  main_thread::assert_main("automation view");
  return WEBKIT_WEB_VIEW(view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  main_thread::assert_main("automation session");
  window_logger()->info("[desktop] automation session {}", webkit_automation_session_get_id(session));
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "hollowmere-desktop");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), view);
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_widget_hide(widget);
  return TRUE;
}

}  // namespace

std::string_view Window::bridge_script() { return kBridgeScript; }

Window::Window(App& app, GtkApplication* gtk_app) : app_(app) {
  main_thread::assert_main("Window");
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, std::string(server::web_server::auth::kDesktopScheme).c_str(),
                                         on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security,
                                                        std::string(server::web_server::auth::kDesktopScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string embedded = navigation::embedded_origin() + "/*";
  std::vector<std::string> patterns{embedded};
  // WebKit's patterns name no port: the script goes to any port of the
  // development host, and every message is checked against the origin itself.
  if (app.options().dev_origin) patterns.push_back(navigation::without_port(*app.options().dev_origin) + "/*");
  std::vector<const char*> allow;
  for (const auto& p : patterns) allow.push_back(p.c_str());
  allow.push_back(nullptr);
  const std::string source(kBridgeScript);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);

  const gboolean automation = app.options().automation ? TRUE : FALSE;
  if (automation) webkit_web_context_set_automation_allowed(context, TRUE);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "is-controlled-by-automation", automation, nullptr));
  if (automation) g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view_);
  g_object_unref(context);
  g_object_unref(content);
  if (app.options().log_console)
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view_), TRUE);
  auto* binding = new std::pair<App*, WebKitWebView*>(&app_, view_);
  g_signal_connect_data(
      content, "script-message-with-reply-received::hollowmere", G_CALLBACK(on_script_message), binding,
      [](gpointer p, GClosure*) { delete static_cast<std::pair<App*, WebKitWebView*>*>(p); }, GConnectFlags(0));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), &app_);

  window_ = gtk_application_window_new(gtk_app);
  gtk_window_set_title(GTK_WINDOW(window_), "Hollowmere");
  gtk_window_set_default_size(GTK_WINDOW(window_), 1024, 720);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), nullptr);
  gtk_widget_show(GTK_WIDGET(view_));
}

Window::~Window() {
  chooser::close_open();
  if (window_) gtk_widget_destroy(window_);
}

void Window::load(std::string_view path) {
  main_thread::assert_main("Window::load");
  const std::string base = app_.options().dev_origin ? *app_.options().dev_origin : navigation::embedded_origin();
  const std::string uri = base + std::string(path);
  webkit_web_view_load_uri(view_, uri.c_str());
}

void Window::present() {
  main_thread::assert_main("Window::present");
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void Window::deliver_event(std::string_view name, const common::Json& payload) {
  main_thread::assert_main("Window::deliver_event");
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri || !navigation::is_own(uri, app_.options().dev_origin)) return;
  const std::string script = "window.__HOLLOWMERE_DELIVER__ && window.__HOLLOWMERE_DELIVER__(" +
                             common::Json(std::string(name)).dump() + ", " + payload.dump() + ");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace hollowmere_desktop

#pragma once

// The window "main": the front end in a web view, served from the embedded
// assets (or the development server), with the script bridge through which
// it calls the program's named commands and hears its events. Main loop only.

#include "common/json.hpp"

#include <string>
#include <string_view>

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace hollowmere_desktop {

class App;

class Window {
 public:
  Window(App& app, GtkApplication* gtk_app);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // A path of the front end ("/", "/onboarding").
  void load(std::string_view path);
  // Un-minimised, shown and focused.
  void present();
  // To the page's listeners, when the page is the program's own.
  void deliver_event(std::string_view name, const common::Json& payload);

  // The bridge's page-side script.
  static std::string_view bridge_script();

 private:
  App& app_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace hollowmere_desktop

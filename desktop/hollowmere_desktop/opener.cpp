#include "hollowmere_desktop/opener.hpp"

#include "common/error.hpp"
#include "common/file_replace.hpp"
#include "common/html.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "hm_launcher/platform.hpp"
#include "hollowmere_desktop/main_thread.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>

namespace hollowmere_desktop::opener {
namespace {

// A JSON string is a script string too, once "<" cannot end the script element.
std::string script_string(std::string_view text) {
  std::string json = common::Json(std::string(text)).dump();
  std::string out;
  for (char c : json) {
    if (c == '<') out += "\\u003c";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

void open_in_browser(std::string_view uri) {
  main_thread::assert_main("opener::open_in_browser");
  std::unique_ptr<GAppInfo, decltype(&g_object_unref)> app(g_app_info_get_default_for_uri_scheme("http"),
                                                           g_object_unref);
  if (!app) throw common::Error("no default handler for http addresses");
  const std::string text(uri);
  GList uris{const_cast<char*>(text.c_str()), nullptr, nullptr};
  GError* error = nullptr;
  if (!g_app_info_launch_uris(app.get(), &uris, nullptr, &error)) {
    std::string message = error ? error->message : "launch failed";
    if (error) g_error_free(error);
    throw common::Error(message);
  }
}

std::string redirect_page_text(std::string_view url) {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n<meta http-equiv=\"refresh\" content=\"0;url=" +
         common::escape_html(url) + "\">\n<title>Hollowmere</title></head>\n<body><script>location.replace(" +
         script_string(url) + ");</script></body></html>\n";
}

std::filesystem::path write_redirect_page(std::string_view url) {
  std::filesystem::path folder;
  try {
    folder = hm_launcher::platform::private_runtime_dir() / "hollowmere" / "open";
  } catch (const std::exception&) {
    common::rethrow_with_context("no private folder for the page that carries the token");
  }
  try {
    common::file_replace::create_private_dirs(folder);
  } catch (const std::exception&) {
    common::rethrow_with_context("create " + folder.string());
  }
  const auto page = folder / ("open-" + common::random::random_hex(16) + ".html");
  common::file_replace::write_private(page, redirect_page_text(url));
  return page;
}

}  // namespace hollowmere_desktop::opener

#include "hollowmere_desktop/app.hpp"

int main() {
  hollowmere_desktop::ShellOptions options;
#ifdef HM_DESKTOP_DEV_ORIGIN
  options.dev_origin = HM_DESKTOP_DEV_ORIGIN;
#endif
#ifdef HM_DESKTOP_LOG_CONSOLE
  options.log_console = true;
#endif
#ifdef HM_DESKTOP_AUTOMATION
  options.automation = true;
#endif
  return hollowmere_desktop::run_program(std::move(options));
}

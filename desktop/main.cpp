#include "hollowmere_desktop/app.hpp"
#include "hollowmere_desktop/chooser.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == hollowmere_desktop::chooser::kModeArgument)
    return hollowmere_desktop::chooser::run(argc, argv);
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

// toml++'s compiled part, built from the installed package's own header, so
// that hm-launch needs no libtomlplusplus.so (see launcher/CMakeLists.txt).
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>

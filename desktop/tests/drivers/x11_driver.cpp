// Test driver: looks at and pokes the X server of the test, as a person would.
//   x11_driver shot <file.png>            the whole screen as a PNG
//   x11_driver count <r> <g> <b>          how many screen pixels have this colour
//   x11_driver pixel <x> <y>              the colour at a point, as "r g b"
//   x11_driver click <x> <y>              a left click at the point, through XTest
//   x11_driver close <title>              asks every top-level window of that title to
//                                         close, as a window manager's close button does

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

GdkPixbuf* screen() {
  GdkWindow* root = gdk_get_default_root_window();
  return gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "x11_driver: no display or no command\n");
    return 2;
  }
  const char* command = argv[1];
  if (std::strcmp(command, "shot") == 0 && argc == 3) {
    GdkPixbuf* pixels = screen();
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixels, argv[2], "png", &error, nullptr);
    g_object_unref(pixels);
    if (!saved) std::fprintf(stderr, "x11_driver: %s\n", error->message);
    return saved ? 0 : 1;
  }
  if (std::strcmp(command, "count") == 0 && argc == 5) {
    const int want[3] = {std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4])};
    GdkPixbuf* pixels = screen();
    const int channels = gdk_pixbuf_get_n_channels(pixels);
    const int stride = gdk_pixbuf_get_rowstride(pixels);
    const guchar* data = gdk_pixbuf_read_pixels(pixels);
    long count = 0;
    for (int y = 0; y < gdk_pixbuf_get_height(pixels); ++y)
      for (int x = 0; x < gdk_pixbuf_get_width(pixels); ++x) {
        const guchar* p = data + y * stride + x * channels;
        if (p[0] == want[0] && p[1] == want[1] && p[2] == want[2]) ++count;
      }
    g_object_unref(pixels);
    std::printf("%ld\n", count);
    return 0;
  }
  if (std::strcmp(command, "pixel") == 0 && argc == 4) {
    GdkPixbuf* pixels = screen();
    const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
    const bool inside = x >= 0 && y >= 0 && x < gdk_pixbuf_get_width(pixels) && y < gdk_pixbuf_get_height(pixels);
    if (inside) {
      const guchar* p =
          gdk_pixbuf_read_pixels(pixels) + y * gdk_pixbuf_get_rowstride(pixels) + x * gdk_pixbuf_get_n_channels(pixels);
      std::printf("%d %d %d\n", p[0], p[1], p[2]);
    }
    g_object_unref(pixels);
    return inside ? 0 : 1;
  }
  if (std::strcmp(command, "click") == 0 && argc == 4) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 2;
    XTestFakeMotionEvent(display, -1, std::atoi(argv[2]), std::atoi(argv[3]), CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, 20);
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
  }
  if (std::strcmp(command, "close") == 0 && argc == 3) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 2;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    int closed = 0;
    for (unsigned i = 0; i < count; ++i) {
      char* name = nullptr;
      if (XFetchName(display, children[i], &name) && name) {
        if (std::strcmp(name, argv[2]) == 0) {
          XEvent event{};
          event.xclient.type = ClientMessage;
          event.xclient.window = children[i];
          event.xclient.message_type = protocols;
          event.xclient.format = 32;
          event.xclient.data.l[0] = static_cast<long>(delete_window);
          event.xclient.data.l[1] = CurrentTime;
          XSendEvent(display, children[i], False, NoEventMask, &event);
          ++closed;
        }
        XFree(name);
      }
    }
    if (children) XFree(children);
    XSync(display, False);
    XCloseDisplay(display);
    std::printf("%d\n", closed);
    return closed > 0 ? 0 : 1;
  }
  std::fprintf(stderr, "x11_driver: unknown command\n");
  return 2;
}

// zen-x-tool: what the UI tests need from the X server, as a small command.
//   zen-x-tool screenshot FILE.png   the whole screen as PNG
//   zen-x-tool close TITLE           asks the window titled TITLE to close,
//                                    as a window manager's close button does
//   zen-x-tool state TITLE           prints "mapped=0|1 focused=0|1"
//   zen-x-tool click TITLE X Y       a left click at X,Y in that window, as
//                                    a person's (XTest)
// Exits 1 when no window has that title.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string titleOf(Display* display, Window window) {
  char* name = nullptr;
  std::string title;
  if (XFetchName(display, window, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

Window findWindow(Display* display, Window under, const std::string& title) {
  if (titleOf(display, under) == title) return under;
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, under, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    found = findWindow(display, children[i], title);
  }
  if (children) XFree(children);
  return found;
}

int screenshot(const char* file) {
  GdkWindow* root = gdk_get_default_root_window();
  const int width = gdk_window_get_width(root);
  const int height = gdk_window_get_height(root);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  if (!pixbuf) return 1;
  const bool saved = gdk_pixbuf_save(pixbuf, file, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 5 && std::strcmp(argv[1], "click") == 0) &&
      !(argc == 4 && std::strcmp(argv[1], "point") == 0)) {
    std::fprintf(stderr,
                 "usage: zen-x-tool screenshot|close|state ARG | click TITLE "
                 "X Y | point X Y\n");
    return 2;
  }
  const std::string command = argv[1];
  if (command == "point") {
    // The pointer to X, Y of the whole screen, without a click.
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 2;
    XTestFakeMotionEvent(display, -1, std::atoi(argv[2]), std::atoi(argv[3]),
                         CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
  }
  if (command == "screenshot") {
    gdk_init(&argc, &argv);
    return screenshot(argv[2]);
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 2;
  const Window window =
      findWindow(display, DefaultRootWindow(display), argv[2]);
  if (!window) {
    XCloseDisplay(display);
    return 1;
  }
  if (command == "click") {
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display),
                          std::atoi(argv[3]), std::atoi(argv[4]), &x, &y,
                          &child);
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
  } else if (command == "close") {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] =
        static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
  } else if (command == "state") {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    // GTK may focus a child of its toplevel.
    bool focused = false;
    for (Window w = focus; w > PointerRoot && !focused;) {
      if (w == window) focused = true;
      Window root, parent, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display, w, &root, &parent, &children, &count)) break;
      if (children) XFree(children);
      w = parent == root ? 0 : parent;
    }
    std::printf("mapped=%d focused=%d\n",
                attributes.map_state == IsViewable ? 1 : 0, focused ? 1 : 0);
  }
  XCloseDisplay(display);
  return 0;
}

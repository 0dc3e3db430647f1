// zen-x-tool: what the UI tests need from the X server, as a small command.
//   zen-x-tool screenshot FILE.png   the whole screen as PNG
//   zen-x-tool close TITLE           asks the window titled TITLE to close,
//                                    as a window manager's close button does
//   zen-x-tool state TITLE           prints "mapped=0|1 focused=0|1"
//   zen-x-tool click TITLE X Y       a left click at X,Y in that window, as
//                                    a person's (XTest)
//   zen-x-tool geometry TITLE        prints "X Y WIDTH HEIGHT" of that
//                                    window's content, X and Y on the screen
//   zen-x-tool netstate TITLE        prints the window's _NET_WM_STATE atoms,
//                                    a line each, as the window manager set
//                                    them
//   zen-x-tool wm                    prints "yes" once a window manager
//                                    runs (it names itself on the root)
//   zen-x-tool top                   prints the title of the topmost shown
//                                    window
//   zen-x-tool cover SECONDS         shows a window titled "Cover" over the
//                                    whole screen, focused, for SECONDS
//   zen-x-tool clipboard             prints the CLIPBOARD selection's text
//                                    (UTF-8); exits 1 when nobody holds it
// Exits 1 when no window has that title.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdk.h>
#include <unistd.h>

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

// The topmost viewable child of the root, by stacking order.
int top(Display* display) {
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent,
                  &children, &count)) {
    return 1;
  }
  std::string title;
  for (unsigned i = count; i-- > 0 && title.empty();) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, children[i], &attributes);
    if (attributes.map_state == IsViewable) {
      title = titleOf(display, children[i]);
      if (title.empty()) title = "(untitled)";
    }
  }
  if (children) XFree(children);
  std::printf("%s\n", title.c_str());
  return 0;
}

int cover(Display* display, int seconds) {
  const Window root = DefaultRootWindow(display);
  XWindowAttributes screen{};
  XGetWindowAttributes(display, root, &screen);
  const Window window = XCreateSimpleWindow(
      display, root, 0, 0, static_cast<unsigned>(screen.width),
      static_cast<unsigned>(screen.height), 0, 0, 0);
  XStoreName(display, window, "Cover");
  XSelectInput(display, window, StructureNotifyMask);
  XMapRaised(display, window);
  // Only a viewable window takes the focus: it is once the server says it
  // mapped it (the test bounds the wait).
  XEvent mapped{};
  do {
    XWindowEvent(display, window, StructureNotifyMask, &mapped);
  } while (mapped.type != MapNotify);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  std::printf("covered\n");
  std::fflush(stdout);
  sleep(static_cast<unsigned>(seconds));
  return 0;
}

// Asks the CLIPBOARD's owner for its text, as a paste does.
int clipboard(Display* display) {
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display),
                                            0, 0, 1, 1, 0, 0, 0);
  const Atom selection = XInternAtom(display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom into = XInternAtom(display, "ZEN_X_TOOL_CLIPBOARD", False);
  if (XGetSelectionOwner(display, selection) == None) return 1;
  XConvertSelection(display, selection, utf8, into, window, CurrentTime);
  XFlush(display);
  // The owner answers with SelectionNotify (the test bounds the wait).
  Window requestor = window;
  XEvent event{};
  XIfEvent(
      display, &event,
      [](Display*, XEvent* e, XPointer w) -> Bool {
        return e->type == SelectionNotify &&
               e->xselection.requestor == *reinterpret_cast<Window*>(w);
      },
      reinterpret_cast<XPointer>(&requestor));
  if (event.xselection.property == None) return 1;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(display, window, into, 0, 1 << 20, True, AnyPropertyType,
                     &type, &format, &count, &after, &data);
  if (data) {
    std::fwrite(data, 1, count, stdout);
    XFree(data);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "clipboard") == 0) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 2;
    const int status = clipboard(display);
    XCloseDisplay(display);
    return status;
  }
  if (argc == 2 && std::strcmp(argv[1], "wm") == 0) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 2;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, DefaultRootWindow(display),
                       XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False),
                       0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                       &data);
    std::printf("%s\n", count == 1 ? "yes" : "no");
    if (data) XFree(data);
    XCloseDisplay(display);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "top") == 0) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 2;
    const int status = top(display);
    XCloseDisplay(display);
    return status;
  }
  if (argc == 3 && std::strcmp(argv[1], "cover") == 0) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 2;
    return cover(display, std::atoi(argv[2]));
  }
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
  } else if (command == "geometry") {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x,
                          &y, &child);
    std::printf("%d %d %d %d\n", x, y, attributes.width, attributes.height);
  } else if (command == "netstate") {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window,
                           XInternAtom(display, "_NET_WM_STATE", False), 0, 64,
                           False, XA_ATOM, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      const auto* atoms = reinterpret_cast<const Atom*>(data);
      for (unsigned long i = 0; i < count; ++i) {
        char* name = XGetAtomName(display, atoms[i]);
        std::printf("%s\n", name ? name : "?");
        if (name) XFree(name);
      }
      XFree(data);
    }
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

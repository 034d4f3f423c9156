"""Asks the top-level X11 windows of a process to close, as a window manager does when the user
clicks a window's close button (a WM_DELETE_WINDOW message): Xvfb runs no window manager, and
ending the WebDriver session ends the application without its orderly exit. Uses libX11 itself,
through ctypes."""
import ctypes

_WINDOW = ctypes.c_ulong
_ATOM = ctypes.c_ulong
_CLIENT_MESSAGE = 33
_XA_CARDINAL = 6


class _ClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", _WINDOW), ("message_type", _ATOM),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    # XEvent is a union padded to 24 longs.
    _fields_ = [("xclient", _ClientMessageEvent), ("pad", ctypes.c_long * 24)]


def _library():
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XDefaultRootWindow.restype = _WINDOW
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XInternAtom.restype = _ATOM
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XQueryTree.argtypes = [ctypes.c_void_p, _WINDOW, ctypes.POINTER(_WINDOW), ctypes.POINTER(_WINDOW),
                               ctypes.POINTER(ctypes.POINTER(_WINDOW)), ctypes.POINTER(ctypes.c_uint)]
    x11.XGetWindowProperty.argtypes = [
        ctypes.c_void_p, _WINDOW, _ATOM, ctypes.c_long, ctypes.c_long, ctypes.c_int, _ATOM,
        ctypes.POINTER(_ATOM), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte))]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, _WINDOW, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_Event)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XFree.argtypes = [ctypes.c_void_p]
    return x11


def _window_pid(x11, display, window, pid_atom):
    kind, size, count, left = _ATOM(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.POINTER(ctypes.c_ubyte)()
    if x11.XGetWindowProperty(display, window, pid_atom, 0, 1, 0, _XA_CARDINAL, ctypes.byref(kind),
                              ctypes.byref(size), ctypes.byref(count), ctypes.byref(left),
                              ctypes.byref(data)) != 0 or not data:
        return None
    try:
        # Format-32 properties come back as C longs.
        return ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0] if count.value == 1 else None
    finally:
        x11.XFree(data)


def ask_windows_to_close(pid):
    """Sends WM_DELETE_WINDOW to every top-level window of `pid` on $DISPLAY; answers how many."""
    x11 = _library()
    display = x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("cannot open the X display")
    try:
        pid_atom = x11.XInternAtom(display, b"_NET_WM_PID", 0)
        protocols = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        delete = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        root, parent = _WINDOW(), _WINDOW()
        children, count = ctypes.POINTER(_WINDOW)(), ctypes.c_uint()
        x11.XQueryTree(display, x11.XDefaultRootWindow(display), ctypes.byref(root), ctypes.byref(parent),
                       ctypes.byref(children), ctypes.byref(count))
        sent = 0
        for i in range(count.value):
            window = children[i]
            if _window_pid(x11, display, window, pid_atom) != pid:
                continue
            event = _Event()
            event.xclient.type = _CLIENT_MESSAGE
            event.xclient.window = window
            event.xclient.message_type = protocols
            event.xclient.format = 32
            event.xclient.data[0] = delete
            x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
            sent += 1
        if children:
            x11.XFree(children)
        x11.XFlush(display)
        return sent
    finally:
        x11.XCloseDisplay(display)

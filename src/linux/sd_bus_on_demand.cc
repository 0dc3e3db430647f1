// The sd-bus functions the headless host calls, loading libsystemd on the
// first call instead of at process start. Linked into zentrio-host only,
// whose first answer most often needs no bus at all: libsystemd and the
// six libraries it brings (gcrypt, gpg-error, lzma, zstd, lz4, cap) were
// a third of its start-up (bench/README.md). Each function forwards to
// libsystemd's own; when the library cannot be loaded, each fails as sd-bus
// fails (a negative errno, or no object), so the callers' error paths
// carry on. A function added to the adapters and missing here links
// libsystemd again, which the headless host's library test reports.
// Any thread (the loader's lookup is guarded by static initialisation).
#include <dlfcn.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdarg>

namespace {

void* library() {
  static void* const handle =
      dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  return handle;
}

template <typename Function>
Function* lookUp(const char* name) {
  void* handle = library();
  return handle ? reinterpret_cast<Function*>(dlsym(handle, name)) : nullptr;
}

}  // namespace

// `name` with its parameters `params`, called with `args`; `failed` when
// libsystemd is not there. (`result` is a type: it takes no parentheses.)
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ZEN_SD_BUS_FORWARD(result, name, params, args, failed) \
  result name params {                                         \
    static auto* const real = lookUp<decltype(name)>(#name);   \
    return real ? real args : failed;                          \
  }

extern "C" {

ZEN_SD_BUS_FORWARD(int, sd_bus_new, (sd_bus * *ret), (ret), -ELIBACC)
ZEN_SD_BUS_FORWARD(int, sd_bus_open_system, (sd_bus * *ret), (ret), -ELIBACC)
ZEN_SD_BUS_FORWARD(int, sd_bus_open_user, (sd_bus * *ret), (ret), -ELIBACC)
ZEN_SD_BUS_FORWARD(int, sd_bus_set_address, (sd_bus * bus, const char* address),
                   (bus, address), -ELIBACC)
ZEN_SD_BUS_FORWARD(int, sd_bus_set_bus_client, (sd_bus * bus, int b), (bus, b),
                   -ELIBACC)
ZEN_SD_BUS_FORWARD(int, sd_bus_start, (sd_bus * bus), (bus), -ELIBACC)
ZEN_SD_BUS_FORWARD(int, sd_bus_is_open, (sd_bus * bus), (bus), 0)
ZEN_SD_BUS_FORWARD(sd_bus*, sd_bus_ref, (sd_bus * bus), (bus), nullptr)
ZEN_SD_BUS_FORWARD(sd_bus*, sd_bus_unref, (sd_bus * bus), (bus), nullptr)
ZEN_SD_BUS_FORWARD(sd_bus*, sd_bus_flush_close_unref, (sd_bus * bus), (bus),
                   nullptr)
ZEN_SD_BUS_FORWARD(int, sd_bus_get_fd, (sd_bus * bus), (bus), -ELIBACC)
ZEN_SD_BUS_FORWARD(int, sd_bus_get_events, (sd_bus * bus), (bus), -ELIBACC)
ZEN_SD_BUS_FORWARD(int, sd_bus_get_timeout, (sd_bus * bus, uint64_t* usec),
                   (bus, usec), -ELIBACC)
ZEN_SD_BUS_FORWARD(int, sd_bus_process, (sd_bus * bus, sd_bus_message** r),
                   (bus, r), -ELIBACC)
ZEN_SD_BUS_FORWARD(int, sd_bus_wait, (sd_bus * bus, uint64_t usec), (bus, usec),
                   -ELIBACC)
ZEN_SD_BUS_FORWARD(int, sd_bus_call,
                   (sd_bus * bus, sd_bus_message* m, uint64_t usec,
                    sd_bus_error* error, sd_bus_message** reply),
                   (bus, m, usec, error, reply), -ELIBACC)
ZEN_SD_BUS_FORWARD(int, sd_bus_call_async,
                   (sd_bus * bus, sd_bus_slot** slot, sd_bus_message* m,
                    sd_bus_message_handler_t callback, void* userdata,
                    uint64_t usec),
                   (bus, slot, m, callback, userdata, usec), -ELIBACC)
ZEN_SD_BUS_FORWARD(int, sd_bus_match_signal_async,
                   (sd_bus * bus, sd_bus_slot** slot, const char* sender,
                    const char* path, const char* interface, const char* member,
                    sd_bus_message_handler_t callback,
                    sd_bus_message_handler_t installed, void* userdata),
                   (bus, slot, sender, path, interface, member, callback,
                    installed, userdata),
                   -ELIBACC)
ZEN_SD_BUS_FORWARD(sd_bus_slot*, sd_bus_slot_unref, (sd_bus_slot * slot),
                   (slot), nullptr)
ZEN_SD_BUS_FORWARD(int, sd_bus_slot_set_floating, (sd_bus_slot * slot, int b),
                   (slot, b), -ELIBACC)
ZEN_SD_BUS_FORWARD(int, sd_bus_slot_set_destroy_callback,
                   (sd_bus_slot * slot, sd_bus_destroy_t callback),
                   (slot, callback), -ELIBACC)
ZEN_SD_BUS_FORWARD(int, sd_bus_message_new_method_call,
                   (sd_bus * bus, sd_bus_message** m, const char* destination,
                    const char* path, const char* interface,
                    const char* member),
                   (bus, m, destination, path, interface, member), -ELIBACC)
ZEN_SD_BUS_FORWARD(sd_bus_message*, sd_bus_message_unref, (sd_bus_message * m),
                   (m), nullptr)
ZEN_SD_BUS_FORWARD(int, sd_bus_message_append_basic,
                   (sd_bus_message * m, char type, const void* p), (m, type, p),
                   -ELIBACC)
ZEN_SD_BUS_FORWARD(int, sd_bus_message_appendv,
                   (sd_bus_message * m, const char* types, va_list ap),
                   (m, types, ap), -ELIBACC)
ZEN_SD_BUS_FORWARD(int, sd_bus_message_readv,
                   (sd_bus_message * m, const char* types, va_list ap),
                   (m, types, ap), -ELIBACC)
ZEN_SD_BUS_FORWARD(int, sd_bus_message_open_container,
                   (sd_bus_message * m, char type, const char* contents),
                   (m, type, contents), -ELIBACC)
ZEN_SD_BUS_FORWARD(int, sd_bus_message_close_container, (sd_bus_message * m),
                   (m), -ELIBACC)
ZEN_SD_BUS_FORWARD(const char*, sd_bus_message_get_sender, (sd_bus_message * m),
                   (m), nullptr)
ZEN_SD_BUS_FORWARD(const sd_bus_error*, sd_bus_message_get_error,
                   (sd_bus_message * m), (m), nullptr)
ZEN_SD_BUS_FORWARD(int, sd_bus_message_is_method_error,
                   (sd_bus_message * m, const char* name), (m, name), 0)
ZEN_SD_BUS_FORWARD(int, sd_bus_error_get_errno, (const sd_bus_error* e), (e),
                   ELIBACC)
ZEN_SD_BUS_FORWARD(int, sd_bus_error_has_name,
                   (const sd_bus_error* e, const char* name), (e, name), 0)

// The variadic two through their va_list forms.
int sd_bus_message_append(sd_bus_message* m, const char* types, ...) {
  va_list ap;
  va_start(ap, types);
  const int r = sd_bus_message_appendv(m, types, ap);
  va_end(ap);
  return r;
}

int sd_bus_message_read(sd_bus_message* m, const char* types, ...) {
  va_list ap;
  va_start(ap, types);
  const int r = sd_bus_message_readv(m, types, ap);
  va_end(ap);
  return r;
}

}  // extern "C"

#undef ZEN_SD_BUS_FORWARD
// NOLINTEND(bugprone-macro-parentheses)

#include "linux/sd_bus_source.h"

#include <poll.h>
#include <time.h>

#include <cstdint>

namespace zen {
namespace {

struct BusSource {
  GSource base;
  sd_bus* bus;
  gpointer fd;    // the bus's descriptor, as GLib polls it
  int condition;  // what GLib polls it for now
  // Set while dispatching: a main loop run by a handler must not process
  // the bus again (sd-bus refuses that), nor wake for it.
  bool dispatching;
};

uint64_t nowUsec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u +
         static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// The bus's next deadline in milliseconds from now: -1 for none, 0 when
// something is due (a message already read counts as due).
gint timeoutMs(sd_bus* bus) {
  uint64_t until = 0;
  if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
  const uint64_t now = nowUsec();
  if (until <= now) return 0;
  return static_cast<gint>((until - now + 999) / 1000);
}

gboolean prepare(GSource* source, gint* timeout) {
  auto* s = reinterpret_cast<BusSource*>(source);
  if (!s->fd) {  // the connection is gone: nothing left to wait for
    *timeout = -1;
    return FALSE;
  }
  const int events = s->dispatching ? 0 : sd_bus_get_events(s->bus);
  int condition = 0;
  if (events > 0 && (events & POLLIN)) condition |= G_IO_IN;
  if (events > 0 && (events & POLLOUT)) condition |= G_IO_OUT;
  // Changing the polled condition wakes the context up: do it only when it
  // changes, or every prepare would end the next poll at once, a busy loop.
  if (condition != s->condition) {
    g_source_modify_unix_fd(source, s->fd,
                            static_cast<GIOCondition>(condition));
    s->condition = condition;
  }
  *timeout = s->dispatching ? -1 : timeoutMs(s->bus);
  return *timeout == 0;
}

gboolean check(GSource* source) {
  auto* s = reinterpret_cast<BusSource*>(source);
  if (!s->fd || s->dispatching) return FALSE;
  return g_source_query_unix_fd(source, s->fd) != 0 || timeoutMs(s->bus) == 0;
}

gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
  auto* s = reinterpret_cast<BusSource*>(source);
  // Everything the bus has, now: a message left unprocessed would wait for
  // the next wake-up.
  // A handler may end the bus's owner, and with it this source: stop there.
  int r;
  s->dispatching = true;
  while ((r = sd_bus_process(s->bus, nullptr)) > 0) {
    if (g_source_is_destroyed(source)) return G_SOURCE_REMOVE;
  }
  s->dispatching = false;
  if (g_source_is_destroyed(source)) return G_SOURCE_REMOVE;
  // A closed connection's descriptor reports a hang-up on every poll: stop
  // polling it rather than spin.
  if (r < 0 && !sd_bus_is_open(s->bus)) {
    g_source_remove_unix_fd(source, s->fd);
    s->fd = nullptr;
  }
  return G_SOURCE_CONTINUE;
}

void finalize(GSource* source) {
  sd_bus_unref(reinterpret_cast<BusSource*>(source)->bus);
}

GSourceFuncs kFuncs = {prepare, check, dispatch, finalize, nullptr, nullptr};

}  // namespace

SdBusSource::SdBusSource(sd_bus* bus, GMainContext* context) {
  source_ = g_source_new(&kFuncs, sizeof(BusSource));
  auto* s = reinterpret_cast<BusSource*>(source_);
  s->bus = sd_bus_ref(bus);
  s->condition = G_IO_IN;
  s->dispatching = false;
  s->fd = g_source_add_unix_fd(source_, sd_bus_get_fd(bus), G_IO_IN);
  g_source_set_name(source_, "sd-bus");
  // GLib blocks a source while it dispatches by taking its descriptor out of
  // the poll set and back, each waking the context once more: two spurious
  // loop turns per reply. `dispatching` does that job without them.
  g_source_set_can_recurse(source_, TRUE);
  g_source_attach(source_, context);
}

SdBusSource::~SdBusSource() {
  g_source_destroy(source_);
  g_source_unref(source_);
}

}  // namespace zen

#include "linux/sd_bus_source.h"

#include <poll.h>
#include <time.h>

#include <cstdint>

namespace zen {
namespace {

struct BusSource {
  GSource base;
  sd_bus* bus;
  gpointer fd;  // the bus's descriptor, as GLib polls it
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
  const int events = sd_bus_get_events(s->bus);
  int condition = 0;
  if (events > 0 && (events & POLLIN)) condition |= G_IO_IN;
  if (events > 0 && (events & POLLOUT)) condition |= G_IO_OUT;
  g_source_modify_unix_fd(source, s->fd, static_cast<GIOCondition>(condition));
  *timeout = timeoutMs(s->bus);
  return *timeout == 0;
}

gboolean check(GSource* source) {
  auto* s = reinterpret_cast<BusSource*>(source);
  if (!s->fd) return FALSE;
  return g_source_query_unix_fd(source, s->fd) != 0 || timeoutMs(s->bus) == 0;
}

gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
  auto* s = reinterpret_cast<BusSource*>(source);
  // Everything the bus has, now: a message left unprocessed would wait for
  // the next wake-up.
  int r;
  while ((r = sd_bus_process(s->bus, nullptr)) > 0) {
  }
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
  s->fd = g_source_add_unix_fd(source_, sd_bus_get_fd(bus), G_IO_IN);
  g_source_set_name(source_, "sd-bus");
  g_source_attach(source_, context);
}

SdBusSource::~SdBusSource() {
  g_source_destroy(source_);
  g_source_unref(source_);
}

}  // namespace zen

#include "linux/fd_watch.h"

namespace zen {
namespace {

struct WatchSource {
  GSource base;
  gpointer tag;
  FdWatch::Handler handler;
  void* userdata;
};

gboolean check(GSource* source) {
  auto* s = reinterpret_cast<WatchSource*>(source);
  return g_source_query_unix_fd(source, s->tag) != 0;
}

gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
  auto* s = reinterpret_cast<WatchSource*>(source);
  s->handler(s->userdata, g_source_query_unix_fd(source, s->tag));
  return G_SOURCE_CONTINUE;
}

GSourceFuncs kFuncs = {nullptr, check, dispatch, nullptr, nullptr, nullptr};

}  // namespace

FdWatch::FdWatch(int fd, GMainContext* context, Handler handler, void* userdata)
    : source_(g_source_new(&kFuncs, sizeof(WatchSource))) {
  auto* s = reinterpret_cast<WatchSource*>(source_);
  s->handler = handler;
  s->userdata = userdata;
  tag_ = s->tag = g_source_add_unix_fd(source_, fd, G_IO_IN);
  g_source_set_name(source_, "fd-watch");
  g_source_attach(source_, context);
}

FdWatch::~FdWatch() {
  g_source_destroy(source_);
  g_source_unref(source_);
}

void FdWatch::setWantsWrite(bool wants) {
  if (wants == wantsWrite_)
    return;  // a change wakes the context: only real ones
  wantsWrite_ = wants;
  g_source_modify_unix_fd(
      source_, tag_,
      static_cast<GIOCondition>(wants ? (G_IO_IN | G_IO_OUT) : G_IO_IN));
}

}  // namespace zen

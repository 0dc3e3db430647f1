// FdWatch: a descriptor watched from a GLib main context, for readability
// and, while output waits, writability. The handler runs on the context's
// thread with what the descriptor reported (a hang-up or error included)
// and may destroy the watch. Built, changed and destroyed on that thread.
#pragma once

#include <glib.h>

namespace zen {

class FdWatch {
 public:
  // A plain function and its argument: nothing of the watch's own is used
  // after it returns, so it may end its owner.
  using Handler = void (*)(void* userdata, GIOCondition reported);

  FdWatch(int fd, GMainContext* context, Handler handler, void* userdata);
  ~FdWatch();
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

  // Whether to wake when the descriptor can take more output.
  void setWantsWrite(bool wants);

 private:
  GSource* source_;
  gpointer tag_;
  bool wantsWrite_ = false;
};

}  // namespace zen

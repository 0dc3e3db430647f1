// BackgroundQueue: a global queue of default priority for work that must not
// hold up the main queue. Any thread may post; tasks run on worker threads,
// in no promised order.
#pragma once

#include "base/once_callback.h"

namespace zen {

class BackgroundQueue {
 public:
  virtual ~BackgroundQueue() = default;
  virtual void post(OnceClosure task) = 0;
};

}  // namespace zen

// Names the calling thread, so that `top -H`, /proc/<pid>/task/*/comm and profiles tell
// the service's threads apart. Linux keeps at most 15 characters; longer names are cut.
#pragma once

#include <pthread.h>

#include <string>

namespace vesk {

inline void NameThisThread(const std::string& name) {
  (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace vesk

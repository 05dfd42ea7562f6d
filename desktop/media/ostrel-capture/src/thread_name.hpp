#pragma once
// Names the calling thread for debuggers and `top`. Linux keeps 15 bytes of a thread name; the
// full name is in the log lines.
#include <pthread.h>

#include <string>

namespace ostrel::capture::detail {

inline void name_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace ostrel::capture::detail

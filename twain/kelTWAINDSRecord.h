// What the source's operation handlers and its trace share: records the application hands over, and the
// blocks handed back, carry no alignment promise, so every structure goes through memcpy; and the state check.
#pragma once

#include <cstdint>
#include <cstring>

namespace twds {

template <typename T>
T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void Store(void* p, const T& v) {
  std::memcpy(p, &v, sizeof v);
}

// A state (TWAIN state times 100) from first to last, both included.
inline bool InStates(int32_t state, int32_t first, int32_t last) { return state >= first && state <= last; }

}  // namespace twds

// Process-wide objects that no exit step of the C++ run time destroys.
//
// A library's static objects are destroyed when the process exits, before
// the library's own unload step runs, and while threads of the library may
// still use them. An object kept in NeverDestroyed lives in the module's own
// storage from its first use until the module is unmapped; what it holds
// (threads, sockets, heap blocks) is released by the module's unload step,
// which is the one owner of that state.
//
//   Listener& listener() {
//     static platform::NeverDestroyed<Listener> instance;
//     return *instance;
//   }
#pragma once
#include <new>
#include <type_traits>
#include <utility>

namespace corvane::platform {

template <typename T>
class NeverDestroyed {
 public:
  template <typename... Args>
  explicit NeverDestroyed(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  T& operator*() { return get(); }
  T* operator->() { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

namespace never_destroyed_detail {
struct WithDestructor {
  ~WithDestructor();
};
// Nothing is registered with the run time's exit steps, whatever T is.
static_assert(std::is_trivially_destructible_v<NeverDestroyed<WithDestructor>>);
}  // namespace never_destroyed_detail

}  // namespace corvane::platform

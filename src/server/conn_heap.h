// The memory of the API's connections, kept apart from the rest of the
// heap. A burst of connections (a page that reconnects, a flood) would
// otherwise leave its freed memory scattered between the few objects that
// outlive it (the event loop keeps one small record per descriptor it has
// ever watched), and the C library can give back no page that such an
// object sits on. Here connections live in slabs of their own size class;
// a slab that empties is returned to the system, the last one of a class
// is kept mapped with its pages given back.
#pragma once

#include <cstddef>
#include <utility>

namespace vesk::server::connHeap {

void* allocate(std::size_t n);
void deallocate(void* p, std::size_t n) noexcept;

// The bytes the slabs hold from the system (for tests).
std::size_t mappedBytes();

template <class T>
struct Allocator {
  using value_type = T;
  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(connHeap::allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { connHeap::deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const Allocator<U>&) const noexcept {
    return false;
  }
};

// A completion handler whose pending operation lives on this heap: the
// event loop allocates an operation per wait through the handler's
// associated allocator.
template <class F>
struct OnHeap {
  using allocator_type = Allocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }
  template <class... A>
  void operator()(A&&... a) {
    f(std::forward<A>(a)...);
  }
  F f;
};

template <class F>
OnHeap<F> onHeap(F f) {
  return OnHeap<F>{std::move(f)};
}

}  // namespace vesk::server::connHeap

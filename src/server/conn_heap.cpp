#include "server/conn_heap.h"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <new>

#include "base/system.h"

namespace vesk::server::connHeap {

namespace {

constexpr std::size_t kSlab = 64 * 1024;  // also its alignment
constexpr std::size_t kMinClass = 16;
constexpr int kClasses = 9;  // 16 .. 4096 bytes
constexpr std::size_t kMaxClass = kMinClass << (kClasses - 1);
constexpr std::size_t kHeader = 64;

int classOf(std::size_t n) {
  int c = 0;
  for (std::size_t s = kMinClass; s < n; s <<= 1) ++c;
  return c;
}

// Lives in the first bytes of its slab.
struct Slab {
  Slab* prev = nullptr;  // in its class's list of slabs with room
  Slab* next = nullptr;
  void* free = nullptr;  // freed objects, linked through their first word
  std::uint32_t size = 0;
  std::uint32_t used = 0;
  std::uint32_t bump = 0;  // offset of the first object never handed out
  bool listed = false;
  int cls = 0;
};
static_assert(sizeof(Slab) <= kHeader);

struct Heap {
  std::mutex mu;
  Slab* room[kClasses] = {};
  std::size_t slabs[kClasses] = {};
  std::size_t mapped = 0;

  static std::size_t firstOffset(std::size_t size) { return size > kHeader ? size : kHeader; }

  void link(Slab* s) {
    s->prev = nullptr;
    s->next = room[s->cls];
    if (s->next) s->next->prev = s;
    room[s->cls] = s;
    s->listed = true;
  }
  void unlink(Slab* s) {
    if (s->prev)
      s->prev->next = s->next;
    else
      room[s->cls] = s->next;
    if (s->next) s->next->prev = s->prev;
    s->prev = s->next = nullptr;
    s->listed = false;
  }

  Slab* newSlab(int cls) {
    // Twice the size, trimmed to an aligned slab, so that an object's slab
    // is found from its address alone.
    void* raw = mmap(nullptr, 2 * kSlab, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    auto start = reinterpret_cast<std::uintptr_t>(raw);
    std::uintptr_t aligned = (start + kSlab - 1) & ~(kSlab - 1);
    if (aligned > start) munmap(raw, aligned - start);
    std::uintptr_t end = start + 2 * kSlab;
    if (end > aligned + kSlab) munmap(reinterpret_cast<void*>(aligned + kSlab), end - aligned - kSlab);
    auto* s = new (reinterpret_cast<void*>(aligned)) Slab;
    s->cls = cls;
    s->size = static_cast<std::uint32_t>(kMinClass << cls);
    s->bump = static_cast<std::uint32_t>(firstOffset(s->size));
    ++slabs[cls];
    mapped += kSlab;
    link(s);
    return s;
  }

  void* take(std::size_t n) {
    int cls = classOf(n);
    std::lock_guard lk(mu);
    Slab* s = room[cls];
    if (!s && !(s = newSlab(cls))) return nullptr;
    void* p;
    if (s->free) {
      p = s->free;
      s->free = *static_cast<void**>(p);
    } else {
      p = reinterpret_cast<char*>(s) + s->bump;
      s->bump += s->size;
    }
    ++s->used;
    if (!s->free && s->bump + s->size > kSlab) unlink(s);
    return p;
  }

  void give(void* p) {
    auto* s = reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(p) & ~(kSlab - 1));
    std::lock_guard lk(mu);
    *static_cast<void**>(p) = s->free;
    s->free = p;
    if (!s->listed) link(s);
    if (--s->used > 0) return;
    int cls = s->cls;
    if (slabs[cls] > 1) {
      unlink(s);
      --slabs[cls];
      mapped -= kSlab;
      munmap(s, kSlab);
      return;
    }
    // The class's last slab stays for the next connection, with the pages
    // a burst filled given back; it fills again from its start.
    std::size_t touched = s->bump;
    s->free = nullptr;
    s->bump = static_cast<std::uint32_t>(firstOffset(s->size));
    const std::size_t page = sys::pageSize();
    if (touched > page) madvise(reinterpret_cast<char*>(s) + page, kSlab - page, MADV_DONTNEED);
  }
};

// Never destroyed: connections may be let go while the process exits.
Heap& heap() {
  static Heap* h = new Heap;
  return *h;
}

std::size_t roundToPages(std::size_t n) {
  const std::size_t page = sys::pageSize();
  return (n + page - 1) & ~(page - 1);
}

}  // namespace

void* allocate(std::size_t n) {
  if (n == 0) n = 1;
  if (n > kMaxClass) {
    // Rare and large (a header that is still arriving): pages of its own.
    void* p = mmap(nullptr, roundToPages(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
  void* p = heap().take(n);
  if (!p) throw std::bad_alloc();
  return p;
}

void deallocate(void* p, std::size_t n) noexcept {
  if (!p) return;
  if (n == 0) n = 1;
  if (n > kMaxClass) {
    munmap(p, roundToPages(n));
    return;
  }
  heap().give(p);
}

std::size_t mappedBytes() {
  Heap& h = heap();
  std::lock_guard lk(h.mu);
  return h.mapped;
}

}  // namespace vesk::server::connHeap

#include "server/conn_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

namespace connHeap = vesk::server::connHeap;

struct Block {
  char* p;
  std::size_t n;
};

// A burst of connections of every size class and beyond, freed in an order
// of its own: every byte stays the owner's while held, and once all is
// back only the one slab a class keeps is still mapped.
TEST(ConnHeap, ABurstGoesBackToTheSystem) {
  const std::size_t base = connHeap::mappedBytes();
  std::mt19937 rng(7);
  const std::size_t sizes[] = {1, 16, 17, 100, 256, 600, 1024, 3000, 4096, 4097, 20000};
  std::vector<Block> held;
  for (int i = 0; i < 6000; ++i) {
    std::size_t n = sizes[i % std::size(sizes)];
    auto* p = static_cast<char*>(connHeap::allocate(n));
    std::memset(p, static_cast<unsigned char>(i), n);
    held.push_back({p, n});
  }
  EXPECT_GT(connHeap::mappedBytes(), base + 1024 * 1024);
  std::shuffle(held.begin(), held.end(), rng);
  // Half goes, new ones take its place, then everything goes.
  for (std::size_t i = 0; i < held.size() / 2; ++i) connHeap::deallocate(held[i].p, held[i].n);
  held.erase(held.begin(), held.begin() + static_cast<long>(held.size() / 2));
  for (int i = 0; i < 1000; ++i) {
    auto* p = static_cast<char*>(connHeap::allocate(128));
    std::memset(p, 0xab, 128);
    held.push_back({p, 128});
  }
  for (const Block& b : held) {
    // Each block was filled with one byte value: any overlap shows.
    EXPECT_EQ(std::count(b.p, b.p + b.n, b.p[0]), static_cast<long>(b.n)) << "a block was overwritten";
    connHeap::deallocate(b.p, b.n);
  }
  // One 64 KiB slab per size class at most (nine classes).
  EXPECT_LE(connHeap::mappedBytes(), std::max(base, std::size_t(9) * 64 * 1024));
}

}  // namespace

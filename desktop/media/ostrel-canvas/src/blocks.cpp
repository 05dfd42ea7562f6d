// The free list of the compositor's large buffers (raster.hpp, take_block).
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>

#include "raster.hpp"

namespace ostrel::canvas::raster {

namespace {

// Enough for the layers, masks and grids of a few frames' draws; the oldest blocks go back to
// the system beyond either bound.
constexpr size_t kFreeListBlocks = 32;
constexpr size_t kFreeListBytes = size_t(64) << 20;

struct FreeBlock {
  void* block;
  size_t bytes;
};

struct FreeList {
  std::mutex mutex;
  std::deque<FreeBlock> blocks;  // oldest first
  size_t bytes = 0;
};

FreeList& free_list() {
  // Never destroyed: blocks may be given back by frames that outlive static destruction.
  static FreeList* list = new FreeList;
  return *list;
}

void* allocate_block(size_t bytes) {
  void* p = std::malloc(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* take_block(size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes >= kRecycledBlockBytes) {
    FreeList& list = free_list();
    std::lock_guard lock(list.mutex);
    // The most recently given back first: its pages are the likeliest to be in cache.
    for (auto it = list.blocks.rbegin(); it != list.blocks.rend(); ++it) {
      if (it->bytes == bytes) {
        void* p = it->block;
        list.bytes -= bytes;
        list.blocks.erase(std::next(it).base());
        return p;
      }
    }
  }
  return allocate_block(bytes);
}

void give_block(void* block, size_t bytes) {
  if (block == nullptr) return;
  if (bytes == 0) bytes = 1;
  if (bytes < kRecycledBlockBytes || bytes > kFreeListBytes) {
    std::free(block);
    return;
  }
  FreeList& list = free_list();
  std::deque<FreeBlock> evicted;
  {
    std::lock_guard lock(list.mutex);
    list.blocks.push_back({block, bytes});
    list.bytes += bytes;
    while (list.blocks.size() > kFreeListBlocks || list.bytes > kFreeListBytes) {
      evicted.push_back(list.blocks.front());
      list.bytes -= list.blocks.front().bytes;
      list.blocks.pop_front();
    }
  }
  for (const FreeBlock& b : evicted) std::free(b.block);
}

void release_free_blocks() {
  FreeList& list = free_list();
  std::deque<FreeBlock> all;
  {
    std::lock_guard lock(list.mutex);
    all.swap(list.blocks);
    list.bytes = 0;
  }
  for (const FreeBlock& b : all) std::free(b.block);
}

size_t free_block_bytes() {
  FreeList& list = free_list();
  std::lock_guard lock(list.mutex);
  return list.bytes;
}

}  // namespace ostrel::canvas::raster

// Raw blocks for the store's growing arrays (nodes, id columns, plain component columns). Growth
// goes through realloc, which for large blocks (256 KiB on) remaps pages instead of copying them, and
// the largest ask for transparent huge pages, so filling millions of rows costs few page faults.
// Freed large blocks are kept mapped for the next ones (up to 512 MiB in the process), so a new
// store's columns grow into pages the process already holds instead of faulting in fresh ones, until
// the process heap's next return (Core::ReturnHeapPages, off the loop) gives their pages back: the
// columns of a crowd that left must not stay resident. A block kept is noted released for that return.
#pragma once

#include <cstddef>

namespace Halyard::Relay::Ecs {

void* columnAlloc(size_t bytes);
// Keeps the first min(old, new) bytes; the rest is uninitialised.
void* columnRealloc(void* block, size_t bytes);
// As columnRealloc, with the bytes beyond the old size zeroed (fresh mapped pages already are).
void* columnReallocZeroed(void* block, size_t bytes);
void columnFree(void* block);

}  // namespace Halyard::Relay::Ecs

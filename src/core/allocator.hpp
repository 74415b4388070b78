// The process's heap settings, set once at start: the C allocator otherwise hands freed memory at
// the heap's top back to the kernel as soon as 128 KiB gather, and asks for it again on the next
// row or event, so a store write or a streamed turn pays a system call and fresh page faults for
// most of its allocations.
#pragma once

namespace kestrune::core {

// Keeps up to a few MiB of freed memory at the heap's top and grows it in larger steps. Call before
// any thread starts.
void tune_allocator();

}  // namespace kestrune::core

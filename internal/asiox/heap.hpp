#pragma once

namespace vantu::asiox {

/// Keeps the allocator from handing large freed blocks back to the kernel at once.
///
/// Answers, segments and batches of a few hundred KiB are allocated and freed again for
/// every exchange. By default the allocator serves such blocks with their own mappings, or
/// shrinks the heap as soon as one at its top is freed, so the next one faults its pages in
/// again. Called once at the start of a long-running program; keeps at most a few MiB.
void keepFreedMemory();

/// Lets go of the blocks the event loop's thread keeps for reuse.
///
/// Asio keeps the last coroutine frames and operations that ended on a thread and hands each
/// to the next one made there that fits in it, whatever its own size. Something made right
/// after a larger one ended so takes the larger block, and keeps it for as long as it lives:
/// the waits an idle connection starts after a write sat in blocks of the write's frames, up
/// to 2 KiB more per connection. Called before starting waits (or frames) that may last long;
/// they then get blocks of their own size. Outside an event loop it does nothing.
void dropRecycledBlocks();

/// Gives the heap's free pages back to the system. For after a burst of connections has
/// ended: their memory lies freed in between what is still in use and would otherwise stay
/// with the process. Takes about a millisecond for a heap of a few MiB.
void returnFreedMemory();

}  // namespace vantu::asiox

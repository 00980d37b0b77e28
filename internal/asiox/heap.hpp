#pragma once

namespace vantu::asiox {

/// Keeps the allocator from handing large freed blocks back to the kernel at once.
///
/// Answers, segments and batches of a few hundred KiB are allocated and freed again for
/// every exchange. By default the allocator serves such blocks with their own mappings, or
/// shrinks the heap as soon as one at its top is freed, so the next one faults its pages in
/// again. Called once at the start of a long-running program; keeps at most a few MiB.
void keepFreedMemory();

}  // namespace vantu::asiox

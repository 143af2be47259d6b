#pragma once
// The runtime's shape: how many threads each pool gets.

namespace corvane {

// The cores this process may run on (its CPU affinity as the calling
// thread sees it), else the machine's count; at least 1.
unsigned usable_cores();

// Threads of the io_context: at least 2, so that a wait never stalls it.
unsigned runtime_threads();
// Threads of the blocking pool: at least 4, for SQLite, curl and file reads.
unsigned blocking_threads();

}  // namespace corvane

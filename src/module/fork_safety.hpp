// Borrows across fork().
//
// A thread that forks while other threads are inside calls (parked in
// Python code that a call runs) leaves the child with borrows that no
// thread of the child will ever give back. The child gives them back at
// once; the store itself is whole, since a fork through the interpreter
// happens with no call half-way through a change of it.
#pragma once

namespace lorvex {

// Installs the fork handlers, once per process.
void install_fork_handlers() noexcept;

}  // namespace lorvex

// The fault guard around every file-system operation (base/fault_guard.h):
// a processor fault raised while a guarded operation runs abandons the
// operation, releases the system locks and runs the undo steps the thread
// took in it, prints "NAME(NUMBER): caught exception 0xCODE at address
// 0xADDR" and makes the operation answer -2. A fault outside any guard keeps
// its default action.
//
// What a jump skips, and so what code under a guard may hold: the jump back
// to the guard skips every destructor and statement between the fault and
// the guard. Code that an operation's guard may leave — the operations in
// vfs/ and everything they call in render/ and below, and the render
// workers' tasks and row bands, which run under guards of their own —
// takes locks only through base/sys_lock.h (sys_lock_guard and friends,
// whose record the guard releases; never std::lock_guard, std::unique_lock
// or std::scoped_lock), waits on condition variables only through
// sys_wait, registers an undo step (sys_undo_push) for every count, slot or
// reservation that other threads wait for, and keeps what must not be lost
// (a rendering's buffers, an open file's descriptor) in a record that
// outlives the operation (the cache entry, the file handle) rather than in
// a local. Memory owned by a skipped local leaks, once per fault. The
// build_rules.guarded_locks test keeps vfs/, render/ and base/ to the rule.
#pragma once

#include "base/fault_guard.h"

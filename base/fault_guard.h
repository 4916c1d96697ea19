// The fault guard: a processor fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL) raised
// while guarded work runs abandons that work with a jump back to where the
// guard was set, releases the system locks and runs the undo steps the
// thread took since then (base/sys_lock.h), and lets the thread carry on. A
// fault outside any guard keeps its default action (a core dump), so that
// real bugs are not hidden.
//
// What the jump skips: every destructor and every statement between the
// fault and the guard, on the faulting thread. So code that a guard may
// leave holds a lock only through base/sys_lock.h (a lock held by a
// std::lock_guard, std::unique_lock or std::scoped_lock would stay held and
// hang every later caller), waits on a condition variable only through
// sys_wait or sys_lock_guard::wait, and holds a count, a slot or a
// reservation that others wait for only with an undo step registered for it.
// Memory and descriptors owned by the skipped frames are not given back:
// what must not be lost on a fault (a rendering's buffers) belongs to a
// record that outlives the work (the cache entry) and is put right by an
// undo step; what is owned by a skipped frame leaks, once per fault.
// Guards nest: each undoes what was taken since it was set.
#pragma once

#include "base/sys_lock.h"

#include <csetjmp>
#include <cstdint>

// What stopped guarded work: the signal, the fault's code and the low 32 bits
// of the faulting instruction's address.
struct fault_record {
    int signal = 0;
    uint32_t code = 0;
    uint32_t address = 0;
};

struct fault_guard_frame {
    sigjmp_buf jump;
    fault_guard_frame* outer;
    sys_held_mark mark;
};

// Installs the handlers (once) and prepares the calling thread: its own
// alternate signal stack and the four fault signals unblocked.
void fault_guard_prepare_thread();

// The innermost guard of the calling thread, set while guarded work runs.
void fault_guard_enter(fault_guard_frame* frame);
void fault_guard_leave(fault_guard_frame* frame);

// After the jump back: releases what the work held since its guard was set
// and tells what the fault was.
fault_record fault_guard_unwind(fault_guard_frame* frame);

// After the jump back: unwinds, prints "NAME(NUMBER): caught exception
// 0xCODE at address 0xADDR" and gives -2, the answer of a guarded operation
// that faulted.
int fault_guard_caught(fault_guard_frame* frame, const char* name, int number);

// True while the calling thread runs guarded work.
[[nodiscard]] bool fault_guard_active();

// Stops the calling thread's work as the fault `f` would have, had it been
// raised here: a jump to its innermost guard, or the signal's default action
// when it has none. For work that learns of a fault in a piece of it that
// another guard caught (a row band on a render worker).
[[noreturn]] void fault_guard_raise(const fault_record& f);

// Runs `operation` (returning int) inside a guard named `name` and `number`.
template <typename Operation>
int run_guarded(const char* name, int number, Operation&& operation)
{
    fault_guard_prepare_thread();
    fault_guard_frame frame;
    if (sigsetjmp(frame.jump, 1) != 0)
        return fault_guard_caught(&frame, name, number);
    fault_guard_enter(&frame);
    int result;
    try {
        result = operation();
    } catch (...) {
        fault_guard_leave(&frame);
        throw;
    }
    fault_guard_leave(&frame);
    return result;
}

// Runs `work` (returning nothing) inside a guard that prints nothing: true
// when it ran to its end, false when a fault stopped it (`*fault` then tells
// which).
template <typename Work>
bool fault_guard_try(Work&& work, fault_record* fault)
{
    fault_guard_prepare_thread();
    fault_guard_frame frame;
    // The handler runs with the signal mask the work had (SA_NODEFER, no
    // extra mask), so the jump need not restore it: no system call per piece.
    if (sigsetjmp(frame.jump, 0) != 0) {
        *fault = fault_guard_unwind(&frame);
        return false;
    }
    fault_guard_enter(&frame);
    try {
        work();
    } catch (...) {
        fault_guard_leave(&frame);
        throw;
    }
    fault_guard_leave(&frame);
    return true;
}

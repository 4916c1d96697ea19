// The fault guard around every file-system operation: a processor fault
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL) raised while a guarded operation runs
// abandons the operation, releases the system locks the thread held, prints
// "NAME(NUMBER): caught exception 0xCODE at address 0xADDR" and makes the
// operation answer -2. A fault outside any guard keeps its default action.
#pragma once

#include <csetjmp>
#include <cstdint>

struct fault_guard_frame {
    sigjmp_buf jump;
    fault_guard_frame* outer;
};

// Installs the handlers (once) and prepares the calling thread: its own
// alternate signal stack and the four fault signals unblocked.
void fault_guard_prepare_thread();

// The innermost guard of the calling thread, set while a guarded call runs.
void fault_guard_enter(fault_guard_frame* frame);
void fault_guard_leave(fault_guard_frame* frame);

// After the jump back: releases the held locks, prints the message and leaves.
int fault_guard_caught(fault_guard_frame* frame, const char* name, int number);

// Runs `operation` (returning int) inside a guard.
template <typename Operation>
int run_guarded(const char* name, int number, Operation&& operation)
{
    fault_guard_prepare_thread();
    fault_guard_frame frame;
    if (sigsetjmp(frame.jump, 1) != 0)
        return fault_guard_caught(&frame, name, number);
    fault_guard_enter(&frame);
    int result = operation();
    fault_guard_leave(&frame);
    return result;
}

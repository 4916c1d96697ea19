#include "base/fault_guard.h"

#include "base/messages.h"
#include "base/sys_lock.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <ucontext.h>

namespace {

constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// The alternate signal stack this code gave its thread; released when the
// thread ends (the FUSE library starts and ends worker threads as the load
// changes, so a stack left behind per thread would add up).
struct alt_stack_owner {
    void* stack = nullptr;
    ~alt_stack_owner()
    {
        if (!stack)
            return;
        stack_t off;
        std::memset(&off, 0, sizeof off);
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        std::free(stack);
    }
};

thread_local alt_stack_owner alt_stack;
thread_local fault_guard_frame* current_frame = nullptr;
thread_local bool thread_prepared = false;
thread_local fault_record last_fault;

std::once_flag handlers_installed;

uint32_t exception_code(int sig, int si_code)
{
    switch (sig) {
    case SIGSEGV:
    case SIGBUS:
        return 0xC0000005u;   // access violation
    case SIGFPE:
        return si_code == FPE_INTDIV ? 0xC0000094u   // integer division by zero
                                     : 0xC000008Eu;  // other arithmetic fault
    default:
        return 0xC000001Du;   // illegal instruction
    }
}

void on_fault(int sig, siginfo_t* info, void* context)
{
    fault_guard_frame* frame = current_frame;
    if (!frame) {
        // Not inside a guarded call: a real bug, so let it dump core.
        signal(sig, SIG_DFL);
        return;
    }
    last_fault.signal = sig;
    last_fault.code = exception_code(sig, info->si_code);
    auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    last_fault.address = static_cast<uint32_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    last_fault.address = static_cast<uint32_t>(uc->uc_mcontext.pc);
#else
    last_fault.address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info->si_addr));
#endif
    current_frame = frame->outer;
    siglongjmp(frame->jump, 1);
}

void install_handlers()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int sig : fault_signals)
        sigaction(sig, &sa, nullptr);
}

}  // namespace

void fault_guard_prepare_thread()
{
    std::call_once(handlers_installed, install_handlers);
    if (thread_prepared)
        return;
    // A stack overflow must still find a stack to run the handler on. The
    // stack belongs to the thread for its whole life; a thread that has one
    // already (a runtime may give every thread its own) keeps it.
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        stack_t ss;
        std::memset(&ss, 0, sizeof ss);
        ss.ss_size = 64 * 1024;
        ss.ss_sp = std::malloc(ss.ss_size);
        if (ss.ss_sp && sigaltstack(&ss, nullptr) == 0)
            alt_stack.stack = ss.ss_sp;
        else
            std::free(ss.ss_sp);
    }
    // Worker threads of the FUSE library start with every signal blocked; a
    // blocked synchronous fault would kill the process.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : fault_signals)
        sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    thread_prepared = true;
}

void fault_guard_enter(fault_guard_frame* frame)
{
    frame->outer = current_frame;
    frame->mark = sys_held_now();
    current_frame = frame;
}

void fault_guard_leave(fault_guard_frame* frame)
{
    current_frame = frame->outer;
}

fault_record fault_guard_unwind(fault_guard_frame* frame)
{
    current_frame = frame->outer;
    sys_release_held_since(frame->mark);
    return last_fault;
}

int fault_guard_caught(fault_guard_frame* frame, const char* name, int number)
{
    fault_record f = fault_guard_unwind(frame);
    msg_error("%s(%d): caught exception 0x%08X at address 0x%08X\n", name, number, f.code, f.address);
    return -ENOENT;
}

bool fault_guard_active()
{
    return current_frame != nullptr;
}

void fault_guard_raise(const fault_record& f)
{
    fault_guard_frame* frame = current_frame;
    if (!frame) {
        signal(f.signal, SIG_DFL);
        raise(f.signal);
        std::abort();
    }
    last_fault = f;
    current_frame = frame->outer;
    siglongjmp(frame->jump, 1);
}

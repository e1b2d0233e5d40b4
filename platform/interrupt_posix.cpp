#include "platform/interrupt.h"

#include <csignal>
#include <pthread.h>
#include <thread>

namespace platform {

void on_interrupt(void (*handler)()) {
    // Block the signals in this thread (and every thread started after it), and take them synchronously on a
    // thread of our own, where the handler may lock, allocate and print.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);  // Ctrl-\ ends a run as Ctrl-C does, not with a core and everything left behind
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, handler] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {}
        handler();
    }).detach();
}

}  // namespace platform

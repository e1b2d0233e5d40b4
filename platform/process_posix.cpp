#include "platform/process.h"

#include "platform/env.h"
#include "platform/process_linux.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Children that have been started and not yet reaped. A process is removed from here before it is reaped,
// so an id in this set always names our own child (a zombie at worst) and never a reused id.
struct LiveChildren {
    std::mutex mutex;
    std::set<pid_t> pids;
    bool stopping = false;  // set once the run is interrupted: no new children after that
};

// Never destroyed: the thread that reaps a released child may still be running when the process exits.
LiveChildren& live() {
    static LiveChildren* children = new LiveChildren;
    return *children;
}

ExitStatus status_from(int raw) {
    ExitStatus status;
    status.raw = static_cast<std::uint32_t>(raw);
    if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
    return status;
}

// Closes a posix_spawn object on every way out.
struct FileActions {
    posix_spawn_file_actions_t value;
    FileActions() { posix_spawn_file_actions_init(&value); }
    ~FileActions() { posix_spawn_file_actions_destroy(&value); }
};
struct SpawnAttr {
    posix_spawnattr_t value;
    SpawnAttr() { posix_spawnattr_init(&value); }
    ~SpawnAttr() { posix_spawnattr_destroy(&value); }
};

std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
    std::vector<std::string> entries = environment_entries();
    for (const EnvChange& change : changes) {
        std::erase_if(entries, [&](const std::string& entry) {
            return entry.size() > change.name.size() && entry[change.name.size()] == '=' &&
                   entry.compare(0, change.name.size(), change.name) == 0;
        });
        if (change.value) entries.push_back(change.name + "=" + *change.value);
    }
    return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Reaps the orphans adopted while the run goes on, once they end: left alone, each would stay a zombie until
// the suite exits, and a tool's descendant that forks and lets its parent exit, over and over, would pile
// them up by the thousand. Only ids outside the live set are reaped, under its lock: such a child of ours is
// an orphan, never a Child whose owner waits for its status. Periodic rather than on SIGCHLD, which would
// need every thread's signal mask. Returns whether any orphan, running or ended, was seen.
bool reap_ended_orphans() {
    std::lock_guard lock(live().mutex);
    bool seen = false;
    for (const linux_only::OwnChild& child : linux_only::own_children()) {
        if (live().pids.count(child.pid) != 0) continue;
        seen = true;
        if (child.ended) ::waitpid(child.pid, nullptr, WNOHANG);
    }
    return seen;
}

void start_orphan_reaper() {
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            std::thread([] {
                // Often while orphans are about, rarely otherwise: a scan reads every process's stat.
                for (;;) ::usleep(reap_ended_orphans() ? 20'000 : 250'000);
            }).detach();
        } catch (...) {
            // Without the thread, orphans are reaped by the end of the run; nothing worse than zombies.
        }
    });
}

}  // namespace

struct Child::State {
    pid_t pid = -1;
    std::optional<ExitStatus> status;  // set once reaped
    PipeEnd in, out, err;

    // Reaps the child if it has ended; blocks until then when `block` is set.
    std::optional<ExitStatus> reap(bool block, std::error_code& ec) {
        ec.clear();
        if (status) return status;
        siginfo_t info{};
        for (;;) {
            // Observe the end without reaping, so the id leaves the live set while it is still ours.
            int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
            if (rc == 0) break;
            if (errno == EINTR) continue;
            ec = last_error();
            return std::nullopt;
        }
        if (info.si_pid == 0) return std::nullopt;  // still running
        // Leaving the live set and being reaped happen under one lock: a search for adopted orphans (which
        // holds it) then never takes our ended child for one, nor sees its id after it may have been reused.
        std::lock_guard lock(live().mutex);
        live().pids.erase(pid);
        int raw = 0;
        for (;;) {
            pid_t rc = ::waitpid(pid, &raw, 0);  // it has ended (seen above): this does not block
            if (rc == pid) break;
            if (rc < 0 && errno == EINTR) continue;
            ec = last_error();
            return std::nullopt;
        }
        status = status_from(raw);
        return status;
    }
};

std::string describe(const ExitStatus& status) {
    if (status.code) return "exit status: " + std::to_string(static_cast<std::uint32_t>(*status.code));
    if (WIFSIGNALED(static_cast<int>(status.raw)))
        return "signal: " + std::to_string(WTERMSIG(static_cast<int>(status.raw)));
    return "status: " + std::to_string(status.raw);
}

std::int32_t shell_status(const ExitStatus& status) {
    if (status.code) return *status.code;
    int raw = static_cast<int>(status.raw);
    return WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : 255;
}

std::optional<Child> Child::spawn(const SpawnRequest& request, std::error_code& ec) {
    ec.clear();
    auto state = std::make_unique<State>();
    FileActions actions;
    SpawnAttr attr;

    // The child's ends of its pipes are close-on-exec like every pipe of ours; dup2 onto 0/1/2 clears the
    // flag on the copy only. closefrom then guarantees the child holds nothing but its three streams.
    PipeEnd child_ends[3];
    PipeEnd* parent_ends[3] = {&state->in, &state->out, &state->err};
    const Stdio modes[3] = {request.stdin_mode, request.stdout_mode, request.stderr_mode};
    for (int fd = 0; fd < 3; ++fd) {
        switch (modes[fd]) {
        case Stdio::piped: {
            Pipe pipe = make_pipe(ec);
            if (ec) return std::nullopt;
            if (fd == 0) {
                child_ends[fd] = std::move(pipe.read);
                *parent_ends[fd] = std::move(pipe.write);
            } else {
                child_ends[fd] = std::move(pipe.write);
                *parent_ends[fd] = std::move(pipe.read);
            }
            posix_spawn_file_actions_adddup2(&actions.value, static_cast<int>(child_ends[fd].native()), fd);
            break;
        }
        case Stdio::null:
            posix_spawn_file_actions_addopen(&actions.value, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
            break;
        case Stdio::closed: posix_spawn_file_actions_addclose(&actions.value, fd); break;
        case Stdio::inherit: break;
        }
    }
    posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);

    // Own process group: ending the group ends whatever the tool started, and a Ctrl-C on the terminal reaches
    // the suite alone, which then ends its children itself. Signal dispositions and mask go back to defaults,
    // since the suite ignores SIGPIPE and SIGXFSZ and blocks the interruption signals.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr.value, &defaults);
    posix_spawnattr_setsigmask(&attr.value, &empty);
    posix_spawnattr_setpgroup(&attr.value, 0);
    posix_spawnattr_setflags(&attr.value, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv_texts;
    argv_texts.reserve(request.arguments.size() + 1);
    argv_texts.push_back(request.program);
    argv_texts.insert(argv_texts.end(), request.arguments.begin(), request.arguments.end());
    std::vector<std::string> env_texts = child_environment(request.environment);
    std::vector<char*> argv = pointers(argv_texts);
    std::vector<char*> envp = pointers(env_texts);

    // A tool may leave a grandchild behind, even one that escapes its process group with setsid(). As the
    // subreaper of everything we start, such orphans become our children when their parent ends, so that the
    // end of the run can still find and end them (see kill_all_children).
    linux_only::become_subreaper();
    start_orphan_reaper();
    pid_t pid = -1;
    {
        // Registered under the lock so an interruption between spawn and registration cannot miss it.
        std::lock_guard lock(live().mutex);
        if (live().stopping) {
            ec = std::make_error_code(std::errc::operation_canceled);
            return std::nullopt;
        }
        int rc = ::posix_spawn(&pid, request.program.c_str(), &actions.value, &attr.value, argv.data(), envp.data());
        if (rc != 0) {
            ec = {rc, std::system_category()};
            return std::nullopt;
        }
        live().pids.insert(pid);
    }
    state->pid = pid;
    return Child(std::move(state));
}

Child::Child(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

Child::~Child() {
    if (!state_) return;
    state_->in.close();
    state_->out.close();
    state_->err.close();
    std::error_code ec;
    if (state_->reap(false, ec) || ec) return;
    // Released while still running: the process goes on, but someone must reap it when it ends.
    try {
        std::thread([state = std::move(state_)] {
            std::error_code ignored;
            state->reap(true, ignored);
        }).detach();
    } catch (...) {
        // Without a thread the child stays a zombie until the suite exits; nothing worse.
    }
}

PipeEnd Child::take_stdin() { return std::move(state_->in); }
PipeEnd Child::take_stdout() { return std::move(state_->out); }
PipeEnd Child::take_stderr() { return std::move(state_->err); }

std::optional<ExitStatus> Child::try_wait(std::error_code& ec) { return state_->reap(false, ec); }

std::optional<ExitStatus> Child::wait(std::optional<std::chrono::steady_clock::time_point> deadline,
                                      std::error_code& ec) {
    if (!deadline) return state_->reap(true, ec);
    auto status = state_->reap(false, ec);
    if (status || ec) return status;
    linux_only::ExitWatch watch(state_->pid);
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        watch.wait(left.count() > 1000 ? 1000 : static_cast<int>(left.count()), ec);
        if (ec) break;
        status = state_->reap(false, ec);
        if (status || ec) break;
    }
    return status;
}

void Child::kill(std::error_code& ec) {
    ec.clear();
    if (state_->status) return;
    if (::kill(state_->pid, SIGKILL) != 0 && errno != ESRCH) ec = last_error();
}

void Child::kill_tree(std::error_code& ec) {
    ec.clear();
    // The group outlives its leader while any member remains, so its id cannot be reused before then.
    if (::kill(-state_->pid, SIGKILL) != 0 && errno != ESRCH) ec = last_error();
    if (!state_->status) ::kill(state_->pid, SIGKILL);
}

std::uint64_t Child::id() const noexcept { return static_cast<std::uint64_t>(state_->pid); }

std::size_t kill_all_children() noexcept {
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + end_bound;
    const pid_t own_group = ::getpgrp();
    {
        std::lock_guard lock(live().mutex);
        live().stopping = true;
    }
    // Every descendant is our child by now or becomes one when its parent ends (we are their subreaper), in
    // whatever group or session it went: so rounds of ending our children, each by its id and by its group,
    // end every descendant, the killed ones' children being adopted for the next round. The group takes along
    // what its members forked meanwhile (the kernel lets no fork escape a signal to the group), which a
    // process that forks and exits faster than a round cannot otherwise be caught by. Done when two rounds in
    // a row find nothing running: a child forked while /proc was read may be missed by one.
    std::size_t running = 0;
    int quiet_rounds = 0;
    for (;;) {
        running = 0;
        {
            // Under the lock, so that no id read here is reaped, and perhaps reused, before it is signalled: a
            // child of ours not yet reaped cannot name someone else's process.
            std::lock_guard lock(live().mutex);
            for (const linux_only::OwnChild& child : linux_only::own_children()) {
                if (child.ended) {
                    // Its group too, before it is reaped: a process that forks and exits faster than /proc is
                    // read shows here only as the ended parents of its next self, never as running, and their
                    // group is its own.
                    if (child.group > 0 && child.group != own_group) ::kill(-child.group, SIGKILL);
                    // A Child's status is its owner's to take; an orphan's is ours.
                    if (live().pids.count(child.pid) == 0) ::waitpid(child.pid, nullptr, WNOHANG);
                    continue;
                }
                ++running;
                ::kill(child.pid, SIGKILL);
                if (child.group > 0 && child.group != own_group) ::kill(-child.group, SIGKILL);
            }
        }
        quiet_rounds = running == 0 ? quiet_rounds + 1 : 0;
        if (quiet_rounds == 2 || Clock::now() >= give_up) break;
        ::usleep(1000);
    }
    return running;
}

}  // namespace platform

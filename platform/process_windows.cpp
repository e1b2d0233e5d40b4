#include "platform/process.h"

#include "platform/common_windows.h"

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

using win::last_error;
using win::UniqueHandle;

namespace {

bool job_active(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    return ::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                       nullptr) &&
           accounting.ActiveProcesses != 0;
}

// Jobs whose child has ended and been let go while what it started still runs in them. Their handles stay
// open until the job is empty or the run ends: a job ends its processes when its last handle closes, and a
// daemon the tool left behind lives until the end of the run, as on POSIX, not until its Child goes.
struct LingeringJobs {
    std::mutex mutex;
    std::vector<UniqueHandle> jobs;
};
LingeringJobs& lingering() {
    static LingeringJobs* jobs = new LingeringJobs;
    return *jobs;
}

void keep_while_active(UniqueHandle job) {
    std::lock_guard lock(lingering().mutex);
    std::erase_if(lingering().jobs, [](const UniqueHandle& kept) { return !job_active(kept.get()); });
    if (job_active(job.get())) lingering().jobs.push_back(std::move(job));
}

// The handles of one started child, shared by its Child and the registry of live children.
struct Handles {
    UniqueHandle process;
    UniqueHandle job;  // absent when the child could not be put into a job of its own
    DWORD pid = 0;

    Handles() = default;
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;
    ~Handles() {
        if (!job) return;
        try {
            keep_while_active(std::move(job));
        } catch (...) {
            // Out of memory: the job closes here, ending what still runs in it a little early.
        }
    }
};

// Children that may still run. A child stays here until it is seen to end (or, released while running,
// until a watcher sees it end), so an interrupted run can end every tree it started.
//
// The same lock serialises process creation: the inheritable copies of a child's stream handles exist only
// while it is held, so even where the explicit handle list is not honoured, no other child can inherit them.
struct LiveChildren {
    std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<Handles>> children;
    std::uint64_t next_key = 0;
    // Set for good by kill_all_children: a check thread that was about to start its next run must not start
    // it after every child was ended, or it outlives the run.
    bool stopping = false;
};

// Never destroyed: the watcher of a released child may still be running when the process exits.
LiveChildren& live() {
    static LiveChildren* children = new LiveChildren;
    return *children;
}

void forget_live(std::uint64_t key) {
    std::lock_guard lock(live().mutex);
    live().children.erase(key);
}

void end_tree(const Handles& handles) {
    if (handles.job) ::TerminateJobObject(handles.job.get(), 1);
    ::TerminateProcess(handles.process.get(), 1);
}

bool has_ended(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

std::optional<std::wstring> environment_block(const std::vector<EnvChange>& changes, std::error_code& ec) {
    std::vector<windows_text::WideEnvChange> wide;
    wide.reserve(changes.size());
    for (const EnvChange& change : changes) {
        windows_text::WideEnvChange w;
        auto name = windows_text::utf8_to_utf16(change.name);
        if (!name) {
            ec = win::error_of(ERROR_NO_UNICODE_TRANSLATION);
            return std::nullopt;
        }
        w.name = std::move(*name);
        if (change.value) {
            w.value = windows_text::utf8_to_utf16(*change.value);
            if (!w.value) {
                ec = win::error_of(ERROR_NO_UNICODE_TRANSLATION);
                return std::nullopt;
            }
        }
        wide.push_back(std::move(w));
    }
    auto merged = windows_text::merge_environment(win::inherited_environment(), wide, &win::compare_env_names);
    if (!merged) {
        ec = win::error_of(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    return win::to_wstring(windows_text::environment_block(*merged));
}

// An inheritable copy of `handle`, made just for one CreateProcessW call.
UniqueHandle inheritable_copy(HANDLE handle, std::error_code& ec) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
        ec = last_error();
        return {};
    }
    return UniqueHandle(copy);
}

UniqueHandle open_null_device(bool for_input, std::error_code& ec) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    UniqueHandle handle(::CreateFileW(L"NUL", for_input ? GENERIC_READ : GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, OPEN_EXISTING, 0, nullptr));
    if (!handle) ec = last_error();
    return handle;
}

// A job of its own for the child, so that ending the job ends whatever the child started. Its last handle is
// the suite's (the child gets none), so when the suite's process ends, however it ends (a forced kill, a CI
// runner's cancel, a crash), the system closes it and ends every process still in the job: nothing the run
// started outlives it. While the suite runs, the handle stays open as long as anything runs in the job
// (LingeringJobs), so a released child still outlives its Child.
UniqueHandle make_job() {
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return job;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // A crash ends the process at once instead of waiting for an error report.
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return job;
}

}  // namespace

struct Child::State {
    std::shared_ptr<Handles> handles;
    std::uint64_t key = 0;
    std::optional<ExitStatus> status;  // set once the end has been seen
    PipeEnd in, out, err;

    std::optional<ExitStatus> observe(DWORD timeout_ms, std::error_code& ec) {
        ec.clear();
        if (status) return status;
        DWORD rc = ::WaitForSingleObject(handles->process.get(), timeout_ms);
        if (rc == WAIT_TIMEOUT) return std::nullopt;
        if (rc != WAIT_OBJECT_0) {
            ec = last_error();
            return std::nullopt;
        }
        DWORD code = 0;
        if (!::GetExitCodeProcess(handles->process.get(), &code)) {
            ec = last_error();
            return std::nullopt;
        }
        ExitStatus s;
        s.code = static_cast<std::int32_t>(code);  // the 32-bit code, read as signed
        s.raw = code;
        status = s;
        forget_live(key);
        return status;
    }
};

std::string describe(const ExitStatus& status) {
    // The same notation as on POSIX, so reports read alike everywhere; the code is shown unsigned.
    return "exit status: " + std::to_string(status.code ? static_cast<std::uint32_t>(*status.code) : status.raw);
}

std::int32_t shell_status(const ExitStatus& status) {
    std::uint32_t code = status.code ? static_cast<std::uint32_t>(*status.code) : status.raw;
    if (code == static_cast<std::uint32_t>(STATUS_CONTROL_C_EXIT)) return 130;
    return static_cast<std::int32_t>(code);
}

std::optional<Child> Child::spawn(const SpawnRequest& request, std::error_code& ec) {
    ec.clear();
    auto state = std::make_unique<State>();

    auto program = win::widen(request.program, ec);
    if (!program) return std::nullopt;
    auto line_utf8 = windows_text::build_command_line(request.program, request.arguments);
    if (!line_utf8) {
        ec = win::error_of(ERROR_INVALID_NAME);
        return std::nullopt;
    }
    auto command_line = win::widen(*line_utf8, ec);
    if (!command_line) return std::nullopt;
    auto environment = environment_block(request.environment, ec);
    if (!environment) return std::nullopt;

    // Our ends and the child's ends, all created non-inheritable.
    PipeEnd child_ends[3];
    PipeEnd* parent_ends[3] = {&state->in, &state->out, &state->err};
    const Stdio modes[3] = {request.stdin_mode, request.stdout_mode, request.stderr_mode};
    UniqueHandle null_devices[3];
    HANDLE sources[3] = {nullptr, nullptr, nullptr};
    const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        switch (modes[i]) {
        case Stdio::piped: {
            // The child's input end is synchronous; the parent reads output ends with overlapped I/O.
            Pipe pipe = win::make_pipe_with(i != 0, ec);
            if (ec) return std::nullopt;
            if (i == 0) {
                child_ends[i] = std::move(pipe.read);
                *parent_ends[i] = std::move(pipe.write);
            } else {
                child_ends[i] = std::move(pipe.write);
                *parent_ends[i] = std::move(pipe.read);
            }
            sources[i] = win::as_handle(child_ends[i].native());
            break;
        }
        case Stdio::null:
            null_devices[i] = open_null_device(i == 0, ec);
            if (ec) return std::nullopt;
            sources[i] = null_devices[i].get();
            break;
        case Stdio::closed: sources[i] = nullptr; break;
        case Stdio::inherit: {
            HANDLE own = ::GetStdHandle(std_ids[i]);
            // The suite may have no such stream (NULL) or a broken one; the child then has none either.
            sources[i] = own == INVALID_HANDLE_VALUE ? nullptr : own;
            break;
        }
        }
    }

    UniqueHandle job = make_job();
    PROCESS_INFORMATION info{};
    std::uint64_t key;
    {
        std::lock_guard lock(live().mutex);
        if (live().stopping) {
            ec = win::error_of(ERROR_CANCELLED);  // compares equal to std::errc::operation_canceled
            return std::nullopt;
        }
        UniqueHandle copies[3];
        std::vector<HANDLE> inherited;
        for (int i = 0; i < 3; ++i) {
            if (sources[i] == nullptr) continue;
            std::error_code copy_error;
            copies[i] = inheritable_copy(sources[i], copy_error);
            if (copy_error) {
                if (modes[i] != Stdio::inherit) {
                    ec = copy_error;
                    return std::nullopt;
                }
                continue;  // a stream of ours that cannot be passed on: the child goes without
            }
            inherited.push_back(copies[i].get());
        }

        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = copies[0].get();
        startup.StartupInfo.hStdOutput = copies[1].get();
        startup.StartupInfo.hStdError = copies[2].get();
        // The child starts inside its job, so nothing it starts can escape the job, and a suite killed at
        // any moment leaves no child outside one. Where the system cannot start a process in a job (before
        // Windows 10, or a job that forbids nesting), it starts suspended and is put into the job before it
        // runs. No window: the child gets a console of its own, so a Ctrl-C at the suite's console reaches the
        // suite alone, which ends its children itself.
        const DWORD base_flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NO_WINDOW;
        auto create = [&](HANDLE* start_in) {
            win::AttributeList list;
            DWORD flags = base_flags;
            if (list.set(inherited, start_in)) {
                startup.lpAttributeList = list.get();
                startup.StartupInfo.cb = sizeof(STARTUPINFOEXW);
                flags |= EXTENDED_STARTUPINFO_PRESENT;
            } else if (start_in != nullptr) {
                return false;  // no list that names the job: never started as if it were in one
            } else {
                startup.lpAttributeList = nullptr;
                startup.StartupInfo.cb = sizeof(STARTUPINFOW);
            }
            return ::CreateProcessW(program->c_str(), command_line->data(), nullptr, nullptr,
                                    inherited.empty() ? FALSE : TRUE, flags, environment->data(), nullptr,
                                    &startup.StartupInfo, &info) != FALSE;
        };
        HANDLE job_handle = job.get();
        bool started_in_job = job && create(&job_handle);
        if (!started_in_job && !create(nullptr)) {
            ec = last_error();
            return std::nullopt;
        }
        key = live().next_key++;
        auto handles = std::make_shared<Handles>();
        handles->process.reset(info.hProcess);
        handles->pid = info.dwProcessId;
        // A suite that runs inside a job that forbids nested jobs still runs its children, without trees.
        if (started_in_job || (job && ::AssignProcessToJobObject(job.get(), info.hProcess)))
            handles->job = std::move(job);
        live().children.emplace(key, handles);
        state->handles = std::move(handles);
    }
    UniqueHandle thread(info.hThread);
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        ec = last_error();
        end_tree(*state->handles);
        forget_live(key);
        return std::nullopt;
    }
    state->key = key;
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
    if (state_->observe(0, ec) || ec) {
        if (ec) forget_live(state_->key);
        return;
    }
    // Released while still running: the process goes on, and stays known to kill_all_children until it ends.
    try {
        std::thread([handles = state_->handles, key = state_->key] {
            ::WaitForSingleObject(handles->process.get(), INFINITE);
            forget_live(key);
        }).detach();
    } catch (...) {
        forget_live(state_->key);  // without a watcher it would be remembered forever
    }
}

PipeEnd Child::take_stdin() { return std::move(state_->in); }
PipeEnd Child::take_stdout() { return std::move(state_->out); }
PipeEnd Child::take_stderr() { return std::move(state_->err); }

std::optional<ExitStatus> Child::try_wait(std::error_code& ec) { return state_->observe(0, ec); }

std::optional<ExitStatus> Child::wait(std::optional<std::chrono::steady_clock::time_point> deadline,
                                      std::error_code& ec) {
    if (!deadline) return state_->observe(INFINITE, ec);
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        DWORD timeout = left.count() <= 0          ? 0
                        : left.count() >= INFINITE ? INFINITE - 1
                                                   : static_cast<DWORD>(left.count());
        auto status = state_->observe(timeout, ec);
        if (status || ec || timeout == 0) return status;
        if (std::chrono::steady_clock::now() >= *deadline) return status;
    }
}

void Child::kill(std::error_code& ec) {
    ec.clear();
    if (state_->status) return;
    HANDLE process = state_->handles->process.get();
    // Terminating a process that has already ended fails with access denied; it counts as ended.
    if (!::TerminateProcess(process, 1) && !has_ended(process)) ec = last_error();
}

void Child::kill_tree(std::error_code& ec) {
    ec.clear();
    const Handles& handles = *state_->handles;
    if (handles.job && !::TerminateJobObject(handles.job.get(), 1)) ec = last_error();
    if (!state_->status && !::TerminateProcess(handles.process.get(), 1) && !has_ended(handles.process.get()) && !ec)
        ec = last_error();
}

std::uint64_t Child::id() const noexcept { return state_->handles->pid; }

std::size_t kill_all_children() noexcept {
    std::lock_guard lock(live().mutex);
    live().stopping = true;
    for (const auto& [key, handles] : live().children) end_tree(*handles);
    // What ended children left running in their jobs.
    std::vector<UniqueHandle> left_behind;
    try {
        std::lock_guard jobs_lock(lingering().mutex);
        left_behind = std::move(lingering().jobs);
        lingering().jobs.clear();
    } catch (...) {}
    for (const UniqueHandle& job : left_behind) ::TerminateJobObject(job.get(), 1);
    // Termination completes on its own time: wait a moment for each ended child, so that what comes next (the
    // removal of the homes) does not find their files still open. A tree that will not go is not waited for
    // longer than `end_bound`, and is counted.
    const DWORD give_up = ::GetTickCount() + static_cast<DWORD>(end_bound.count() * 1000);
    auto time_left = [&] {
        LONG left = static_cast<LONG>(give_up - ::GetTickCount());
        return left > 0 ? static_cast<DWORD>(left) : 0;
    };
    std::size_t running = 0;
    for (const UniqueHandle& job : left_behind) {
        while (time_left() > 0 && job_active(job.get())) ::Sleep(5);
        if (job_active(job.get())) ++running;
    }
    for (const auto& [key, handles] : live().children) {
        ::WaitForSingleObject(handles->process.get(), time_left());
        // What the child started, in its job.
        while (handles->job && time_left() > 0 && job_active(handles->job.get())) ::Sleep(5);
        if (!has_ended(handles->process.get())) ++running;
        else if (handles->job && job_active(handles->job.get())) ++running;
    }
    return running;
}

}  // namespace platform

#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <thread>

#include "util/fd.hpp"
#include "util/file.hpp"

extern char** environ;

namespace orvalis::platform {
namespace {
using file::UniqueFd;

constexpr size_t kPiece = 64 * 1024;

void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { (void)::signal(SIGPIPE, SIG_IGN); });
}

Result<void> make_pipe(UniqueFd& r, UniqueFd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(file::errno_text(errno));
    r.reset(p[0]);
    w.reset(p[1]);
    return {};
}

std::vector<char*> make_argv(const ProcessSpec& spec, std::string& argv0) {
    argv0 = spec.argv0 ? *spec.argv0 : spec.program.string();
    std::vector<char*> argv;
    argv.push_back(argv0.data());
    for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// How the child ended. When it cannot be told (it was reaped elsewhere), neither a code nor a
// signal: never a success.
ExitStatus wait_child(pid_t pid) {
    int st = 0;
    ExitStatus s;
    for (;;) {
        if (::waitpid(pid, &st, 0) == pid) break;
        if (errno != EINTR) return s;
    }
    if (WIFEXITED(st))
        s.code = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        s.signal = WTERMSIG(st);
    return s;
}

// The spawn's file actions and attributes, each destroyed when it was made.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool has_actions = false;
    bool has_attr = false;
    SpawnSetup() = default;
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (has_actions) (void)::posix_spawn_file_actions_destroy(&actions);
        if (has_attr) (void)::posix_spawnattr_destroy(&attr);
    }
};

// Every step of the set-up: a child started without one of them would keep this program's
// descriptors, its signal mask or its session.
Result<void> prepare_detached(SpawnSetup& s, const ProcessSpec& spec) {
    int rc = ::posix_spawn_file_actions_init(&s.actions);
    s.has_actions = rc == 0;
    if (rc == 0) {
        rc = ::posix_spawnattr_init(&s.attr);
        s.has_attr = rc == 0;
    }
    const auto step = [&rc](auto call) {
        if (rc == 0) rc = call();
    };
    step([&] { return ::posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0); });
    step([&] { return ::posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0); });
    step([&] { return ::posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0); });
    step([&] { return ::posix_spawn_file_actions_addclosefrom_np(&s.actions, 3); });
    if (spec.cwd) step([&] { return ::posix_spawn_file_actions_addchdir_np(&s.actions, spec.cwd->c_str()); });
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    step([&] { return ::posix_spawnattr_setsigmask(&s.attr, &none); });
    step([&] { return ::posix_spawnattr_setsigdefault(&s.attr, &all); });
    step([&] {
        return ::posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    });
    if (rc != 0) return fail(file::errno_text(rc));
    return {};
}

// Spawns a detached child (the web server) with stdin/stdout/stderr on /dev/null and every other
// fd closed, in its own session: it outlives this program.
Result<pid_t> spawn_detached_child(const ProcessSpec& spec) {
    ignore_sigpipe_once();
    SpawnSetup setup;
    if (auto r = prepare_detached(setup, spec); !r) return fail(r.error());
    std::string argv0;
    auto argv = make_argv(spec, argv0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, spec.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) return fail(file::errno_text(rc));
    return pid;
}

// All that a forked child needs until its exec, made before the fork: in between it may only make
// system calls.
struct ChildPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* cwd;   // null: this program's
    int sources[4];    // what becomes 0, 1, 2 and PASSED_FD (-1: none)
    int first_closed;  // every descriptor from here on is closed, `report` excepted
    int report;        // close-on-exec: the errno of a failure before the exec
    int max_fd;        // for a kernel without close_range
    pid_t parent;
};

[[noreturn]] void report_and_exit(const ChildPlan& plan, int err) {
    while (::write(plan.report, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

void close_from(int from, int to_excl, int max_fd) {
    if (from >= to_excl) return;
    if (::close_range(static_cast<unsigned>(from), static_cast<unsigned>(to_excl - 1), 0) == 0) return;
    // Most of these numbers were never open: EBADF is what this fallback expects.
    for (int fd = from; fd < std::min(to_excl, max_fd); ++fd) (void)::close(fd);
}

[[noreturn]] void exec_child(const ChildPlan& plan) {
    // The tool ends with this program, however it ends: SIGKILL when the thread that started it
    // ends (the runtime's threads live as long as the program). It survives the exec.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(plan, errno);
    // The parent may have ended before the signal was asked for: then none would ever come.
    if (::getppid() != plan.parent) ::_exit(127);
    int src[4];
    for (int i = 0; i < 4; ++i) {
        src[i] = plan.sources[i];
        // Out of the way of the numbers they go to (a source may be one of them).
        if (src[i] >= 0 && src[i] <= PASSED_FD) {
            src[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, PASSED_FD + 1);
            if (src[i] < 0) report_and_exit(plan, errno);
        }
    }
    // dup2 onto another number also drops the close-on-exec flag.
    for (int i = 0; i < 3; ++i)
        if (::dup2(src[i], i) < 0) report_and_exit(plan, errno);
    if (src[3] >= 0 && ::dup2(src[3], PASSED_FD) < 0) report_and_exit(plan, errno);
    close_from(plan.first_closed, plan.report, plan.max_fd);
    close_from(plan.report + 1, INT_MAX, plan.max_fd);
    if (plan.cwd && ::chdir(plan.cwd) != 0) report_and_exit(plan, errno);
    // Signals as a new program expects them: default actions (this program ignores SIGPIPE),
    // nothing blocked. The actions are reset while everything is still blocked.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // Only the numbers the C library keeps for its threads refuse the change, and they are its own.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    // A tool started with every signal blocked would not even end at SIGTERM.
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) report_and_exit(plan, errno);
    ::execve(plan.program, plan.argv, plan.envp);
    report_and_exit(plan, errno);
}

// Starts a child with stdin/stdout/stderr on the given fds (-1: /dev/null), `spec.pass_fd` as
// PASSED_FD and every other fd closed. The child ends with this program (a parent-death signal,
// which posix_spawn cannot ask for): it is forked and asks for it itself before its exec.
Result<pid_t> spawn(const ProcessSpec& spec, int in_fd, int out_fd, int err_fd) {
    ignore_sigpipe_once();
    const UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return fail(file::errno_text(errno));
    UniqueFd report_r, report_w;
    if (auto r = make_pipe(report_r, report_w); !r) return fail(r.error());
    // Above the numbers the child's descriptors go to.
    if (const int moved = ::fcntl(report_w.get(), F_DUPFD_CLOEXEC, 10); moved >= 0)
        report_w.reset(moved);
    else
        return fail(file::errno_text(errno));
    std::string argv0;
    auto argv = make_argv(spec, argv0);
    struct rlimit lim {};
    const int max_fd = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                           ? static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20))
                           : 1 << 16;
    const auto or_null = [&](int fd) { return fd >= 0 ? fd : null_fd.get(); };
    const ChildPlan plan{spec.program.c_str(),
                         argv.data(),
                         environ,
                         spec.cwd ? spec.cwd->c_str() : nullptr,
                         {or_null(in_fd), or_null(out_fd), or_null(err_fd), spec.pass_fd},
                         spec.pass_fd >= 0 ? PASSED_FD + 1 : PASSED_FD,
                         report_w.get(),
                         max_fd,
                         ::getpid()};
    // Blocked across the fork, so that no handler of this program runs in the child.
    sigset_t all, old;
    sigfillset(&all);
    if (const int rc = ::pthread_sigmask(SIG_SETMASK, &all, &old); rc != 0) return fail(file::errno_text(rc));
    const pid_t pid = ::fork();
    if (pid == 0) exec_child(plan);
    const int fork_err = errno;
    // The mask this thread had a moment ago: it is valid, and SIG_SETMASK is, so this cannot fail.
    (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return fail(file::errno_text(fork_err));
    report_w.reset();
    int child_err = 0;
    ssize_t n;
    while ((n = ::read(report_r.get(), &child_err, sizeof child_err)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof child_err)) {
        wait_child(pid);
        return fail(file::errno_text(child_err));
    }
    return pid;
}

// A pipe left blocking would stall the pump on one side while the child waits on the other.
Result<void> set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(file::errno_text(errno));
    return {};
}

// Whether the child has ended, leaving it to be reaped.
bool has_ended(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        if (errno != EINTR) return true;
    return info.si_pid != 0;
}

// The pipes of one running child: writes its standard input from `source` while it drains its
// standard output into `sink` and its standard error into a text, until both outputs end and
// the input is either all in the pipe or no longer read by anyone. `in_r` is our own copy of
// the input's read end: writes never fail for want of a reader, and once the child has ended
// what it left unread is still there to be counted.
class Pump {
public:
    Pump(pid_t pid, UniqueFd in_r, UniqueFd in_w, UniqueFd out_r, UniqueFd err_r, const StreamSource* source,
         const StreamSink& sink, const StreamTuning& tuning)
        : pid_(pid),
          in_r_(std::move(in_r)),
          in_w_(std::move(in_w)),
          out_r_(std::move(out_r)),
          err_r_(std::move(err_r)),
          source_(source),
          sink_(sink),
          tuning_(tuning),
          input_(source ? Input::writing : Input::none),
          buf_(std::max(kPiece, tuning.out_pipe_size), '\0') {}

    Result<StreamOutput> run() {
        for (const UniqueFd* fd : {&in_w_, &out_r_, &err_r_})
            if (fd->valid())
                if (auto r = set_nonblocking(fd->get()); !r) return end_failed(r.error());
        // Readable once the child has ended: a child that ends early must not leave the writer
        // waiting on a full pipe. Without it (an older kernel), the child is asked at short
        // intervals.
        if (input_ == Input::writing) ended_fd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
        while (busy()) {
            if (auto r = step(); !r) return end_failed(r.error());
        }
        return end();
    }

private:
    // Where the child's standard input stands.
    enum class Input {
        none,       // no source: the child reads /dev/null
        writing,    // the source may have more; what it gave goes into the pipe as it drains
        complete,   // the source ended and every byte of it went into the pipe, now closed
        abandoned,  // the child ended (or the pipe failed) first: the rest stays unwritten
    };

    // Which of the descriptors one wait found ready.
    struct Ready {
        bool input = false;        // the pipe takes more
        bool child_ended = false;  // while there was input to write
        bool out = false;
        bool err = false;
    };

    bool busy() const { return out_r_.valid() || err_r_.valid() || input_ == Input::writing; }

    // One round: input from the source when the last piece is in the pipe, one wait, then a write
    // and a read of each output that it found ready.
    Result<void> step() {
        if (input_ == Input::writing && pending_off_ == pending_.size())
            if (auto r = refill(); !r) return r;
        auto ready = wait();
        if (!ready) return fail(ready.error());
        // Nobody reads the rest: it stays unwritten, and the run says so.
        if (ready->child_ended) close_input(Input::abandoned);
        const bool input_full = ready->input && input_ == Input::writing && write_input();
        bool output_short = false;
        if (ready->out) {
            auto r = drain_output();
            if (!r) return fail(r.error());
            output_short = *r;
        }
        if (ready->err) drain_error();
        if (output_short && tuning_.gather.count() > 0 && out_r_.valid()) std::this_thread::sleep_for(tuning_.gather);
        if (input_full && tuning_.in_gather.count() > 0 && input_ == Input::writing)
            std::this_thread::sleep_for(tuning_.in_gather);
        return {};
    }

    // The next piece of input; at the end of the source the pipe is closed.
    Result<void> refill() {
        pending_.resize(std::max(kPiece, tuning_.in_pipe_size));
        auto n = (*source_)(pending_.data(), pending_.size());
        if (!n) return fail(n.error());
        pending_.resize(*n);
        pending_off_ = 0;
        if (*n == 0) close_input(Input::complete);
        return {};
    }

    void close_input(Input end) {
        input_ = end;
        in_w_.reset();
    }

    // Waits until a pipe is ready (or, without a descriptor for the child's end, a short while).
    Result<Ready> wait() {
        for (;;) {
            pollfd fds[4];
            int nfds = 0;
            const auto watch = [&](const UniqueFd& fd, short events) {
                if (!fd.valid()) return -1;
                fds[nfds] = {fd.get(), events, 0};
                return nfds++;
            };
            const bool writing = input_ == Input::writing;
            const int in = writing ? watch(in_w_, POLLOUT) : -1;
            const int ended = writing ? watch(ended_fd_, POLLIN) : -1;
            const int out = watch(out_r_, POLLIN);
            const int err = watch(err_r_, POLLIN);
            if (nfds == 0) return Ready{};  // the input just ended, and both outputs had already
            const int timeout_ms = writing && !ended_fd_.valid() ? 20 : -1;
            if (::poll(fds, static_cast<nfds_t>(nfds), timeout_ms) < 0) {
                if (errno == EINTR) continue;
                return fail(file::errno_text(errno));
            }
            const auto is_ready = [&](int idx) { return idx >= 0 && fds[idx].revents != 0; };
            Ready r;
            r.input = is_ready(in);
            r.child_ended = writing && (ended >= 0 ? is_ready(ended) : has_ended(pid_));
            r.out = is_ready(out);
            r.err = is_ready(err);
            return r;
        }
    }

    // Puts what the pipe takes of the pending input into it; whether it was full before all of it
    // went in. A pipe that fails abandons the input.
    bool write_input() {
        const size_t want = pending_.size() - pending_off_;
        const ssize_t n = ::write(in_w_.get(), pending_.data() + pending_off_, want);
        if (n > 0) {
            pending_off_ += static_cast<size_t>(n);
            return static_cast<size_t>(n) < want;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) close_input(Input::abandoned);
        return false;
    }

    // One read of standard output into the sink; whether it was short (the writer is slow). The
    // sink's error ends the run. At the end of the output, or on a failed read, the pipe closes.
    Result<bool> drain_output() {
        const ssize_t n = ::read(out_r_.get(), buf_.data(), buf_.size());
        if (n > 0) {
            if (auto r = sink_(std::string_view(buf_.data(), static_cast<size_t>(n))); !r) return fail(r.error());
            return static_cast<size_t>(n) < buf_.size() / 4;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) out_r_.reset();
        return false;
    }

    // One read of standard error, of which the first KEPT_ERROR_BYTES are kept: a tool may write an
    // error for every statement of a long input (mysql --force), and only the first ones are ever
    // quoted.
    void drain_error() {
        const ssize_t n = ::read(err_r_.get(), buf_.data(), buf_.size());
        if (n > 0)
            err_.append(buf_.data(), std::min(static_cast<size_t>(n), KEPT_ERROR_BYTES - err_.size()));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            err_r_.reset();
    }

    Result<StreamOutput> end() {
        in_w_.reset();
        out_r_.reset();
        err_r_.reset();
        StreamOutput result;
        result.status = wait_child(pid_);
        result.err = std::move(err_);
        if (input_ != Input::none) {
            int unread = 0;
            result.input_read = input_ == Input::complete && ::ioctl(in_r_.get(), FIONREAD, &unread) == 0 &&
                                unread == 0;
        }
        return result;
    }

    // The child is ended before its input closes: it must never take a cut input for a complete
    // one.
    Result<StreamOutput> end_failed(const std::string& failure) {
        // Our own child, not yet reaped: it cannot be gone, and SIGKILL cannot be refused.
        (void)::kill(pid_, SIGKILL);
        in_w_.reset();
        out_r_.reset();
        err_r_.reset();
        wait_child(pid_);
        return fail(failure);
    }

    const pid_t pid_;
    const UniqueFd in_r_;
    UniqueFd in_w_, out_r_, err_r_;
    UniqueFd ended_fd_;
    const StreamSource* const source_;
    const StreamSink& sink_;
    const StreamTuning& tuning_;
    Input input_;
    std::string pending_;  // input from the source not yet in the pipe, from pending_off_
    size_t pending_off_ = 0;
    std::string buf_;  // one read of an output
    std::string err_;
};

}  // namespace

Result<StreamOutput> run_process_streaming(const ProcessSpec& spec, const StreamSource* source, const StreamSink& sink,
                                           const StreamTuning& tuning) {
    UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
    if (source)
        if (auto r = make_pipe(in_r, in_w); !r) return fail(r.error());
    // A larger pipe is an optimisation only: a refused size (above the user's limit) keeps the
    // default one.
    if (source && tuning.in_pipe_size > 0)
        (void)::fcntl(in_w.get(), F_SETPIPE_SZ, static_cast<int>(tuning.in_pipe_size));
    if (auto r = make_pipe(out_r, out_w); !r) return fail(r.error());
    if (tuning.out_pipe_size > 0) (void)::fcntl(out_r.get(), F_SETPIPE_SZ, static_cast<int>(tuning.out_pipe_size));
    if (auto r = make_pipe(err_r, err_w); !r) return fail(r.error());
    auto pid = spawn(spec, source ? in_r.get() : -1, out_w.get(), err_w.get());
    if (!pid) return fail(pid.error());
    // in_r stays open here (close-on-exec, and closed in the child past its standard streams).
    out_w.reset();
    err_w.reset();
    Pump pump(*pid, std::move(in_r), std::move(in_w), std::move(out_r), std::move(err_r), source, sink, tuning);
    return pump.run();
}

std::string describe_exit(const ExitStatus& status, std::string_view tool) {
    if (status.code) return fmt::format("{} terminé avec le code {}", tool, *status.code);
    if (status.signal) return fmt::format("{} arrêté par le signal {}", tool, status.signal);
    return fmt::format("{} terminé sans statut connu", tool);
}

Result<ProcessOutput> run_process(const ProcessSpec& spec, std::optional<std::string_view> input) {
    ProcessOutput out;
    size_t offset = 0;
    StreamSource source = [&](char* buf, size_t cap) -> Result<size_t> {
        const size_t n = std::min(cap, input->size() - offset);
        std::copy_n(input->data() + offset, n, buf);
        offset += n;
        return n;
    };
    StreamSink sink = [&](std::string_view piece) -> Result<void> {
        out.out.append(piece);
        return {};
    };
    auto r = run_process_streaming(spec, input ? &source : nullptr, sink);
    if (!r) return fail(r.error());
    out.status = r->status;
    out.err = std::move(r->err);
    out.input_read = r->input_read;
    return out;
}

Result<void> spawn_detached(const ProcessSpec& spec) {
    auto pid = spawn_detached_child(spec);
    if (!pid) return fail(pid.error());
    // Nobody waits for the child; a thread reaps it when it ends so that it leaves no zombie.
    std::thread([p = *pid] { wait_child(p); }).detach();
    return {};
}

}  // namespace orvalis::platform

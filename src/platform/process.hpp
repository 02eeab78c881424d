#pragma once
// Child processes: started from a program path and arguments as given (never through a shell).
// The children that are run to their end (the MySQL tools) end with this program however it ends:
// each is killed when the thread that started it ends, so start them only from threads that live
// as long as the program (the runtime's). A detached child (the web server) outlives it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace orvalis::platform {

// The descriptor number at which the child finds `ProcessSpec::pass_fd`.
inline constexpr int PASSED_FD = 3;

struct ProcessSpec {
    std::filesystem::path program;
    std::vector<std::string> args;  // argv[1..]
    std::optional<std::filesystem::path> cwd;
    std::optional<std::string> argv0;  // argv[0], the program path when unset
    // A descriptor of ours that the child inherits as PASSED_FD (-1: none); every other one
    // above the standard streams stays closed in the child.
    int pass_fd = -1;
};

struct ExitStatus {
    std::optional<int> code;  // none when the child was ended by a signal
    int signal = 0;
    bool success() const { return code && *code == 0; }
};

// How a child ended, in words, for a failure text when the tool itself wrote nothing:
// "mysqldump arrêté par le signal 9", "mysqldump terminé avec le code 2".
std::string describe_exit(const ExitStatus& status, std::string_view tool);

// How much of a child's standard error is kept; the rest is read and dropped.
inline constexpr size_t KEPT_ERROR_BYTES = size_t{64} << 10;

struct ProcessOutput {
    ExitStatus status;
    std::string out;
    std::string err;         // standard error, its first KEPT_ERROR_BYTES
    bool input_read = true;  // as StreamOutput::input_read
};

// Runs the child to its end. Standard input is `input` when given, else /dev/null; standard
// output and standard error are read to their ends while the input is written (no dead-lock on
// full pipes). A launch failure answers the system's error text.
Result<ProcessOutput> run_process(const ProcessSpec& spec, std::optional<std::string_view> input = std::nullopt);

// Streaming form for large data. `source` fills the buffer and answers how many bytes it wrote
// (0 = end of input); without it standard input is /dev/null. `sink` receives standard output
// piece by piece. An error from either ends the child (SIGKILL) and is answered as is.
// A child that ends before it has read all of its input neither blocks the writing nor passes
// for one that read it: the run ends with `input_read` false.
using StreamSource = std::function<Result<size_t>(char* buf, size_t capacity)>;
using StreamSink = std::function<Result<void>(std::string_view piece)>;

struct StreamOutput {
    ExitStatus status;
    std::string err;  // standard error, its first KEPT_ERROR_BYTES
    // The child took every byte of its input from the pipe before it ended (always true without
    // input). A child that closes its outputs still gets its input for as long as it runs.
    bool input_read = true;
};

// For bulk output written in small pieces (mysqldump writes 4 KiB at a time): a larger output
// pipe, and a reader that, after a short read, pauses `gather` so that the writer fills the pipe
// without waking the reader at every write. Costs at most `gather` of latency per read.
struct StreamTuning {
    size_t out_pipe_size = 0;             // bytes; 0 keeps the system's default
    std::chrono::microseconds gather{0};  // 0: read as soon as data is there
    // For bulk input: a larger input pipe, filled in pieces of its size, so that the child
    // seldom finds it empty.
    size_t in_pipe_size = 0;  // bytes; 0 keeps the system's default
    // After a write that found the input pipe full, a pause before waiting on it again, so that
    // the writer is not woken at every page the child reads. Keep it well under the time the
    // child takes to empty the pipe.
    std::chrono::microseconds in_gather{0};
};

Result<StreamOutput> run_process_streaming(const ProcessSpec& spec, const StreamSource* source, const StreamSink& sink,
                                           const StreamTuning& tuning = {});

// Starts the child in its own session with its standard streams on /dev/null and does not wait
// for it (it is reaped by the system); it outlives this program, and gets no `pass_fd`. Only a
// failure to launch it is reported.
Result<void> spawn_detached(const ProcessSpec& spec);

}  // namespace orvalis::platform

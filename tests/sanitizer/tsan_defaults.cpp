// Run-time settings of the ThreadSanitizer build, linked into each of its programs so that a
// report fails the run however the program was started. TSAN_OPTIONS still adds to them
// (scripts/suites sets log_path so that reports of the harness processes are kept).
extern "C" {

const char* __tsan_default_options() {
    return "halt_on_error=1:second_deadlock_stack=1:suppressions=" ORVALIS_TSAN_SUPPRESSIONS;
}
}

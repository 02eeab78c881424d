// Run-time settings of the sanitizer build, linked into each of its programs so that a report
// fails the run however the program was started. ASAN_OPTIONS and friends still add to them
// (scripts/suites sets log_path so that reports of the harness processes are kept).
extern "C" {

const char* __asan_default_options() {
    return "halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1";
}

const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

const char* __lsan_default_options() { return "suppressions=" ORVALIS_LSAN_SUPPRESSIONS; }
}

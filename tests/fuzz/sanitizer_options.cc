// Linked into every fuzz target: a report of UndefinedBehaviorSanitizer stops
// the run like a crash (libFuzzer then saves the input), and every report
// carries its stack.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

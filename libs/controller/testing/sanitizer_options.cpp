// The sanitizers' defaults in the sanitized test binary, so that a report
// names files and lines however the binary is started (by CTest, by the
// whole-binary run, by hand): the symbolizer found when the build was
// configured, and the stack of an undefined-behaviour report. ASAN_OPTIONS
// and UBSAN_OPTIONS still override them.

#ifndef NORVANE_SYMBOLIZER
#define NORVANE_SYMBOLIZER ""
#endif

extern "C" const char* __asan_default_options() {
    return "external_symbolizer_path=" NORVANE_SYMBOLIZER;
}

extern "C" const char* __ubsan_default_options() {
    return "print_stacktrace=1:external_symbolizer_path=" NORVANE_SYMBOLIZER;
}

// How a stand-in writes a line: through the log of the engine when it is
// loaded into one (so a stalled output never holds the calling thread, as
// the engine's own lines never do), otherwise straight to the stream.
#pragma once
#include <cstdarg>
#include <cstdio>

extern "C" void orvx_log_stderr_text(const char* text) __attribute__((weak));
extern "C" void orvx_log_stdout_text(const char* text) __attribute__((weak));

inline void standin_log(FILE* stream, const char* text) {
    void (*hook)(const char*) = stream == stdout ? orvx_log_stdout_text : orvx_log_stderr_text;
    if (hook)
        hook(text);
    else
        fputs(text, stream);
}

inline void standin_logf(FILE* stream, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
inline void standin_logf(FILE* stream, const char* fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    standin_log(stream, line);
}

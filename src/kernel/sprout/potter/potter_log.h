/*
 * The file mover's own log writer: one line per call,
 *   <LEVEL> 0000-00-00T00:00:00.000 - text; [potter - func - file.cpp:12 (pid:0x0)]
 * (the time field is always that constant, the thread field always 0),
 * written to standard output and appended to the file named by
 * WARDENLOGFILE, or to "potter.log" in the working folder. No level filter.
 */
#ifndef POTTER_POTTER_LOG_H
#define POTTER_POTTER_LOG_H

namespace potter {

inline constexpr const char* kDebug = "DEBUG";
inline constexpr const char* kWarn = "WARN ";
inline constexpr const char* kError = "ERROR";

void potter_log(const char* level, const char* function, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace potter

#define POTTER_LOG(level, ...) ::potter::potter_log((level), __func__, __FILE__, __LINE__, __VA_ARGS__)

#endif

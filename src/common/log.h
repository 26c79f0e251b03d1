// The console log: standard output, whole lines, no time stamp.
//
// Every line the system prints goes through here. A line is queued whole for
// the log thread (LogWriter), which writes standard output, so a caller never
// waits on it: a reader that stops reading (a pipe, journald) costs lines,
// never the caller's time. The queue holds settings().logBufferBytes; lines
// past it are dropped and counted, and one line says how many once the log
// flows again. What is queued is written before the process ends (exit(), a
// return from main, std::terminate).
#pragma once

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace qx {

// Writes `text` exactly as given (no separator, no line end added). Used for
// the formatted lines, e.g. "itemWrite = {...}\n" or "error in Open() ...\n".
void logText(std::string_view text);

namespace detail {
inline void appendOperand(std::string& out, std::string_view s) { out += s; }
inline void appendOperand(std::string& out, const std::string& s) { out += s; }
inline void appendOperand(std::string& out, const char* s) { out += s; }
inline void appendOperand(std::string& out, char c) { out += c; }
inline void appendOperand(std::string& out, bool b) { out += b ? "true" : "false"; }
template <class T>
void appendOperand(std::string& out, const T& v) {
  std::ostringstream os;
  os << v;
  out += os.str();
}
}  // namespace detail

// Joins the operands by single spaces, ends the line with "\n" and writes it.
// Numbers print in decimal.
template <class... Args>
void logLine(const Args&... args) {
  std::string line;
  bool first = true;
  ((line += (first ? "" : " "), detail::appendOperand(line, args), first = false), ...);
  line += '\n';
  logText(line);
}

// Names the calling thread, for the operating system (`ps -L`, as "qx-<name>")
// and for the log's thread marks below. `name` must outlive the thread.
void setThreadName(const char* name);

// With QXGATE_LOG_THREADS set in the environment at start, every line
// begins with the name of the thread that printed it and "| " (the replay
// suite reads each thread's lines in their own order); otherwise lines are
// printed exactly as given.
bool logThreadMarks();

// Returns once every line logged before the call has reached standard
// output (or its write failed).
void flushLog();

// Lines dropped since the start because standard output took none.
uint64_t logLinesDropped();

// Replaces where log text goes (tests capture it, written on the caller's
// thread at once); nullptr restores stdout.
using LogSink = std::function<void(std::string_view)>;
void setLogSink(LogSink sink);

}  // namespace qx

#pragma once

// The application log: one process-wide logger that writes every line to standard output and
// appends it to a file, rotates the file at 20 MiB and, when the disk runs short, removes the
// oldest rotated copies. Lines read
//   "2026-01-05 08:03:09:123456 INFO  message stitcher/video_stitcher.cpp:42"
// (the source file named within the project).
// Levels: 0 ERROR, 1 INFO, 2 DEBUG; only levels up to INFO are written. A WARN line (level 3)
// is written as an INFO line is: something the run went on past, which the user should know.
//
// A line is written whole, however long. The message is written as it is, except that each
// control character in it is escaped (a newline as "\n", ESC as "\x1b", the C1 controls from
// U+0080 to U+009F as "\x80" to "\x9f"): a name quoted in a line can neither start a line of
// its own nor drive the terminal, so every line says only what its caller wrote.
//
// The file is the run's own: a regular file, appended to, or created when missing. Whatever else
// stands at its name (a FIFO, a device, a socket, a folder, or a link to one) is not written:
// "open log file fail", and the lines go to the console alone, as when the file cannot be opened.
// Each line reaches the file whole or not at all: what part of a line a full file system or the
// file size limit let in is cut off again (the first time, the line "write log file fail: REASON"
// tells the console), and later lines are tried again.
//
// The file is written by the caller; standard output (the console) by a writer thread of its
// own, from a bounded queue. No caller ever waits for the console: a console that takes nothing
// (a pipe nobody reads, a terminal paused with Ctrl-S) blocks only its writer. While the queue is
// full, its oldest lines are left out of the console copy, so the newest line (at the end of a
// run, the count line) is always there; when the console takes lines again, one line tells it
// how many it missed, and how many of them ./log holds (the libraries' messages, below, are never
// in it). The file keeps every line.
//
// What the libraries write to standard error (FFmpeg's messages, and those of the codecs it runs)
// goes through library_text() and the same rules: a writer of its own for standard error, or the
// console's writer when standard error is the console's file (a terminal, or standard output
// handed over to standard error's place). No library's message holds the thread that wrote it.
//
// The writer writes through orv_stream_writer (stream_writer.h), which judges the reader by what
// it takes. Standard output may be handed over without blocking (ssh and some launchers do so):
// while its reader is slow, the writer waits until the output takes the rest of the line, for as
// long as the reader takes something within the write limit (counted on the wait clock, so that
// the time a stopped process spends stopped does not count). A reader of a pipe or socket that
// takes a few bytes at a time takes something, though its pipe has no room yet: the bytes waiting
// in it tell (see stream_reader.h). A standard output that blocks holds its writer alone during
// the run, for as long as its reader takes nothing. Standard output may also go away while
// the program runs (a pipe whose reader quits, with SIGPIPE ignored, or a terminal that closes): a
// line that cannot be written there, or whose wait took the whole write limit, ends the writing
// to standard output for this logger, and the lines go on to the file alone.
//
// At the end, close_console() (or the destructor) waits for the console to take what is queued,
// the last line included, for as long as it takes something within each write limit; standard
// error's writer likewise, at the same time.

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// printf-style formatting into a string as long as the text needs.
std::string orv_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string orv_vformat(const char* fmt, va_list args);
// `text` with each control character written as an escape: "\n", "\r", "\t", else "\x" and two
// hex digits. The control characters are the bytes below 0x20 and DEL, the C1 controls U+0080 to
// U+009F written in UTF-8 (0xc2 0x80 to 0xc2 0x9f, escaped as "\x80" to "\x9f"), and the bytes
// 0x80 to 0x9f that are no part of a valid UTF-8 character (escaped the same way, since a
// terminal reading 8-bit controls takes them as C1 controls). Valid UTF-8 text (accents, CJK)
// stays as it is.
std::string orv_escape_controls(const std::string& text);

struct orv_console;

class orv_log {
 public:
  enum : uint8_t { LEVEL_ERROR = 0, LEVEL_INFO = 1, LEVEL_DEBUG = 2, LEVEL_WARN = 3 };

  // The most bytes of lines queued for the console while it holds a write (for 100 ms or more: it
  // takes nothing, or less than the lines come); its oldest lines are left out beyond this.
  static constexpr size_t kConsoleQueueBytes = 16 * 1024;
  // The most bytes queued at all (the console's writer has not had its turn to run).
  static constexpr size_t kConsoleQueueMostBytes = 1024 * 1024;

  // The global logger; null until init().
  static std::shared_ptr<orv_log> logger_;

  // Creates the logger for dir + "/" + name and makes it the global one, releasing any previous.
  static void init(std::string dir, std::string name);

  orv_log(std::string dir, std::string name);
  virtual ~orv_log();
  orv_log(const orv_log&) = delete;
  orv_log& operator=(const orv_log&) = delete;

  // Writes one line: time, level name, the formatted message, " file:line".
  void log(uint8_t level, const char* file, int line, const char* fmt, ...)
      __attribute__((format(printf, 5, 6)));
  // Text that goes to the console alone, as it is, in its place among the lines (what a library
  // writes to standard output); it is queued, and left out, like the lines.
  void console_text(std::string text);

  // Text that a library writes to standard error (a message of FFmpeg's), as it is: queued for
  // standard error's writer, and left out, like the lines (see above).
  void library_text(std::string text);

  // How long the console may take nothing: a line waits that long for a standard output that
  // does not block, and close_console() that long for one that does. 15 s unless set. The same
  // for standard error.
  void set_write_limit(std::chrono::milliseconds limit);
  // What the line about missed lines calls the console: "standard output" unless set (the log's
  // lines go to standard error when standard output carries the stream).
  void set_console_name(std::string name);

  // Waits until the console has taken every line queued, or has taken nothing for the write
  // limit (counted from the call, or from the last line it took), or leave_console() is called;
  // from then on the lines go to the file alone. Standard error's writer is closed the same way
  // at the same time. Called by the destructor when not before.
  void close_console();
  // Ends the writing to the console and to standard error at once (a close_console() waiting
  // returns). Safe from any thread.
  void leave_console();
  // The console is no longer written: it went away, or took nothing for the write limit, or was
  // closed.
  bool console_left() const;

 protected:
  // Free space of the file system holding `path`, in MiB, for unprivileged users; 0 on failure.
  virtual uint64_t disk_available_size(const char* path);

 private:
  void log_file_change();
  void erase_log_file();
  std::string file_path() const;

  int32_t max_size_;
  uint8_t threshold_;
  int file_;  // the log file, opened for appending; -1 when none
  bool write_failed_ = false;  // a line did not fit in the file
  std::string dir_;
  std::string name_;
  std::mutex lock_;
  // Shared with the console's writer thread, which may outlive the logger while a write to a
  // console that takes nothing holds it at the end of the process.
  std::shared_ptr<orv_console> console_;
  std::thread console_writer_;
  // Standard error's writer, made by the first library_text() when standard error is not the
  // console's file; null before, or when it is.
  std::mutex errors_lock_;
  bool errors_decided_ = false;
  std::chrono::milliseconds write_limit_{15000};
  std::shared_ptr<orv_console> errors_;
  std::thread errors_writer_;
};

// Log through the global logger with the caller's file and line; nothing happens before init().
#define ORV_LOG(level, ...)                                                       \
  do {                                                                            \
    if (orv_log::logger_) orv_log::logger_->log((level), __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)
#define ORV_LOG_ERROR(...) ORV_LOG(orv_log::LEVEL_ERROR, __VA_ARGS__)
#define ORV_LOG_INFO(...) ORV_LOG(orv_log::LEVEL_INFO, __VA_ARGS__)
#define ORV_LOG_WARN(...) ORV_LOG(orv_log::LEVEL_WARN, __VA_ARGS__)
#define ORV_LOG_DEBUG(...) ORV_LOG(orv_log::LEVEL_DEBUG, __VA_ARGS__)

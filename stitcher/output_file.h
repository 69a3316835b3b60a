#pragma once

// The output of a run as far as it is a file: taken by this run alone, written whole access unit
// by whole access unit, and an existing file kept as it was until the first panorama fits in it.
//
// claim() takes the output before anything else opens it. A regular file (an existing one, or
// one created when the path names nothing, at the end of its symbolic links when it is one whose
// target is missing, as a shell's > creates it) is locked with flock for as long as this object
// holds it, so that a second run that claims the same file, under whatever name, is refused.
//
// An existing file is written in place: it stays the same file, so its owner, group, mode, ACL,
// extended attributes, other hard links and bind mounts all stay with it. Its old content stays
// until the first access unit is known to fit: the blocks it needs are reserved first
// (fallocate) and the file size limit is checked, and only then is it written over the old
// bytes, the file cut to its length. An access unit that does not fit fails with the old file as
// it was.
//
// An output given as an inherited descriptor (the run's standard output named as /dev/stdout,
// or /dev/fd/N) is written through that descriptor as it is: at its position, in its append mode,
// never reopened, emptied, cut or renamed (only what part of an access unit a failed write left
// at its end is cut off again). A regular file behind it is locked as well.
//
// A FIFO or a device named by a path is not taken here: the writer opens it itself, as any
// output that is not a regular file. A socket cannot be opened as a file and is refused.
//
// close() removes the file claim() created while it holds no whole access unit.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>

class output_file {
 public:
  // `name`: the output as the user named it, which messages quote and the writer opens.
  explicit output_file(std::string name);
  // The output is the inherited descriptor `fd`, which this object takes over (and closes);
  // `name` is how the user named it.
  output_file(std::string name, int fd);
  ~output_file();
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  const std::string& name() const { return name_; }
  // What a writer opens when fd() is -1.
  const std::string& path() const { return name_; }

  // Takes the output for this run; later calls give the first call's answer. False when it must
  // not be written, with the reason in `error`: a socket named by a path, a file another run
  // holds, a descriptor not open for writing.
  bool claim(std::string& error);
  // The descriptor the stream goes to: a regular file claim() opened, or the inherited
  // descriptor of any kind; -1 for any other output, or one that claim() could not open.
  int fd() const { return fd_; }
  // fd() is a regular file: written with write_unit(), which never waits.
  bool regular() const { return regular_; }
  // The errno of a regular file (or a missing one) that claim() could not open, EISDIR for a
  // directory; 0 otherwise.
  int open_error() const { return open_error_; }
  // Writes one whole access unit to a regular output (see above): 0, or the errno of the write
  // that failed, with what part of the unit got in cut off again (cut_back_error() tells when
  // that failed too).
  int write_unit(const void* data, size_t size);
  // The errno of the last cut that failed, 0 when none did.
  int cut_back_error() const { return cut_back_error_; }
  // The output holds a whole access unit of this run.
  bool written() const { return written_; }
  // Ends the writing and gives up the lock; removes a file that claim() created and that holds
  // no whole access unit. Idempotent.
  void close();
  // Removes at once what close() would remove, without closing anything: for the second signal,
  // which ends the process right after. Safe from any thread.
  void abandon() const;

  // `path` with the symbolic links of its last component followed, as far as they lead, whether
  // the file at the end exists or not.
  static std::string follow_links(std::string path);
  // The descriptor that `path` names, as /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N or
  // /proc/self/fd/N (also /proc/thread-self/fd/N and /proc/PID/fd/N of this process, and
  // through symbolic links that lead to such a name), when it is open and is the file the path
  // leads to; -1 otherwise.
  static int named_descriptor(const std::string& path);
  // The descriptor number that `path` stands for by its name alone (the names above, through
  // symbolic links that lead to one), whether that descriptor is open or not; -1 for any other
  // path.
  static int descriptor_number(const std::string& path);

 private:
  bool refuse(std::string& error, const std::string& why);
  // The first access unit over an existing file's content (see above).
  int replace_content(const char* data, size_t size);
  // Cuts the file back to `length` bytes after a failed write that ended at `end`, unless
  // something else was written beyond that.
  void cut_back(off_t length, off_t end);

  std::string name_;
  bool inherited_ = false;  // fd_ is an inherited descriptor, written as it is
  bool claimed_ = false;
  std::string refused_;     // why claim() refused the output
  int open_error_ = 0;
  int fd_ = -1;             // what the stream is written to
  int lock_fd_ = -1;        // the file behind an inherited descriptor, opened to lock it
  bool regular_ = false;
  bool append_ = false;     // fd_ is in append mode
  std::string target_;      // the path with its links followed: what abandon() removes
  bool created_ = false;    // claim() created the file
  dev_t dev_ = 0;           // of the file claim() created
  ino_t ino_ = 0;
  int cut_back_error_ = 0;
  std::atomic<bool> written_{false};  // the file holds a whole access unit
  std::atomic<bool> closed_{false};
};

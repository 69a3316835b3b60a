#pragma once

// The output of a run as far as it is a file: taken by this run alone, and an existing file kept
// as it was until the first panorama is on disk in its place.
//
// claim() takes the output before anything else opens it. A regular file (an existing one, or
// one created when the path names nothing) is locked with flock for as long as this object
// holds it, so that a second run that claims the same file, under whatever name, is refused.
// An existing file that holds something is not written: the stream goes into a new file beside
// it (beside the target of a symbolic link, so that the link stays a link), made with the old
// file's permission bits and locked as well, and commit() renames it over the old file once the
// first access unit is in it. The lock thus holds across the rename: whoever opens the path
// finds a locked file before the rename and after it. Where no new file can be made beside the
// old one (a folder the run may not write to), the old file is written in place, and the writer
// empties it before the first access unit.
//
// A FIFO or a device is not taken here: the writer opens it itself, as any output that is not a
// regular file. A socket cannot be opened as a file and is refused.
//
// close() removes what the run made and what holds no whole access unit yet: the new file beside
// an existing one, or the file claim() created.

#include <sys/types.h>

#include <atomic>
#include <string>

class output_file {
 public:
  // `name`: the output as the user named it, which messages quote. `path`: what to open, when
  // the name cannot be opened as it is (the standard output, moved to another descriptor).
  explicit output_file(std::string name, std::string path = "");
  ~output_file();
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

  // Takes the output for this run; later calls give the first call's answer. False when it must
  // not be written, with the reason in `error`: a socket, or a file another run holds.
  bool claim(std::string& error);
  // The descriptor the stream of a regular file goes to (the new file until commit()); -1 for
  // any other output, or one that claim() could not open.
  int fd() const { return write_fd_; }
  // The errno of a regular file (or a missing one) that claim() could not open; 0 otherwise.
  int open_error() const { return open_error_; }
  // Why an existing file that holds something is written in place; empty when it is not.
  const std::string& in_place() const { return in_place_; }
  // After the first whole access unit: the new file, synced to disk, takes the old file's place.
  // Later calls do nothing. False with errno set when that fails; the old file is then as it was.
  bool commit();
  // Ends the writing and gives up the lock; removes what the run made that commit() did not
  // keep (see above). Idempotent.
  void close();
  // Removes at once what close() would remove, without closing anything: for the second signal,
  // which ends the process right after. Safe from any thread.
  void abandon() const;

  // `path` with the symbolic links of its last component followed, as far as they lead, whether
  // the file at the end exists or not.
  static std::string follow_links(std::string path);

 private:
  bool refuse(std::string& error, const std::string& why);

  std::string name_;
  std::string path_;
  bool claimed_ = false;
  std::string refused_;    // why claim() refused the output
  int open_error_ = 0;
  int fd_ = -1;            // the file the path named, locked
  int write_fd_ = -1;      // the file written: fd_, or the new file beside it (locked too)
  std::string target_;     // the path with its links followed: what commit() replaces
  std::string new_file_;   // the new file beside the target; empty when writing in place
  std::string in_place_;
  bool created_ = false;   // claim() created the file
  dev_t dev_ = 0;          // of the file claim() created
  ino_t ino_ = 0;
  std::atomic<bool> committed_{false};  // the file written holds a whole access unit
  std::atomic<bool> closed_{false};
};

#include "stitcher/output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// How often claim() starts again when the file it locked is no longer the one the path names.
constexpr int kClaimAttempts = 8;
// The most symbolic links followed in a row, as the kernel does.
constexpr int kMaxLinks = 40;

const char kHeld[] = "another run writes this file";

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

output_file::output_file(std::string name, std::string path)
    : name_(std::move(name)), path_(path.empty() ? name_ : std::move(path)) {}

output_file::~output_file() { close(); }

std::string output_file::follow_links(std::string path) {
  char target[PATH_MAX];
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) break;
    target[n] = '\0';
    const std::string::size_type slash = path.rfind('/');
    path = target[0] == '/' || slash == std::string::npos ? std::string(target)
                                                          : path.substr(0, slash + 1) + target;
  }
  return path;
}

bool output_file::refuse(std::string& error, const std::string& why) {
  refused_ = why;
  error = why;
  return false;
}

bool output_file::claim(std::string& error) {
  if (claimed_) {
    error = refused_;
    return refused_.empty();
  }
  claimed_ = true;
  const char* path = path_.c_str();
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    struct stat st;
    if (stat(path, &st) == 0) {
      if (S_ISSOCK(st.st_mode))
        return refuse(error, "the output is a socket, which cannot be opened as a file");
      // Not even opened here: the reader of a FIFO would take a writer that comes and goes for
      // the end of its stream.
      if (!S_ISREG(st.st_mode)) return true;
    }
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    const bool created = fd >= 0;
    // Without blocking, in case a FIFO took the file's place since.
    if (fd < 0 && errno == EEXIST) fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      if (errno != ENXIO) open_error_ = errno;  // ENXIO: a FIFO without a reader, the writer's to wait for
      return true;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return true;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // A file system without flock leaves the file unlocked; the run goes on.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      ::close(fd);
      return refuse(error, kHeld);
    }
    // Between the open and the lock, another run may have renamed its new file over the one
    // opened here: the lock then holds a file the path no longer names. Start again.
    struct stat now;
    if (stat(path, &now) != 0 || !same_file(now, st)) {
      ::close(fd);
      continue;
    }
    fd_ = write_fd_ = fd;
    created_ = created;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    target_ = follow_links(path_);
    // Something to keep: the stream goes into a new file beside the old one, the old file's
    // owner (where the run may set it) and permission bits.
    if (created || st.st_size == 0 || st.st_nlink == 0) return true;
    if (stat(target_.c_str(), &now) != 0 || !same_file(now, st)) {
      in_place_ = "its name does not lead to it";
      return true;
    }
    const std::string::size_type slash = target_.rfind('/');
    std::string name = slash == std::string::npos
                           ? "." + target_ + ".XXXXXX"
                           : target_.substr(0, slash + 1) + "." + target_.substr(slash + 1) + ".XXXXXX";
    const int made = mkostemp(&name[0], O_CLOEXEC);
    if (made < 0) {
      in_place_ = std::string("no new file can be made beside it: ") + std::strerror(errno);
      return true;
    }
    flock(made, LOCK_EX | LOCK_NB);
    if (fchown(made, st.st_uid, st.st_gid) != 0) {
      // Only root may give a file away; the file is then the run's own.
    }
    fchmod(made, st.st_mode & 07777);
    new_file_ = name;
    write_fd_ = made;
    return true;
  }
  return refuse(error, kHeld);
}

bool output_file::commit() {
  if (committed_) return true;
  if (!new_file_.empty()) {
    if (fdatasync(write_fd_) != 0 || std::rename(new_file_.c_str(), target_.c_str()) != 0)
      return false;
    // The old file is gone (its space comes free as it closes); the lock stays with the new one.
    ::close(fd_);
    fd_ = write_fd_;
  }
  committed_ = true;
  return true;
}

void output_file::abandon() const {
  if (committed_ || closed_) return;
  if (!new_file_.empty()) {
    ::unlink(new_file_.c_str());
  } else if (created_) {
    struct stat st;
    if (stat(target_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
      ::unlink(target_.c_str());
  }
}

void output_file::close() {
  if (fd_ < 0 && write_fd_ < 0) return;
  // Removed while still locked: no other run takes a file that is about to go.
  abandon();
  if (write_fd_ >= 0 && write_fd_ != fd_) ::close(write_fd_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = write_fd_ = -1;
  closed_ = true;
}

#include "stitcher/output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// The link `path` leads to, relative to the folder of `path` when it is relative; empty when
// `path` is no symbolic link.
std::string read_link(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  if (n < 0) return "";
  target[n] = '\0';
  const std::string::size_type slash = path.rfind('/');
  return target[0] == '/' || slash == std::string::npos ? std::string(target)
                                                        : path.substr(0, slash + 1) + target;
}

// The descriptor number a name of the descriptor folders stands for, by its text alone; -1
// for any other name.
int descriptor_in_name(const std::string& name) {
  if (name == "/dev/stdin") return STDIN_FILENO;
  if (name == "/dev/stdout") return STDOUT_FILENO;
  if (name == "/dev/stderr") return STDERR_FILENO;
  const std::string folders[] = {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/",
                                 "/proc/" + std::to_string(getpid()) + "/fd/"};
  for (const std::string& folder : folders) {
    if (name.compare(0, folder.size(), folder) != 0) continue;
    const std::string number = name.substr(folder.size());
    if (number.empty() || number.size() > 9 ||
        number.find_first_not_of("0123456789") != std::string::npos)
      return -1;
    return std::atoi(number.c_str());
  }
  return -1;
}

// Writes all of [data, data + size) at `offset`: 0, or the errno of the write that failed.
int write_at(int fd, const char* data, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return 0;
}

}  // namespace

output_file::output_file(std::string name) : name_(std::move(name)) {}

output_file::output_file(std::string name, int fd)
    : name_(std::move(name)), inherited_(true), fd_(fd) {}

output_file::~output_file() { close(); }

std::string output_file::follow_links(std::string path) {
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    std::string target = read_link(path);
    if (target.empty()) break;
    path = std::move(target);
  }
  return path;
}

int output_file::descriptor_number(const std::string& path) {
  std::string name = path;
  for (int hops = 0; hops <= kMaxLinks && !name.empty(); ++hops) {
    const int fd = descriptor_in_name(std::filesystem::path(name).lexically_normal().string());
    if (fd >= 0) return fd;
    // Not the descriptor links themselves: reading /proc/self/fd/N gives the file's name.
    name = read_link(name);
  }
  return -1;
}

int output_file::named_descriptor(const std::string& path) {
  const int fd = descriptor_number(path);
  // Open, and the file the path leads to (not, say, another /dev in a chroot).
  struct stat named, open;
  return fd >= 0 && fcntl(fd, F_GETFD) != -1 && fstat(fd, &open) == 0 && stat(path.c_str(), &named) == 0 &&
                 same_file(named, open)
             ? fd
             : -1;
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
  if (inherited_) {
    struct stat st;
    const int flags = fcntl(fd_, F_GETFL);
    if (fd_ < 0 || flags < 0 || fstat(fd_, &st) != 0 || (flags & O_PATH) != 0 ||
        (flags & O_ACCMODE) == O_RDONLY)
      return refuse(error, "the descriptor it names is not open for writing");
    regular_ = S_ISREG(st.st_mode);
    append_ = (flags & O_APPEND) != 0;
    if (!regular_) return true;
    // The lock goes on a description of its own: one on the inherited description would be
    // shared with whoever else holds it, and its release would release theirs. Opened for
    // reading, which writes nothing; a file this run may not read is written unlocked.
    lock_fd_ = ::open(("/proc/self/fd/" + std::to_string(fd_)).c_str(),
                      O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (lock_fd_ >= 0 && flock(lock_fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
      return refuse(error, kHeld);
    return true;
  }
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    // A symbolic link whose target does not exist yet is followed to where the file is created,
    // as a shell's > does (O_EXCL alone would take the link itself for the file).
    const std::string target = follow_links(name_);
    const char* path = target.c_str();
    struct stat st;
    if (stat(path, &st) == 0) {
      if (S_ISSOCK(st.st_mode))
        return refuse(error, "the output is a socket, which cannot be opened as a file");
      if (S_ISDIR(st.st_mode)) {
        open_error_ = EISDIR;
        return true;
      }
      // Not even opened here: the reader of a FIFO would take a writer that comes and goes for
      // the end of its stream.
      if (!S_ISREG(st.st_mode)) return true;
    }
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    const bool created = fd >= 0;
    // Without blocking, in case a FIFO took the file's place since.
    if (fd < 0 && errno == EEXIST) fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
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
    // Between the open and the lock, the file may have been replaced under its name: the lock
    // then holds a file the path no longer names. Start again.
    struct stat now;
    if (stat(name_.c_str(), &now) != 0 || !same_file(now, st)) {
      ::close(fd);
      continue;
    }
    fd_ = fd;
    regular_ = true;
    created_ = created;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    target_ = target;
    return true;
  }
  return refuse(error, kHeld);
}

void output_file::cut_back(off_t length, off_t end) {
  struct stat st;
  if (fstat(fd_, &st) == 0 && st.st_size > length && st.st_size <= end &&
      ftruncate(fd_, length) != 0)
    cut_back_error_ = errno;
  if (!append_) lseek(fd_, length, SEEK_SET);
}

int output_file::replace_content(const char* data, size_t size) {
  // The file size limit holds for writes over old bytes as well.
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      size > limit.rlim_cur)
    return EFBIG;
  struct stat st;
  if (fstat(fd_, &st) != 0) return errno;
  const off_t old = st.st_size;
  const off_t length = static_cast<off_t>(size);
  // The blocks of the whole unit, those under the old bytes (a sparse file has holes there)
  // and those beyond: reserved without changing what the file holds. A file system that cannot
  // reserve says so otherwise; the writes below then find out.
  if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, length) != 0 &&
      (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
    return errno;
  // What goes beyond the old bytes first: should it fail, cutting it off again leaves the old
  // file as it was.
  if (length > old) {
    const int err = write_at(fd_, data + old, size - static_cast<size_t>(old), old);
    if (err != 0) {
      cut_back(old, length);
      return err;
    }
  }
  // Over the old bytes, which the file system holds already.
  int err = write_at(fd_, data, static_cast<size_t>(std::min(old, length)), 0);
  if (err == 0 && length < old && ftruncate(fd_, length) != 0) err = errno;
  if (err != 0) {
    // The old content is gone in part, and no whole unit is in its place: the file holds none.
    if (ftruncate(fd_, 0) != 0) cut_back_error_ = errno;
    lseek(fd_, 0, SEEK_SET);
    return err;
  }
  lseek(fd_, length, SEEK_SET);
  return 0;
}

int output_file::write_unit(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  if (!inherited_ && !written_) {
    const int err = replace_content(bytes, size);
    if (err == 0) written_ = true;
    return err;
  }
  // Where this unit starts: the end of the file in append mode, else the descriptor's position.
  struct stat st;
  const off_t start = append_ ? (fstat(fd_, &st) == 0 ? st.st_size : -1) : lseek(fd_, 0, SEEK_CUR);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      if (start >= 0) cut_back(start, start + static_cast<off_t>(done));
      return err;
    }
    done += static_cast<size_t>(n);
  }
  written_ = true;
  return 0;
}

void output_file::abandon() const {
  if (written_ || closed_ || !created_) return;
  struct stat st;
  if (stat(target_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
    ::unlink(target_.c_str());
}

void output_file::close() {
  if (closed_) return;
  // Removed while still locked: no other run takes a file that is about to go.
  abandon();
  if (fd_ >= 0) ::close(fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
  fd_ = lock_fd_ = -1;
  closed_ = true;
}

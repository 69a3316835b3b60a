#pragma once

// What the reader of a stream (a pipe, a FIFO, a socket) takes, judged by the bytes that wait for
// it. A pipe makes room for its writer only in whole pages, and a socket only in whole buffers,
// so a reader that takes a few bytes at a time frees no room for a long time: `poll` says nothing
// while it reads on. What the reader takes shows in the bytes still waiting for it instead: those
// unread in a pipe or FIFO, those its peer has not taken from a socket.

#include <cstdint>
#include <deque>
#include <optional>

// The bytes waiting for the reader of descriptor `fd`, where they can be told:
// - a pipe or FIFO: the bytes unread in it (FIONREAD; still told once its reader has gone);
// - a Unix stream socket: the bytes in its peer's receive queue (the kernel's socket
//   diagnostics), else, where those cannot be asked, the bytes it holds for the peer (SIOCOUTQ);
// - another socket: the bytes its peer has not acknowledged (SIOCOUTQ).
// Nothing for any other file (a regular file, a terminal, a device).
// The socket diagnostics are asked through one netlink socket of the queue's own, opened once.
class orv_stream_queue {
 public:
  explicit orv_stream_queue(int fd);
  ~orv_stream_queue();
  orv_stream_queue(const orv_stream_queue&) = delete;
  orv_stream_queue& operator=(const orv_stream_queue&) = delete;
  // The bytes waiting now; nullopt where they cannot be told. Not for two threads at once.
  std::optional<uint64_t> waiting() const;

 private:
  enum class Kind { NONE, PIPE, UNIX_PEER, SOCKET };
  // Asks the socket diagnostics about the Unix socket with inode `inode` (see stream_reader.cpp).
  bool ask_unix_diag(uint32_t inode, uint32_t show, uint32_t* peer, uint32_t* queue) const;
  int fd_;
  Kind kind_ = Kind::NONE;
  uint32_t peer_inode_ = 0;  // the peer of a Unix stream socket
  int diag_ = -1;            // the netlink socket of the socket diagnostics, for a Unix socket
  mutable uint32_t sequence_ = 0;  // of the last question asked through it
};

// The account of one stream's reader, kept from what its writer did and saw (no system call):
// whether the reader took something since the writer last looked, and how many whole units
// (access units, lines) it has taken so far.
class orv_stream_reader {
 public:
  // `bytes` more were written (nothing taken by the reader since is assumed).
  void wrote(uint64_t bytes);
  // A whole unit ends at the bytes written so far. Before the first look that told the bytes
  // waiting, units are not counted: nothing could tell which of them the reader took.
  void unit_ended();
  // A look at the bytes waiting for the reader (nullopt: they cannot be told): true when fewer
  // wait than the last look and the writes since leave, so the reader took some.
  bool took(std::optional<uint64_t> waiting);
  // The whole units the reader has taken: those whose last byte lies before the bytes that
  // waited at the last look. Bytes of other writers waiting in the same pipe count as ours, so
  // this never counts a unit the reader has not taken.
  uint64_t units_taken() const { return units_taken_; }

 private:
  uint64_t written_ = 0;
  std::optional<uint64_t> waiting_;  // at the last look, plus the bytes written since
  uint64_t taken_ = 0;               // bytes the reader is known to have taken
  std::deque<uint64_t> ends_;        // where the units not known taken end, in order
  uint64_t units_taken_ = 0;
};

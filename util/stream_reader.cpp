#include "util/stream_reader.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/unix_diag.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Asks the kernel's socket diagnostics, through the netlink socket diag_, about the Unix socket
// with inode `inode`: `show` says what (UDIAG_SHOW_PEER, UDIAG_SHOW_RQLEN). Fills `peer` or `queue`
// from the answer; false when there is none (no such socket, diagnostics not in this kernel). The
// kernel answers within the send, so the answer is read without waiting; an answer to an earlier
// question (by its sequence number) is passed over.
bool orv_stream_queue::ask_unix_diag(uint32_t inode, uint32_t show, uint32_t* peer, uint32_t* queue) const {
  if (diag_ < 0) return false;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask;
  std::memset(&ask, 0, sizeof ask);
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = ++sequence_;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = ~0u;
  ask.request.udiag_ino = inode;
  ask.request.udiag_show = show;
  ask.request.udiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel;
  std::memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = sendto(diag_, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof ask)) return false;
  alignas(nlmsghdr) char answer[1024];
  for (;;) {
    const ssize_t n = recv(diag_, answer, sizeof answer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
    // A whole message header, and a message the answer holds whole.
    const auto got = static_cast<size_t>(n);
    if (got < sizeof(nlmsghdr) || h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got) return false;
    if (h->nlmsg_seq != ask.header.nlmsg_seq) continue;  // left from an earlier question
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return false;
    bool found = false;
    const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
    int attrs = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
    for (const auto* a = reinterpret_cast<const rtattr*>(msg + 1); RTA_OK(a, attrs); a = RTA_NEXT(a, attrs)) {
      if (a->rta_type == UNIX_DIAG_PEER && peer && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
        std::memcpy(peer, RTA_DATA(a), sizeof(uint32_t));
        found = true;
      } else if (a->rta_type == UNIX_DIAG_RQLEN && queue && RTA_PAYLOAD(a) >= sizeof(unix_diag_rqlen)) {
        unix_diag_rqlen rq;
        std::memcpy(&rq, RTA_DATA(a), sizeof rq);
        *queue = rq.udiag_rqueue;
        found = true;
      }
    }
    return found;
  }
}

orv_stream_queue::orv_stream_queue(int fd) : fd_(fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return;
  if (S_ISFIFO(st.st_mode)) {
    kind_ = Kind::PIPE;
    return;
  }
  if (!S_ISSOCK(st.st_mode)) return;
  kind_ = Kind::SOCKET;
  int domain = 0, type = 0;
  socklen_t length = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) return;
  length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return;
  diag_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  // The peer of a connected stream socket stays the same: asked once.
  uint32_t peer = 0, queue = 0;
  if (ask_unix_diag(static_cast<uint32_t>(st.st_ino), UDIAG_SHOW_PEER, &peer, nullptr) && peer != 0 &&
      ask_unix_diag(peer, UDIAG_SHOW_RQLEN, nullptr, &queue)) {
    kind_ = Kind::UNIX_PEER;
    peer_inode_ = peer;
    return;
  }
  if (diag_ >= 0) ::close(diag_);
  diag_ = -1;
}

orv_stream_queue::~orv_stream_queue() {
  if (diag_ >= 0) ::close(diag_);
}

std::optional<uint64_t> orv_stream_queue::waiting() const {
  int n = 0;
  switch (kind_) {
    case Kind::PIPE:
      if (ioctl(fd_, FIONREAD, &n) == 0 && n >= 0) return static_cast<uint64_t>(n);
      return std::nullopt;
    case Kind::UNIX_PEER: {
      uint32_t queue = 0;
      // A peer that has gone has taken nothing more: its queue is gone with it.
      if (ask_unix_diag(peer_inode_, UDIAG_SHOW_RQLEN, nullptr, &queue)) return queue;
      return std::nullopt;
    }
    case Kind::SOCKET:
      if (ioctl(fd_, SIOCOUTQ, &n) == 0 && n >= 0) return static_cast<uint64_t>(n);
      return std::nullopt;
    case Kind::NONE:
      break;
  }
  return std::nullopt;
}

void orv_stream_reader::wrote(uint64_t bytes) {
  written_ += bytes;
  if (waiting_) *waiting_ += bytes;
}

void orv_stream_reader::unit_ended() {
  if (!waiting_) return;
  if (written_ <= taken_) {
    ++units_taken_;
  } else {
    ends_.push_back(written_);
  }
}

bool orv_stream_reader::took(std::optional<uint64_t> waiting) {
  if (!waiting) return false;
  const bool fewer = waiting_ && *waiting < *waiting_;
  waiting_ = waiting;
  // Bytes of others in the same pipe wait there too: they only make the reader seem behind.
  taken_ = std::max(taken_, written_ - std::min(*waiting, written_));
  while (!ends_.empty() && ends_.front() <= taken_) {
    ends_.pop_front();
    ++units_taken_;
  }
  return fewer;
}

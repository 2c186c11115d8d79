// WebKit learns the process id of each web process it starts from the
// process itself: the new process sends one byte with its credentials over a
// socket, and WebKit's launcher ends the whole program (a fatal GLib error)
// when that socket closes without them, that is when the web process died on
// its first steps (killed, out of memory, a fault while loading). For the
// program that is one more crash of its page, which it reloads.
//
// The program's own receive call stands in front of the C library's: in that
// one case (an end of stream on a Unix socket that asked for credentials,
// with room for exactly one set of them) it hands WebKit the credentials of a
// process that cannot exist, so that WebKit goes on, finds the process's
// connection closed and reports the web process as crashed. A process id
// above the kernel's limit names no process: a signal WebKit sends it later
// reaches nobody.
#include "launch_guard.hpp"

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Above the kernel's largest process id (4194304).
constexpr pid_t kNoProcess = 0x7ffffff0;

using RecvMsg = ssize_t (*)(int, msghdr*, int);

RecvMsg real_recvmsg() {
  static const RecvMsg real = reinterpret_cast<RecvMsg>(::dlsym(RTLD_NEXT, "recvmsg"));
  return real;
}

bool int_option(int fd, int name, int want) {
  int v = 0;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, SOL_SOCKET, name, &v, &len) == 0 && len == sizeof v && v == want;
}

// The launcher's read of a process id that never came.
bool is_lost_process_id(int fd, const msghdr* msg, std::size_t control_room) {
  return msg->msg_controllen == 0 && control_room == CMSG_SPACE(sizeof(ucred)) && msg->msg_control &&
         msg->msg_iovlen == 1 && msg->msg_iov && msg->msg_iov[0].iov_len >= 1 && int_option(fd, SO_DOMAIN, AF_UNIX) &&
         int_option(fd, SO_PASSCRED, 1);
}

}  // namespace

extern "C" ssize_t recvmsg(int fd, msghdr* msg, int flags) {
  RecvMsg real = real_recvmsg();
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  const std::size_t control_room = msg ? msg->msg_controllen : 0;
  const ssize_t n = real(fd, msg, flags);
  if (n != 0 || !msg || !is_lost_process_id(fd, msg, control_room)) return n;
  ucred cred{};
  cred.pid = kNoProcess;
  cred.uid = ::geteuid();
  cred.gid = ::getegid();
  msg->msg_controllen = CMSG_SPACE(sizeof cred);
  cmsghdr* c = CMSG_FIRSTHDR(msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_CREDENTIALS;
  c->cmsg_len = CMSG_LEN(sizeof cred);
  std::memcpy(CMSG_DATA(c), &cred, sizeof cred);
  static_cast<char*>(msg->msg_iov[0].iov_base)[0] = 0;
  return 1;
}

namespace zelvor::shell {

// Referenced by the backend, so that the receive call above is linked in.
bool launch_guard_linked() { return true; }

}  // namespace zelvor::shell

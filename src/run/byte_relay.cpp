#include "run/byte_relay.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string readHead(int fd, std::string& rest, std::size_t maxBytes) {
  std::string got;
  char buf[4096];
  for (;;) {
    if (auto end = got.find("\r\n\r\n"); end != std::string::npos) {
      rest = got.substr(end + 4);
      got.resize(end + 4);
      return got;
    }
    if (got.size() > maxBytes) return "";
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    got.append(buf, static_cast<std::size_t>(n));
  }
}

namespace {

// Ends writing towards fd: a socket is shut down for writing, anything else closed no further.
void endWriting(int fd) {
  if (::shutdown(fd, SHUT_WR) != 0 && errno == ENOTSOCK) ::close(fd);
}

}  // namespace

void relayBytes(int a, int b, std::string_view firstToB) {
  relayBytes(a, a, b, firstToB);
}

void relayBytes(int a, int aOut, int b, std::string_view firstToB) {
  if (!firstToB.empty() && !writeAll(b, firstToB)) return;
  bool aOpen = true, bOpen = true;  // still reading from a, from b
  char buf[65536];
  while (aOpen || bOpen) {
    pollfd fds[2];
    nfds_t count = 0;
    int which[2];
    if (aOpen) {
      fds[count] = {a, POLLIN, 0};
      which[count++] = 0;
    }
    if (bOpen) {
      fds[count] = {b, POLLIN, 0};
      which[count++] = 1;
    }
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (nfds_t i = 0; i < count; i++) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = which[i] == 0 ? a : b, to = which[i] == 0 ? b : aOut;
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if (n == 0) {
        (which[i] == 0 ? aOpen : bOpen) = false;
        endWriting(to);
        continue;
      }
      if (!writeAll(to, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  }
}

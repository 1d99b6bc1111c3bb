// A datagram socket in the place systemd's would be: what a service started
// with NOTIFY_SOCKET naming it tells systemd arrives here.
#pragma once

#include <optional>
#include <string>

#include "support.h"

namespace e2e {

class NotifySocket {
 public:
  NotifySocket();  // bound in a fresh directory
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return bound_; }
  const std::string& path() const { return path_; }

  // The next message, or nullopt when none comes within the wait.
  std::optional<std::string> receive(int waitMs = 5000);

 private:
  testing_support::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace e2e

#include "client-log/detail/fd_io.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace vornalith::client_log::detail {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int flock_retrying(int fd, int op) {
  int rc;
  do
    rc = ::flock(fd, op);
  while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace vornalith::client_log::detail

/*
 * Opens an entry relative to a directory descriptor and then checks the open descriptor rather
 * than the name, so replacing the entry after the open does not change which file is judged and
 * read. A missing entry comes back as the default Missing state, other failures as Refused with a
 * reason and no bytes.
 */
#include "base/plain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"

namespace {

PlainFile refused(std::string reason) {
  PlainFile f;
  f.state = PlainFile::State::Refused;
  f.reason = std::move(reason);
  return f;
}

}  // namespace

PlainFile readPlainFileAt(int dirFd, const std::string& name, std::size_t maxBytes, OverBound over) {
  // O_NONBLOCK: a planted FIFO must not hang the open; it is refused after fstat.
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return PlainFile{};
    if (errno == ELOOP) return refused("is a symbolic link");
    return refused(errnoText(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refused(errnoText(errno));
  if (!S_ISREG(st.st_mode)) return refused("is not a regular file");
  if (over == OverBound::Refuse && static_cast<std::size_t>(st.st_size) > maxBytes)
    return refused("is larger than " + std::to_string(maxBytes) + " bytes");
  PlainFile f;
  f.state = PlainFile::State::Read;
  // One byte past the bound tells a file that grew while it was read.
  char buf[65536];
  // With a bound of 10, a file of exactly 10 bytes takes one more read to find its end and is not
  // cut. A read can overshoot the bound by up to a whole buffer, so the result is trimmed below.
  while (f.bytes.size() <= maxBytes) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refused(errnoText(errno));
    if (n == 0) break;
    f.bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (f.bytes.size() > maxBytes) {
    if (over == OverBound::Refuse) return refused("is larger than " + std::to_string(maxBytes) + " bytes");
    f.bytes.resize(maxBytes);
    f.cut = true;
  }
  return f;
}

UniqueFd openDirectoryAt(int dirFd, const std::string& name) {
  return UniqueFd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

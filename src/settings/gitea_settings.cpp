/*
 * Checks the URL, the token and the CA file in that order, and returns the first failure as an
 * error, or else a filled GiteaSettings. Each value is judged on its own first; only then does the
 * pair of URL and token decide between Enabled and a Warning. The CA file is read in full to see
 * that it holds a certificate, but only its path is kept.
 */
#include "settings/gitea_settings.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/log.h"
#include "base/text.h"

namespace {

constexpr std::size_t kMaxCAFile = 16 << 20;

bool hasBlankOrControl(std::string_view s) {
  // Unsigned, because where char is signed, bytes from 0x80 up would be negative and count as
  // below 0x20; this way UTF-8 text passes.
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

Status checkURL(std::string_view url) {
  auto bad = [&](const std::string& why) {
    return makeError("invalid VORNA_GITEA_URL=" + quote(url) + ": " + why);
  };
  size_t schemeLen;
  if (startsWithFoldAscii(url, "https://")) {
    schemeLen = 8;
  } else if (startsWithFoldAscii(url, "http://")) {
    schemeLen = 7;
  } else {
    return bad("it must begin with http:// or https://");
  }
  if (hasBlankOrControl(url)) return bad("it holds white space or control characters");
  std::string_view rest = url.substr(schemeLen);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (url.find_first_of("?#") != std::string_view::npos)
    return bad("it must not have a query or fragment; the API is at <url>/api/v1");
  // The URL is logged at start-up; credentials do not belong in it.
  if (authority.find('@') != std::string_view::npos) return bad("it must not hold a user name or password");
  if (authority.empty() || authority[0] == ':') return bad("it names no host");
  return okStatus();
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

Status checkCAFile(const std::string& path) {
  auto bad = [&](const std::string& why) {
    return makeError("cannot read VORNA_GITEA_CA_FILE=" + quote(path) + ": " + why);
  };
  FdCloser f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return bad(errnoText(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return bad(errnoText(errno));
  if (!S_ISREG(st.st_mode)) return bad("not a regular file");
  // Refuses a large file before reading it; the check in the loop covers one that grows meanwhile.
  // The limit also keeps the size within the int that BIO_new_mem_buf takes.
  if (static_cast<std::size_t>(st.st_size) > kMaxCAFile) return bad("larger than 16 MiB");
  std::string pem;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return bad(errnoText(errno));
    if (n == 0) break;
    pem.append(buf, static_cast<size_t>(n));
    if (pem.size() > kMaxCAFile) return bad("larger than 16 MiB");
  }
  // The BIO reads from pem's own buffer without a copy, so pem has to stay unchanged and outlive
  // it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) return bad("out of memory");
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();  // a file without certificates leaves an error on this thread's queue
  if (!cert) return bad("no PEM certificate in it");
  X509_free(cert);
  return okStatus();
}

}  // namespace

Result<GiteaSettings> parseGiteaSettings(std::string_view url, std::string_view token,
                                         std::string_view caFile) {
  GiteaSettings s;
  if (!url.empty()) {
    if (Status st = checkURL(url); !st.ok()) return st.error();
    s.URL = std::string(url);
    while (s.URL.back() == '/') s.URL.pop_back();
  }
  if (!token.empty()) {
    // The message leaves the value out, unlike those for the URL and the CA file, as the token is
    // a secret.
    if (hasBlankOrControl(token))
      return makeError("invalid VORNA_GITEA_TOKEN: it holds white space or control characters");
    s.Token = std::string(token);
  }
  if (!caFile.empty()) {
    s.CAFile = std::string(caFile);
    if (Status st = checkCAFile(s.CAFile); !st.ok()) return st.error();
  }
  if (!s.URL.empty() && s.Token.empty()) {
    s.Warning = "warning: VORNA_GITEA_URL is set but VORNA_GITEA_TOKEN is not: feedback on Gitea stays off";
  } else if (s.URL.empty() && !s.Token.empty()) {
    s.Warning = "warning: VORNA_GITEA_TOKEN is set but VORNA_GITEA_URL is not: feedback on Gitea stays off";
  }
  s.Enabled = !s.URL.empty() && !s.Token.empty();
  return s;
}

// Enabled is not looked at: the line says that feedback is on whatever the settings hold, so the
// caller has to check first.
std::string giteaStartupLine(const GiteaSettings& s) {
  std::string line = "feedback on Gitea is on: " + s.URL;
  if (!s.CAFile.empty()) line += " (trusting the CAs in " + s.CAFile + ")";
  return line;
}

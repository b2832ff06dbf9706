/*
 * Wraps POSIX file calls so that failures come back as errors naming the operation and the path.
 * The centre is the atomic write, which fills a temporary file beside the target and renames it
 * into place. The clean-up function recognises leftovers by the name pattern that write uses, so
 * the two must change together. System calls made while cleaning up can overwrite errno, so it is
 * saved or turned into an error first.
 */
#include "platform/fs/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace platform::fs {
namespace {

base::Error pathError(std::string_view op, const std::string& path, int err) {
  return base::Error::os(err, std::string(op) + " " + path);
}

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A write may take only part of the data or be interrupted by a signal, so it goes on with the
// rest until none is left.
base::Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(pathError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// Recurses on the parent until it meets a directory that exists, then creates downwards. stat
// follows links, so a link to a directory counts as one. The process's umask still applies to
// mode.
base::Status mkdirAll(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(pathError("mkdir", path, ENOTDIR));
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    TRY(mkdirAll(trimmed.substr(0, slash), mode));
  }
  if (::mkdir(trimmed.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Saved because the stat below may change errno.
    int err = errno;
    // Another process may have made it in the meantime.
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::fail(pathError("mkdir", path, err));
  }
  return {};
}

// False for a dangling link and for any other stat failure, such as a parent that may not be
// searched.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(pathError("open", path, errno));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::fail(pathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {
constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kTempSuffix = 6;  // mkostemp's XXXXXX

// Needs at least one character before the mark: "state.tmp-a1B2c3" matches, a bare ".tmp-a1B2c3"
// does not.
bool isTempName(std::string_view name) {
  if (name.size() <= kTempMark.size() + kTempSuffix) return false;
  auto mark = name.substr(name.size() - kTempSuffix - kTempMark.size(), kTempMark.size());
  if (mark != kTempMark) return false;
  for (char c : name.substr(name.size() - kTempSuffix)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}
}  // namespace

base::Result<int> removeStaleTemps(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::fail(pathError("open", dir, errno));
  int removed = 0;
  // One failure does not stop the sweep; the first is returned at the end in place of the count.
  std::optional<base::Error> first;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!isTempName(name)) continue;
    struct stat st {};
    // Never follow a link out of the directory.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) {
      ++removed;
    } else if (!first) {
      first = pathError("remove", join(dir, name), errno);
    }
  }
  ::closedir(d);
  if (first) return base::fail(*first);
  return removed;
}

base::Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string dir = dirOf(path);
  // Kept in the target's directory because rename cannot cross file systems. mkostemp replaces the
  // X's in place, so tmp then holds the real name.
  std::string tmp = path + std::string(kTempMark) + std::string(kTempSuffix, 'X');
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::fail(pathError("open", tmp, errno));
  auto abandon = [&](base::Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::fail(std::move(e));
  };
  // mkostemp creates the file with mode 0600; fchmod sets the wanted mode exactly, without the
  // umask.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return abandon(pathError("chmod", tmp, errno));
  if (auto st = writeAll(fd, data, tmp); !st) return abandon(st.error());
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (::fsync(fd) != 0) return abandon(pathError("sync", tmp, errno));
  // Not routed through abandon, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::fail(pathError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::fail(base::Error::os(err, "rename " + tmp + " " + path));
  }
  // The rename itself is only durable once the directory is on disk.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on an error no longer means the old content is in place: the rename has already
  // happened.
  if (dfd < 0) return base::fail(pathError("open", dir, errno));
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return base::fail(pathError("sync", dir, err));
  return {};
}

// The caller must close the descriptor. Mode matters only when the file is created, and O_APPEND
// puts each write at the current end.
base::Result<int> openAppend(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return base::fail(pathError("open", path, errno));
  return fd;
}

// Leaves one slash at the seam: "a/" and "/b" give "a/b", and "/" and "b" give "/b". An empty side
// returns the other unchanged.
std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (name.empty()) return std::string(dir);
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

}  // namespace platform::fs

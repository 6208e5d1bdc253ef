// An LD_PRELOAD library that makes file system calls fail, or kills the process, for tests of what a
// program leaves behind when its disk is full, its disk fails or it dies mid-write. It sits between the
// program and the C library's write, writev, pwrite, sendfile, copy_file_range (all "write"), fsync and
// fdatasync ("fsync"), and rename, renameat, renameat2 and link ("rename"); a call concerns a path when
// its file (found through /proc/self/fd) or one of its path arguments contains VELTRAN_FAULT_PATH (which,
// ending in "$", must end the path).
// Writes the C library makes inside its own stdio (fwrite) do not pass through here.
//
// Settings, read from the environment at the first call:
//   VELTRAN_FAULT_PATH        the substring; without it nothing is touched
//   VELTRAN_FAULT_ERRNO       the error concerned calls fail with: ENOSPC, EIO, or a number; without it
//                             (and without VELTRAN_FAULT_KILL_AT) they are only counted
//   VELTRAN_FAULT_CALLS       the kinds that fail: a comma list of write, fsync, rename (default all)
//   VELTRAN_FAULT_AFTER       how many concerned calls of those kinds succeed first (default 0)
//   VELTRAN_FAULT_KILL_AT     instead of failing: the concerned call (of any kind, counted from 1) before
//                             which the process kills itself with SIGKILL
//   VELTRAN_FAULT_COUNT_FILE  where the number of concerned calls is written when the process exits
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

enum Kind { kWrite = 1, kFsync = 2, kRename = 4 };

static struct {
  const char* path;
  int kinds;
  int error;
  long after;
  long killAt;
  const char* countFile;
} settings;
// The C library's own functions, found once.
static struct {
  __typeof__(&write) write;
  __typeof__(&writev) writev;
  __typeof__(&pwrite) pwrite;
  __typeof__(&pwrite64) pwrite64;
  __typeof__(&sendfile) sendfile;
  __typeof__(&sendfile64) sendfile64;
  __typeof__(&copy_file_range) copy_file_range;
  __typeof__(&fsync) fsync;
  __typeof__(&fdatasync) fdatasync;
  __typeof__(&rename) rename;
  __typeof__(&renameat) renameat;
  __typeof__(&renameat2) renameat2;
  __typeof__(&link) link;
} real;
static pthread_once_t once = PTHREAD_ONCE_INIT;
static atomic_long concerned;  // concerned calls so far, of any kind
static atomic_long failable;   // concerned calls of the failing kinds so far

static long number(const char* name, long fallback) {
  const char* text = getenv(name);
  return text && *text ? strtol(text, NULL, 10) : fallback;
}

#define FIND(name) real.name = (__typeof__(real.name))dlsym(RTLD_NEXT, #name)

static void readSettings(void) {
  FIND(write);
  FIND(writev);
  FIND(pwrite);
  FIND(pwrite64);
  FIND(sendfile);
  FIND(sendfile64);
  FIND(copy_file_range);
  FIND(fsync);
  FIND(fdatasync);
  FIND(rename);
  FIND(renameat);
  FIND(renameat2);
  FIND(link);
  settings.path = getenv("VELTRAN_FAULT_PATH");
  if (settings.path && !*settings.path) settings.path = NULL;
  const char* kinds = getenv("VELTRAN_FAULT_CALLS");
  settings.kinds = kinds ? 0 : kWrite | kFsync | kRename;
  if (kinds) {
    if (strstr(kinds, "write")) settings.kinds |= kWrite;
    if (strstr(kinds, "fsync")) settings.kinds |= kFsync;
    if (strstr(kinds, "rename")) settings.kinds |= kRename;
  }
  const char* error = getenv("VELTRAN_FAULT_ERRNO");
  settings.error = !error ? 0 : strcmp(error, "ENOSPC") == 0 ? ENOSPC : strcmp(error, "EIO") == 0 ? EIO : atoi(error);
  settings.after = number("VELTRAN_FAULT_AFTER", 0);
  settings.killAt = number("VELTRAN_FAULT_KILL_AT", 0);
  settings.countFile = getenv("VELTRAN_FAULT_COUNT_FILE");
}

static int holdsPart(const char* path) {
  size_t part = strlen(settings.path);
  if (settings.path[part - 1] != '$') return strstr(path, settings.path) != NULL;
  size_t length = strlen(path);
  return length >= part - 1 && strncmp(path + length - (part - 1), settings.path, part - 1) == 0;
}

// Relative paths are taken from the working folder, as the system takes them.
static int pathConcerns(const char* path) {
  if (!path) return 0;
  if (path[0] == '/') return holdsPart(path);
  char absolute[2 * PATH_MAX];
  if (!getcwd(absolute, PATH_MAX)) return 0;
  strncat(absolute, "/", sizeof absolute - strlen(absolute) - 1);
  strncat(absolute, path, sizeof absolute - strlen(absolute) - 1);
  return holdsPart(absolute);
}

static int descriptorConcerns(int fd) {
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) return 0;
  target[length] = '\0';
  return pathConcerns(target);
}

// Whether the call must fail (errno is then set); kills the process at the chosen call.
static int intercepted(int kind, int concerns) {
  if (!concerns) return 0;
  long call = atomic_fetch_add(&concerned, 1) + 1;
  if (settings.killAt > 0) {
    if (call == settings.killAt) raise(SIGKILL);
    return 0;
  }
  if (settings.error == 0 || !(settings.kinds & kind)) return 0;
  if (atomic_fetch_add(&failable, 1) < settings.after) return 0;
  errno = settings.error;
  return 1;
}

static int descriptorFails(int kind, int fd) {
  pthread_once(&once, readSettings);
  return settings.path && intercepted(kind, descriptorConcerns(fd));
}

static int pathsFail(int kind, const char* first, const char* second) {
  pthread_once(&once, readSettings);
  return settings.path && intercepted(kind, pathConcerns(first) || pathConcerns(second));
}

__attribute__((destructor)) static void writeCount(void) {
  pthread_once(&once, readSettings);
  if (!settings.countFile) return;
  int fd = open(settings.countFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char text[32];
  int length = snprintf(text, sizeof text, "%ld\n", atomic_load(&concerned));
  if (real.write(fd, text, (size_t)length) < 0) {}
  close(fd);
}


ssize_t write(int fd, const void* data, size_t count) {
  if (descriptorFails(kWrite, fd)) return -1;
  return real.write(fd, data, count);
}

ssize_t writev(int fd, const struct iovec* vectors, int count) {
  if (descriptorFails(kWrite, fd)) return -1;
  return real.writev(fd, vectors, count);
}

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
  if (descriptorFails(kWrite, fd)) return -1;
  return real.pwrite(fd, data, count, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t count, off64_t offset) {
  if (descriptorFails(kWrite, fd)) return -1;
  return real.pwrite64(fd, data, count, offset);
}

ssize_t sendfile(int out, int in, off_t* offset, size_t count) {
  if (descriptorFails(kWrite, out)) return -1;
  return real.sendfile(out, in, offset, count);
}

ssize_t sendfile64(int out, int in, off64_t* offset, size_t count) {
  if (descriptorFails(kWrite, out)) return -1;
  return real.sendfile64(out, in, offset, count);
}

ssize_t copy_file_range(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t count, unsigned flags) {
  if (descriptorFails(kWrite, out)) return -1;
  return real.copy_file_range(in, inOffset, out, outOffset, count, flags);
}

int fsync(int fd) {
  if (descriptorFails(kFsync, fd)) return -1;
  return real.fsync(fd);
}

int fdatasync(int fd) {
  if (descriptorFails(kFsync, fd)) return -1;
  return real.fdatasync(fd);
}

int rename(const char* from, const char* to) {
  if (pathsFail(kRename, from, to)) return -1;
  return real.rename(from, to);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
  if (pathsFail(kRename, from, to)) return -1;
  return real.renameat(fromFolder, from, toFolder, to);
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
  if (pathsFail(kRename, from, to)) return -1;
  return real.renameat2(fromFolder, from, toFolder, to, flags);
}

int link(const char* from, const char* to) {
  if (pathsFail(kRename, from, to)) return -1;
  return real.link(from, to);
}

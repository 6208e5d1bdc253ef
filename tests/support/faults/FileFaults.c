// A preloaded library (LD_PRELOAD) that makes chosen file calls of a program fail, as a full or failing
// disk would. VELTRAN_FILE_FAULT="<call>:<error>:<path part>[:<skip>]" fails every `call` (write, which
// covers writev; fsync, which covers fdatasync; rename) on a file whose path holds `path part` (for
// rename, either path; a part ending in "$" must end the path) with errno `error` (ENOSPC or EIO),
// after letting the first `skip` such calls through. Calls the fault does not name go to the C library
// unchanged.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

static struct {
  char call[16];
  int error;
  char part[512];
  long skip;
} fault;
static pthread_once_t loaded = PTHREAD_ONCE_INIT;

static void load(void) {
  const char* text = getenv("VELTRAN_FILE_FAULT");
  char error[16] = "";
  if (!text || sscanf(text, "%15[^:]:%15[^:]:%511[^:]:%ld", fault.call, error, fault.part, &fault.skip) < 3) {
    fault.call[0] = '\0';
    return;
  }
  fault.error = strcmp(error, "EIO") == 0 ? EIO : ENOSPC;
}

static int names(const char* call) {
  pthread_once(&loaded, load);
  return strcmp(fault.call, call) == 0;
}

static int holdsPart(const char* path) {
  if (!path) return 0;
  size_t length = strlen(fault.part);
  if (length == 0 || fault.part[length - 1] != '$') return strstr(path, fault.part) != NULL;
  size_t pathLength = strlen(path);
  return pathLength >= length - 1 && strncmp(path + pathLength - (length - 1), fault.part, length - 1) == 0;
}

// Counts a call the fault names against the calls let through; true once they are used up.
static int due(void) { return __atomic_fetch_sub(&fault.skip, 1, __ATOMIC_SEQ_CST) <= 0; }

static int failingOn(const char* call, int descriptor) {
  if (!names(call)) return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
  ssize_t length = readlink(link, path, sizeof path - 1);
  if (length < 0) return 0;
  path[length] = '\0';
  return holdsPart(path) && due();
}

static int fail(void) {
  errno = fault.error;
  return -1;
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int descriptor, const void* data, size_t size) {
  if (failingOn("write", descriptor)) return fail();
  return REAL(write)(descriptor, data, size);
}

ssize_t writev(int descriptor, const struct iovec* pieces, int count) {
  if (failingOn("write", descriptor)) return fail();
  return REAL(writev)(descriptor, pieces, count);
}

int fsync(int descriptor) {
  if (failingOn("fsync", descriptor)) return fail();
  return REAL(fsync)(descriptor);
}

int fdatasync(int descriptor) {
  if (failingOn("fsync", descriptor)) return fail();
  return REAL(fdatasync)(descriptor);
}

int rename(const char* from, const char* to) {
  if (names("rename") && (holdsPart(from) || holdsPart(to)) && due()) return fail();
  return REAL(rename)(from, to);
}

// A tiny FUSE file system for the fault run: an empty root directory whose statfs answers with
// fixed figures (block size 4096, 1000 blocks, 300 free, 250 available) until the file named by
// the first argument exists, and from then on never returns, as an unresponsive network mount.
//
//   fault_hangfs HANG_FLAG_FILE MOUNTPOINT [fuse options]
//
// Runs in the foreground; killing it aborts the stuck calls, fusermount3 -u -z removes the mount.

#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string hangFlag;

int getAttributes(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  st->st_mode = S_IFDIR | 0755;
  st->st_nlink = 2;
  return 0;
}

int readDirectory(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                  fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int statFileSystem(const char*, struct statvfs* st) {
  if (::access(hangFlag.c_str(), F_OK) == 0) {
    for (;;) ::pause();
  }
  std::memset(st, 0, sizeof *st);
  st->f_bsize = 4096;
  st->f_frsize = 4096;
  st->f_blocks = 1000;
  st->f_bfree = 300;
  st->f_bavail = 250;
  st->f_namemax = 255;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  hangFlag = argv[1];
  fuse_operations ops{};
  ops.getattr = getAttributes;
  ops.readdir = readDirectory;
  ops.statfs = statFileSystem;
  // Foreground and multi-threaded: a stuck statfs holds one worker, the others stay free.
  std::vector<char*> args = {argv[0], const_cast<char*>("-f")};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}

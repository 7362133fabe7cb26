/*
 * Follows raw descriptor numbers through scope end, move, reset and release of a UniqueFd, asking
 * the kernel whether each is still open.
 */
#include "types/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace nodeagent {
namespace {

// The answer holds only until another open reuses the number.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesOnceOnEveryWayOut) {
  int raw = openNull();
  { UniqueFd fd(raw); }
  EXPECT_FALSE(isOpen(raw));

  raw = openNull();
  UniqueFd first(raw);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(second.get(), raw);
  // Opened while raw is still held, so the two numbers differ and each close can be seen
  // separately.
  const int other = openNull();
  second = UniqueFd(other);  // the old descriptor goes when a new one is moved in
  EXPECT_FALSE(isOpen(raw));
  second.reset();
  EXPECT_FALSE(isOpen(other));
  EXPECT_FALSE(second);
}

TEST(UniqueFd, ReleaseHandsOverWithoutClosing) {
  const int raw = openNull();
  int taken;
  {
    UniqueFd fd(raw);
    taken = fd.release();
    EXPECT_FALSE(fd);
  }
  EXPECT_EQ(taken, raw);
  EXPECT_TRUE(isOpen(raw));
  ::close(raw);
}

}  // namespace
}  // namespace nodeagent

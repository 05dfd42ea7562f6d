/*
 * Exercises the locks at three levels: names and the shared object, guards within one process, and
 * a second process that is killed while holding a lock. Each test points XDG_RUNTIME_DIR at its
 * own temporary folder before it creates a lock. The table of locks outlives a single test, but
 * its references are weak, so a finished test leaves no living object behind.
 */
#include "ostrel/named_lock/named_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include "ostrel/test_support/temp_dir.hpp"

namespace ostrel::named_lock {
namespace {

using K = NamedLockErrorKind;

class NamedLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  // Must stay declared before root_, which is initialised from it.
  test_support::TempDir dir_{"ostrel-locks"};
  std::filesystem::path root_ = dir_.path();
};

TEST_F(NamedLocks, NamesAreCheckedBeforeAnythingIsCreated) {
  struct Row {
    std::string name;
    K kind;
  };
  // The explicit length 3 keeps the NUL and the "b" after it; a plain literal would end at "a".
  const Row rows[] = {{"", K::EmptyName},           {"a/b", K::InvalidCharacter}, {"a\\b", K::InvalidCharacter},
                      {std::string("a\0b", 3), K::InvalidCharacter}, {"..", K::InvalidCharacter},
                      {".", K::InvalidCharacter}};
  for (const auto& r : rows) {
    auto l = named_lock_create(r.name, false);
    ASSERT_FALSE(l) << r.name;
    EXPECT_EQ(l.error().kind, r.kind) << r.name;
  }
  // The missing folder proves that the refusals came before named_lock_dir ran.
  EXPECT_FALSE(std::filesystem::exists(root_ / "ostrel"));
  EXPECT_EQ(named_lock_create("", false).error().text(), "Name must not be empty");
  EXPECT_EQ(named_lock_create("a/b", false).error().text(), "Invalid character in name");
  // 300 characters pass the name checks but exceed the 255 bytes a file name may have, so the
  // error comes from open.
  auto too_long = named_lock_create(std::string(300, 'x'), false);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, K::CreateFailed);
  EXPECT_EQ(too_long.error().text(), "Failed to create named lock: File name too long");
  EXPECT_TRUE(named_lock_create("weird name: \xC3\xA9 *?", false));
}

TEST_F(NamedLocks, OneObjectPerNameAndOneGuardPerObject) {
  auto a = named_lock_create("same", false);
  auto b = named_lock_create("same", true);  // mode ignored: the same object
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_FALSE((*b)->multithreaded());
  EXPECT_EQ((*a)->full_name(), "Global\\same");
  {
    auto g = named_lock_try_lock(*a);
    ASSERT_TRUE(g);
    auto second = named_lock_try_lock(*b);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, K::WouldBlock);
    EXPECT_EQ(second.error().text(), "Named lock would block");
  }
  // The guard in the block above is gone, and this temporary one is released at the end of the
  // statement.
  EXPECT_TRUE(named_lock_try_lock(*a));
  const auto mode = std::filesystem::status(root_ / "ostrel/locks").permissions() & std::filesystem::perms::all;
  EXPECT_EQ(mode, std::filesystem::perms::owner_all);
}

TEST_F(NamedLocks, AGuardMayBeReleasedOnAnotherThread) {
  auto l = named_lock_create("moving", true);
  ASSERT_TRUE(l);
  auto g = named_lock_try_lock(*l);
  ASSERT_TRUE(g);
  // The lambda is mutable because a const captured guard could not be moved into gone, whose end
  // releases the lock on that thread.
  std::thread([g = std::move(*g)]() mutable { NamedLockGuard gone = std::move(g); }).join();
  EXPECT_TRUE(named_lock_try_lock(*l));
}

// A child process takes the lock and reports it through a pipe; it is then killed.
pid_t child_holding(const std::string& name, int& ready_fd) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  // The child opens the lock file itself after the fork. A descriptor inherited from the parent
  // would share one flock between both, and the parent's try would succeed.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto l = named_lock_create(name, false);
    auto g = l ? named_lock_try_lock(*l) : Result<NamedLockGuard>(std::unexpected(l.error()));
    char c = g ? 'y' : 'n';
    (void)::write(fds[1], &c, 1);
    // Keeps the guard alive and the child out of the test runner until it is killed.
    for (;;) ::pause();
  }
  ::close(fds[1]);
  ready_fd = fds[0];
  return pid;
}

TEST_F(NamedLocks, AnotherProcessHoldsThenDies) {
  int ready = -1;
  pid_t pid = child_holding("shared", ready);
  ASSERT_GT(pid, 0);
  char c = 0;
  // Blocks until the child has reported its try, so the parent cannot get to the lock first.
  ASSERT_EQ(::read(ready, &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // The object of the first round is gone before the second, so the second mode really takes
  // effect.
  for (bool multithreaded : {false, true}) {
    auto l = named_lock_create("shared", multithreaded);
    ASSERT_TRUE(l);
    auto g = named_lock_try_lock(*l);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().kind, K::WouldBlock);
  }
  // Killed while holding it: the lock is free at once.
  ::kill(pid, SIGKILL);
  int status = 0;
  // Waiting for the child's end ensures that its descriptors are closed, and with them the flock,
  // before the next try.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  auto l = named_lock_create("shared", true);
  ASSERT_TRUE(l);
  EXPECT_TRUE(named_lock_try_lock(*l));
  ::close(ready);
}

}  // namespace
}  // namespace ostrel::named_lock

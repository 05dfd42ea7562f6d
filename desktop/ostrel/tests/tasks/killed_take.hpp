#pragma once
// A take whose recording was killed: ffmpeg writes a fragmented MP4 in real time and is killed
// with SIGKILL once some whole fragments have reached the disk, as a recorder that crashed
// mid-take leaves its file.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::app::testing {

// The number of "moof" boxes in the file (one per fragment begun).
inline size_t moof_count(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  size_t n = 0;
  for (size_t at = bytes.find("moof"); at != std::string::npos; at = bytes.find("moof", at + 4)) ++n;
  return n;
}

// Records 160x120 test video at 30 frames per second into `take`, in fragments of 8 frames, and
// kills the recorder once `whole_fragments` whole fragments are on disk (the next has begun).
// Waits on the file's content, never on a fixed time.
inline ::testing::AssertionResult record_killed_take(const std::filesystem::path& take, size_t whole_fragments) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-re", "-f", "lavfi", "-i",
                                   "testsrc2=size=160x120:rate=30", "-t", "60", "-c:v", "libx264", "-preset", "ultrafast",
                                   "-tune", "zerolatency", "-g", "8",
                                   "-flush_packets", "1", "-movflags", "frag_keyframe+empty_moov", take.string()};
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, cargv.data(), environ) != 0)
    return ::testing::AssertionFailure() << "ffmpeg could not be started";
  int status = 0;
  while (!std::filesystem::exists(take) || moof_count(take) < whole_fragments + 1) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return ::testing::AssertionFailure() << "ffmpeg ended before the fragments were written, status " << status;
    std::this_thread::yield();
  }
  if (::kill(pid, SIGKILL) != 0) return ::testing::AssertionFailure() << "ffmpeg could not be killed";
  ::waitpid(pid, &status, 0);
  if (!WIFSIGNALED(status)) return ::testing::AssertionFailure() << "ffmpeg was not ended by the signal";
  return ::testing::AssertionSuccess();
}

}  // namespace ostrel::app::testing

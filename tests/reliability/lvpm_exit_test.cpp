// A host that exits while its threads still run operations and read their
// answers (lvpm_exit_host.c) must end cleanly every time. What goes wrong
// shows only at one moment of the exit, so the host runs many times.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

extern char **environ;

namespace {

int runs() {
  const char *v = std::getenv("LVPM_EXIT_RUNS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 200;
}

constexpr int kNotStarted = -1;
constexpr int kTimedOut = -2;

// The host's wait status for one run, kNotStarted, or kTimedOut when it
// had not ended after 60 s: a sanitizer that reports an error while the
// process exits can wait forever for a lock the exit holds.
int run_host() {
  char host[] = LVPM_EXIT_HOST;
  char lib[] = LVPM_PLUGIN_PATH;
  char *argv[] = {host, lib, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, host, nullptr, nullptr, argv, environ) != 0)
    return kNotStarted;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return kTimedOut;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status;
}

std::string describe(int status) {
  if (status == kNotStarted) return "not started";
  if (status == kTimedOut) return "still running after 60 s";
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

TEST(Exit, WhileThreadsRunOperationsNeverCrashes) {
  const int n = runs();
  int failed = 0;
  std::string first;
  for (int i = 0; i < n; ++i) {
    const int status = run_host();
    if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
    if (failed++ == 0) first = "run " + std::to_string(i) + ": " + describe(status);
  }
  EXPECT_EQ(failed, 0) << failed << " of " << n << " runs failed; first "
                       << first;
}

}  // namespace

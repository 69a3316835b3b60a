#pragma once

// Shell command lines of the tests. Every path (and any other text not written for the shell)
// goes into a command line through shellQuoted, whatever folder the checkout or the temporary
// files are in; runShell hands the line to sh as it is, with no quoting of its own around it.
// A nested shell (sh -c, unshare ... sh -c) takes its paths as arguments ("$0", "$1", "$@"),
// so that they are quoted once, on the outer line.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace orv_test {

// `text` as one word of a POSIX shell command line, whatever it holds (blanks, quotes, `$`,
// backslashes, letters beyond ASCII): between single quotes, each single quote in it written
// as '\''.
inline std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// How long a test waits for anything (a command line, a run of a program, a line in a file, a
// state of a process) before it takes it for a hang. It only ever guards against a hang: far
// longer than anything a test waits for takes on the most loaded machine, so that no verdict
// rests on the machine's speed (the suite's own time limit per test usually ends a hung test
// first). Tests stretch it further by ORV_TEST_TIMEOUT_SCALE where they take that factor.
constexpr int kHangGuardS = 1800;

struct ShellRun {
  int status = -1;  // exit code of the command line, -1 when it did not exit by itself
  std::string output;
};

// Runs `command` with `sh -c`, at most `timeout_s` seconds (then SIGTERM, and SIGKILL 2 s
// later: a guard against a hang, see kHangGuardS), and collects what it writes to standard output, and to standard error with
// `with_errors` (else standard error is discarded).
inline ShellRun runShell(const std::string& command, int timeout_s, bool with_errors) {
  ShellRun r;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (with_errors)
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{"timeout", "-k", "2", std::to_string(timeout_s), "sh", "-c", command};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "timeout", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  char chunk[4096];
  for (ssize_t n; spawned == 0 && ((n = read(out[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR));)
    if (n > 0) r.output.append(chunk, static_cast<size_t>(n));
  close(out[0]);
  if (spawned != 0) return r;
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

}  // namespace orv_test

#pragma once

// Pools that size themselves by the cores a process may run on are checked in a fresh process
// of the test program, started under a mask of two cores: a probe in the program, woken by an
// environment variable, checks the pool before any test runs and exits with its finding.

#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orv_test {

// Cores this process may run on.
inline int affinityCores() {
  cpu_set_t mine;
  return sched_getaffinity(0, sizeof mine, &mine) == 0 ? CPU_COUNT(&mine) : 1;
}

// Runs this test program again (named `program` in its argument list, told only to list its
// tests) on two of this process's cores, with `variable` set to "2" and `unset`, when given,
// removed from its environment. The exit status of the probe: 0 when the pool had the size
// the variable names; 2 when the mask could not be set, 3 when the program could not be run
// again, -1 when the child did not end by itself. Needs at least two cores (affinityCores).
inline int probeOnTwoCores(const char* program, const char* variable, const char* unset = nullptr) {
  cpu_set_t mine, two;
  if (sched_getaffinity(0, sizeof mine, &mine) != 0 || CPU_COUNT(&mine) < 2) return 2;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) CPU_SET(cpu, &two), ++taken;
  }
  const pid_t child = fork();
  if (child == -1) return 3;
  if (child == 0) {
    alarm(120);  // a hang ends the child instead of the test run
    if (sched_setaffinity(0, sizeof two, &two) != 0) _exit(2);
    if (unset != nullptr) unsetenv(unset);
    setenv(variable, "2", 1);
    execl("/proc/self/exe", program, "--gtest_list_tests", static_cast<char*>(nullptr));
    _exit(3);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace orv_test

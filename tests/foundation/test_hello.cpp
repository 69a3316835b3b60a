/*
 * Runs the hello program through the shell with several argument lists and expects exactly one
 * line, hello, with exit status 0 each time.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell.h"

namespace {

struct RunResult {
  std::string out;
  int status = -1;
};

// Runs the program with `args`, a piece of command line.
RunResult run(const std::string& args) {
  // Quoting the path keeps spaces in it intact, and passing false leaves standard error out of the
  // output.
  const orv_test::ShellRun r = orv_test::runShell(orv_test::shellQuoted(HELLO_EXE) + " " + args, orv_test::kHangGuardS, false);
  return RunResult{r.output, r.status};
}

}  // namespace

TEST(Hello, PrintsOneLineWhateverTheArguments) {
  for (const char* args : {"", "a b c", "--help", "-w 10 -h 20"}) {
    SCOPED_TRACE(args);
    RunResult r = run(args);
    EXPECT_EQ(r.out, "hello\n");
    EXPECT_EQ(r.status, 0);
  }
}

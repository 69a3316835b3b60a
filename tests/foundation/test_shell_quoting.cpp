// The tests' command lines: any text goes through shellQuoted and comes out of the shell as it
// went in, on the outer line and in a nested shell that takes it as an argument.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell.h"

namespace {

using orv_test::runShell;
using orv_test::shellQuoted;

const std::vector<std::string> kAwkward = {
    "",
    "plain",
    "my work",
    "it's",
    "''",
    "'\\''",
    "say \"hi\"",
    "$HOME and ${PATH} and $(id) and `id`",
    "back\\slash\\",
    "semi;colon & amp | pipe > out < in",
    "glob * ? [a-z]",
    "-n",
    "tab\tand\nnewline",
    "my w\u00f6rk $x 'q'",
    "~",
};

TEST(ShellQuoted, ComesOutOfTheShellAsItWentIn) {
  for (const std::string& text : kAwkward) {
    SCOPED_TRACE(text);
    const orv_test::ShellRun outer = runShell("printf %s " + shellQuoted(text), orv_test::kHangGuardS, true);
    EXPECT_EQ(outer.status, 0);
    EXPECT_EQ(outer.output, text);
    // A nested shell takes it as its argument, quoted once on the outer line.
    const orv_test::ShellRun nested = runShell("sh -c 'printf %s \"$1\"' sh " + shellQuoted(text), orv_test::kHangGuardS, true);
    EXPECT_EQ(nested.status, 0);
    EXPECT_EQ(nested.output, text);
  }
}

TEST(RunShell, GivesTheStatusAndStandardErrorOnlyWhenAsked) {
  const orv_test::ShellRun both = runShell("echo out; echo err >&2; exit 3", orv_test::kHangGuardS, true);
  EXPECT_EQ(both.status, 3);
  EXPECT_EQ(both.output, "out\nerr\n");
  const orv_test::ShellRun out = runShell("echo out; echo err >&2", orv_test::kHangGuardS, false);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.output, "out\n");
  // The time limit ends a command that hangs: timeout's status 124.
  EXPECT_EQ(runShell("sleep 30", 1, true).status, 124);
}

}  // namespace

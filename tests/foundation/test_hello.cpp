#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct RunResult {
  std::string out;
  int status = -1;
};

RunResult run(const std::string& args) {
  RunResult r;
  const std::string cmd = std::string(HELLO_EXE) + " " + args;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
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

// The server-under-test helper, with a shell script standing in for the server.
#include "testsupport/server_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using testsupport::ServerProcess;
using namespace std::chrono_literals;

ServerProcess::Options shell(const std::string& script) {
  ServerProcess::Options o;
  o.binary = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

TEST(ServerProcess, WaitsForTheListeningLineAndCapturesBothStreams) {
  // The exec makes sleep take over the shell's pid, so the kill below hits the process that holds
  // the output streams. Without it, sleep could outlive its shell.
  auto o = shell("echo starting; echo oops >&2; sleep 0.05; echo 'Listening on [::]:3000'; exec sleep 30");
  ServerProcess p(o);
  p.wait_ready(5s);
  EXPECT_EQ(p.stdout_text(), "starting\nListening on [::]:3000\n");
  EXPECT_EQ(p.stderr_text(), "oops\n");
  // With a 10 ms limit, nullopt means the process is still running, so readiness did not depend on
  // its exit.
  EXPECT_EQ(p.wait_exit(10ms), std::nullopt);
  p.kill();
  // Death by a signal is reported the way shells do it, as 128 plus the signal number: SIGKILL is
  // 9, giving 137.
  EXPECT_EQ(p.wait_exit(1s), 128 + 9);
}

TEST(ServerProcess, LineMustBeWholeAndExitEndsTheWait) {
  // A longer line that only contains the text does not count; exit ends the wait early.
  auto o = shell("echo 'not Listening on [::]:3000 yet'; echo 'Listening on [::]:30001'; exit 101");
  ServerProcess p(o);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.wait_for_line(ServerProcess::listening_line, 10s));
  // A false result alone could also come from the 10 s timeout; staying under 5 s shows that the
  // exit ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(p.wait_exit(5s), 101);
  EXPECT_THROW(p.wait_ready(10ms), std::runtime_error);
}

TEST(ServerProcess, EnvironmentAndWorkingFolder) {
  ::setenv("QUORVEL_SUPPORT_INHERITED", "yes", 1);
  ::setenv("QUORVEL_SUPPORT_REMOVED", "yes", 1);
  // The form ${NAME-unset} prints "unset" only when the variable does not exist, so a variable
  // that is merely empty would show up as a different line.
  auto o = shell("echo \"$QUORVEL_SUPPORT_INHERITED|${QUORVEL_SUPPORT_REMOVED-unset}|$SET_HERE|$(pwd)\"");
  o.env = {{"QUORVEL_SUPPORT_REMOVED", std::nullopt}, {"SET_HERE", "a b=c"}};
  o.workdir = std::filesystem::temp_directory_path();
  ServerProcess p(o);
  EXPECT_EQ(p.wait_exit(5s), 0);
  // The process has already exited here, so its captured output must remain searchable afterwards.
  EXPECT_TRUE(p.wait_for_line("yes|unset|a b=c|" + o.workdir, 5s)) << p.stdout_text();

  o.inherit_environment = false;
  o.env = {};
  ServerProcess clean(o);
  EXPECT_EQ(clean.wait_exit(5s), 0);
  // Without inheritance the first and third fields come out empty, giving "|unset||" before the
  // folder.
  EXPECT_TRUE(clean.wait_for_line("|unset||" + o.workdir, 5s)) << clean.stdout_text();
}

TEST(ServerProcess, DestructorKillsTheProcess) {
  pid_t pid;
  {
    ServerProcess p(shell("exec sleep 30"));
    pid = p.pid();
  }
  // Signal 0 delivers nothing and only checks that the pid exists. A killed child that nobody
  // waited for would still be found, and the call would return 0.
  EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
}

TEST(ServerProcess, MissingBinaryIsAnError) {
  ServerProcess::Options o;
  o.binary = "/nonexistent/quorvel-backend";
  EXPECT_THROW(ServerProcess p(o), std::runtime_error);
}

}  // namespace

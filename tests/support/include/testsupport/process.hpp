#pragma once
// Starting child processes from tests: posix_spawn with an explicit environment, working
// folder and standard streams.

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program path
  std::vector<std::string> env;   // complete environment, "KEY=value" each
  std::string workdir;            // empty: the current one
  int stdin_fd = -1;              // -1: /dev/null
  int stdout_fd = -1;             // -1: inherited
  int stderr_fd = -1;             // -1: inherited
  bool new_session = false;       // own session, out of reach of the terminal's signals
};

// Starts the process; throws std::runtime_error when it cannot be started.
pid_t spawn(const SpawnOptions& options);

// Runs a command to its end; stdout and stderr go to `output`. Returns the exit status
// (128 + signal number when it was killed).
int run_command(const std::vector<std::string>& argv, std::string& output, const std::string& workdir = {});

// The current environment as "KEY=value" entries.
std::vector<std::string> current_environment();

// Exit status from a waitpid status word.
int exit_status(int wait_status);

// The full path of a program on PATH, since spawn() does not search PATH; /usr/bin/<name>
// when no folder of PATH has it.
std::string find_program(const std::string& name);

}  // namespace testsupport

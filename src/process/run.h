// Running a helper program: by absolute path, with an argument vector (never
// through a shell), bound to a context, with its standard output captured up
// to a limit. Standard input is /dev/null; standard error is /dev/null or
// joins the captured output. The program inherits no descriptor but these.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tavro::process {

struct Command {
  std::string path;               // absolute path of the program
  std::vector<std::string> args;  // arguments after the program name
  size_t max_output = 1u << 20;   // bytes of standard output kept; the rest is read and dropped
  bool merge_stderr = false;      // standard error goes into the captured output too
};

struct Exit {
  int code = 0;            // exit code; -1 when the program was ended by a signal
  bool signaled = false;   // ended by a signal (also when killed because the context ended)
  bool truncated = false;  // the output went past max_output
  std::string output;      // standard output, at most max_output bytes
};

// Runs the command and waits for it. The program is killed (SIGKILL) when the
// context ends; the result is then a signaled exit. Fails when the program
// cannot be started (a relative path is refused).
base::Result<Exit> Run(const base::Context& ctx, const Command& cmd);

// The first of the given absolute paths that names an executable file, else
// the first path.
std::string FirstExecutable(const std::vector<std::string>& candidates);

}  // namespace tavro::process

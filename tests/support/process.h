// Runs a program as a child process with its standard input fed from a
// string and its standard output and error captured separately, for tests of
// the real binaries. The child is killed when it outlives its time limit, so
// a hang shows up as a failure instead of a stuck suite. A child can also
// start the way a caller may leave it: a standard stream closed, nobody
// reading its output, a file-size limit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

struct ProcessResult {
  int exitStatus = -1;    // WEXITSTATUS, or -1 when the child did not exit normally
  bool timedOut = false;  // killed after the time limit
  std::string out;
  std::string err;
};

// A child started with startProcess: its standard input stays open for the
// test to write to until finishProcess.
struct ChildProcess {
  pid_t pid = -1;
  int input = -1;   // write end of the child's standard input; -1 when it has none
  int output = -1;  // read ends of its standard output and error; -1 when not captured
  int error = -1;

  // Writes `text` to the child's standard input (small texts only: a key press).
  // A child that has already ended without reading makes the write fail;
  // the SIGPIPE it raises is held back and taken, or it would end the test.
  void type(const std::string& text) const {
    sigset_t pipeSignal;
    sigset_t before;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    if (write(input, text.data(), text.size()) < 0 && errno == EPIPE) {
      const timespec now = {0, 0};
      while (sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
};

// How the child's standard streams and limits are set up just before the
// exec; the default is a pipe on each of the three.
struct ProcessSetup {
  bool inputFromNull = false;        // standard input: /dev/null, nothing for type()
  bool outputReaderGone = false;     // standard output: a pipe whose reader is gone
                                     // before the child starts (its first write fails)
  std::vector<int> closed;           // descriptors closed last (after 0, 1, 2 are set)
  rlim_t fileLimit = RLIM_INFINITY;  // RLIMIT_FSIZE, soft and hard
};

// Starts args[0] (a path, no search) with `args`. Returns a child with
// pid -1 when the pipes cannot be made; a program that cannot be run exits 127.
inline ChildProcess startProcess(const std::vector<std::string>& args,
                                 const ProcessSetup& setup = {}) {
  // Close-on-exec, so that a child started from another thread at the same
  // time cannot keep these pipes open (the child's own copies on 0, 1 and 2
  // are made by dup2, which clears the flag).
  int inPipe[2] = {-1, -1}, outPipe[2], errPipe[2];
  if ((!setup.inputFromNull && pipe2(inPipe, O_CLOEXEC) != 0) || pipe2(outPipe, O_CLOEXEC) != 0 ||
      pipe2(errPipe, O_CLOEXEC) != 0) {
    return {};
  }
  if (setup.outputReaderGone) {
    close(outPipe[0]);
    outPipe[0] = -1;
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int input = setup.inputFromNull ? open("/dev/null", O_RDONLY | O_CLOEXEC) : inPipe[0];
    dup2(input, STDIN_FILENO);
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    for (int fd : setup.closed) close(fd);
    if (setup.fileLimit != RLIM_INFINITY) {
      const rlimit limit = {setup.fileLimit, setup.fileLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (inPipe[0] >= 0) close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  ChildProcess child;
  child.pid = pid;
  child.input = inPipe[1];
  child.output = outPipe[0];
  child.error = errPipe[0];
  return child;
}

// Closes the child's standard input, collects its output until it ends and
// returns how it ended; kills it once `timeLimitMs` have passed.
inline ProcessResult finishProcess(ChildProcess& child, int timeLimitMs = 60000) {
  const pid_t pid = child.pid;
  if (child.input >= 0) close(child.input);
  child.input = -1;

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeLimitMs);
  pollfd fds[2] = {{child.output, POLLIN, 0}, {child.error, POLLIN, 0}};
  int open = (child.output >= 0) + (child.error >= 0);  // poll passes over the others
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[4096];
      const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.out : result.err).append(chunk, chunk + got);
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

inline ProcessResult runProcess(const std::vector<std::string>& args, const std::string& input = "",
                                int timeLimitMs = 60000) {
  ChildProcess child = startProcess(args);
  if (child.pid < 0) return {};
  if (!input.empty()) child.type(input);
  return finishProcess(child, timeLimitMs);
}

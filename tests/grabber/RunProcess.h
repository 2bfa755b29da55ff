// Runs a program with extra environment variables and a time limit, collecting its output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

// Result of one run: out and err hold the child's captured stdout and stderr, and timedOut is set
// when the deadline passed and the child was killed.
struct ProcessResult {
  bool timedOut = false;
  int exitCode = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// args[0] must be a path, because execve does not search PATH; env entries override inherited
// variables of the same name. If a pipe cannot be created, no child starts and a default result
// comes back.
inline ProcessResult RunProcess(const std::vector<std::string>& args,
                                const std::vector<std::pair<std::string, std::string>>& env,
                                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  ProcessResult result;
  // Everything the child needs is prepared before fork: only async-signal-safe calls follow it.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // Matching "name=" at offset 0 means an override of HOME drops "HOME=/x" but keeps
    // "HOMEDIR=/y".
    for (const auto& [name, value] : env) replaced |= entry.rfind(name + "=", 0) == 0;
    if (!replaced) environment.push_back(entry);
  }
  for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp points into environment's buffers, so environment must not be resized after this.
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve fails, so the parent sees exitCode 127.
    _exit(127);
  }
  // The parent closes its write ends so each read sees EOF once the child and its descendants
  // close theirs.
  close(outPipe[1]);
  close(errPipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    // Remaining time is recomputed on every pass, so the whole wait never exceeds limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // A poll timeout or error returns to the deadline check.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is included so the final EOF is read and that pipe is retired.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // After a timeout break, pipes may still be open.
  for (pollfd& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  // After SIGKILL, WIFEXITED is false, so exitCode stays -1.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

// Counts non-overlapping matches: for "aaaa" and "aa", the search resumes past each match, giving
// 2.
inline int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

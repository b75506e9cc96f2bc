// A child process for tests and benchmarks that run whole programs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace mx::test {

// The child inherits this process's environment except the program's own
// variables (MX..., MSE), which only `env` sets; its standard output and
// error go to `output`, its input is /dev/null, and it runs in a process
// group of its own, so no terminal signal meant for the caller reaches it.
// `fds` then hands it descriptors of ours under its own numbers ({child,
// ours}), as a BBS or inetd hands a door its connection; standard
// descriptors among them replace the ones above.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::string& cwd, const std::string& output,
          const std::vector<std::pair<int, int>>& fds = {}) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (name.rfind("MX", 0) == 0 || name == "MSE") continue;
      if (!env.count(name)) env_text.push_back(entry);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const int null_fd = ::open("/dev/null", O_RDONLY);
      ::dup2(null_fd, 0);
      for (const auto& [child_fd, our_fd] : fds) {
        // dup2 onto the same number keeps close-on-exec: clear it then.
        if (child_fd == our_fd) {
          ::fcntl(our_fd, F_SETFD, 0);
        } else {
          ::dup2(our_fd, child_fd);
        }
      }
      std::vector<char*> argv, envp;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code, or -1 when the process did not end in time (it is then
  // killed).
  int Wait(std::chrono::seconds limit = std::chrono::seconds(120)) {
    if (done_) return code_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        done_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return code_;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        done_ = true;
        code_ = -1;
        return code_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Sends the child a signal (a no-op once it has been waited for).
  void Signal(int signal_number) {
    if (pid_ > 0 && !done_) ::kill(pid_, signal_number);
  }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
  int code_ = -1;
};

}  // namespace mx::test

#pragma once

// A helper process for tests, started with posix_spawn and stopped by its own pid.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace lembrix::testsupport {

class ChildProcess {
  public:
    // Starts argv[0] (searched in PATH) with argv; stdout and stderr both go to a pipe that
    // output() and waitForOutput() read. Throws std::runtime_error when it cannot start.
    explicit ChildProcess(std::vector<std::string> argv);
    // Stops the process if it still runs: SIGTERM, then SIGKILL when it does not end soon.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }

    // Reads output until it contains text ("ready" lines); false when the process ended or
    // closed its output first, or when waitLimitMs passed (a safety bound only).
    bool waitForOutput(std::string_view text, int waitLimitMs = 20000);
    // Waits until path exists (port files); false after waitLimitMs or when the process ended.
    bool waitForFile(const std::string& path, int waitLimitMs = 20000);
    // Everything read from the process's output so far.
    [[nodiscard]] const std::string& output() const { return output_; }

    // Waits for the end of the process, reading its remaining output; the exit status (128 +
    // signal number when a signal ended it).
    int wait();
    // Sends SIGTERM, then SIGKILL when the process does not end within graceMs; the status.
    int stop(int graceMs = 3000);

    // Runs argv to completion; the exit status, with all its output in *output when given.
    static int run(std::vector<std::string> argv, std::string* output = nullptr);

  private:
    // Appends what is readable within timeoutMs; false at end of output.
    bool readSome(int timeoutMs);
    bool reap(bool block);

    pid_t pid_ = -1;
    int outputFd_ = -1;
    bool running_ = false;
    int status_ = -1;
    std::string output_;
};

}  // namespace lembrix::testsupport

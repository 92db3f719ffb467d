/*
 * Runs a helper program for tests with posix_spawnp, its stdin on /dev/null and its stdout and
 * stderr merged into one pipe whose read end the object keeps. readSome appends what the pipe
 * yields to output_, reap collects the exit status with waitpid, and waitForOutput, waitForFile,
 * wait and stop build their loops from these two. running_ turns false once the pid is reaped, so
 * a later stop or the destructor sends no signal to it.
 */
#include "support/childprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace lembrix::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until deadline, clamped to 0 once it has passed, so it can go to poll as a timeout
// without turning negative (which poll takes as waiting forever).
int msLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Shell convention: a process killed by SIGKILL (9) gives 128 + 9 = 137; a status that is neither
// exit nor signal gives -1.
int decodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv) {
    if (argv.empty()) {
        throw std::runtime_error("ChildProcess: no program given");
    }
    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of the child, which still gets the write end on 1 and 2
    // because dup2 copies do not carry the flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("ChildProcess: pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    // args only points into the strings of argv, which live until the constructor returns, and
    // ends with the nullptr the argument list needs.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (auto& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("ChildProcess: cannot start " + argv[0]);
    }
    outputFd_ = pipeFds[0];
    running_ = true;
}

ChildProcess::~ChildProcess() {
    if (running_) {
        (void)stop();
    }
    if (outputFd_ != -1) {
        ::close(outputFd_);
    }
}

bool ChildProcess::readSome(int timeoutMs) {
    if (outputFd_ == -1) {
        return false;
    }
    pollfd entry{outputFd_, POLLIN, 0};
    // A poll timeout or poll error counts as still open; only a read of zero or fewer bytes ends
    // the output.
    if (::poll(&entry, 1, timeoutMs) <= 0) {
        return true;
    }
    char chunk[4096];
    const auto count = ::read(outputFd_, chunk, sizeof chunk);
    // The descriptor is closed and set to -1 here, so every later call returns false at once.
    if (count <= 0) {
        ::close(outputFd_);
        outputFd_ = -1;
        return false;
    }
    output_.append(chunk, static_cast<std::size_t>(count));
    return true;
}

bool ChildProcess::reap(bool block) {
    if (!running_) {
        return true;
    }
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (done == pid_) {
        running_ = false;
        status_ = decodeStatus(status);
        return true;
    }
    return false;
}

bool ChildProcess::waitForOutput(std::string_view text, int waitLimitMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitLimitMs);
    while (output_.find(text) == std::string::npos) {
        // Ends at the deadline or at end of output; each poll waits at most 100 ms so the deadline
        // is checked often.
        if (msLeft(deadline) == 0 || !readSome(std::min(msLeft(deadline), 100))) {
            return output_.find(text) != std::string::npos;
        }
    }
    return true;
}

bool ChildProcess::waitForFile(const std::string& path, int waitLimitMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitLimitMs);
    struct stat info {};
    while (::stat(path.c_str(), &info) != 0) {
        // A reaped process can no longer create the file, so this returns at once; reading the
        // pipe meanwhile keeps a talkative child from blocking on a full pipe.
        if (reap(false) || msLeft(deadline) == 0) {
            return false;
        }
        (void)readSome(10);
    }
    return true;
}

int ChildProcess::wait() {
    // Drains to end of output first, then reaps with a blocking waitpid.
    while (readSome(-1)) {
    }
    (void)reap(true);
    return status_;
}

int ChildProcess::stop(int graceMs) {
    // SIGTERM first, checking every 5 ms for the exit until graceMs ends, then SIGKILL and a
    // blocking reap.
    if (running_) {
        (void)::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::milliseconds(graceMs);
        while (!reap(false) && msLeft(deadline) > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (running_) {
            (void)::kill(pid_, SIGKILL);
            (void)reap(true);
        }
    }
    // Collects output already in the pipe without waiting: poll with timeout 0 ends the loop as
    // soon as nothing more is readable.
    while (outputFd_ != -1) {
        pollfd entry{outputFd_, POLLIN, 0};
        if (::poll(&entry, 1, 0) <= 0 || !readSome(0)) {
            break;
        }
    }
    return status_;
}

int ChildProcess::run(std::vector<std::string> argv, std::string* output) {
    // wait() reaps the process, so the destructor finds it no longer running and sends no signal.
    ChildProcess child(std::move(argv));
    const int status = child.wait();
    if (output != nullptr) {
        *output = child.output();
    }
    return status;
}

}  // namespace lembrix::testsupport

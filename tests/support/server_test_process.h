// Test helper of the server module's end-to-end tests (header only, not linked
// into the program): the brimvane program run as a child process in a working
// directory with extra environment variables, its standard output and error
// collected line by line. Every wait is bounded; the destructor kills a
// child that is still running.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace brimvane::servertest {

class ChildProgram {
public:
    // `environment`: variables to set (a value) or remove (nothing).
    ChildProgram(const std::string& program, const std::string& workDir,
                 const std::map<std::string, std::optional<std::string>>& environment) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> env = mergedEnvironment(environment);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string path = program;
        char* argv[] = {path.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
        int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
        }
        reader_ = std::thread([this, fd = out[0]] { readOutput(fd); });
    }

    ~ChildProgram() { stop(); }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    std::string output() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }
    // Waits until the output holds the whole line (or the program ended):
    // what the program printed may still be on its way through the pipe.
    bool hasLine(const std::string& line, int seconds = 60) {
        return waitUntilOutput([&] { return ("\n" + output_).find("\n" + line + "\n") != std::string::npos; },
                               seconds);
    }
    // Waits until the output holds the text (or the program ended).
    bool waitForOutput(const std::string& text, int seconds = 60) {
        return waitUntilOutput([&] { return output_.find(text) != std::string::npos; }, seconds);
    }

    void sendSignal(int signal) { ::kill(pid_, signal); }

    // Sets the running program's soft and hard limits of open descriptors.
    bool limitOpenFiles(rlim_t count) {
        rlimit limit{count, count};
        return ::prlimit(pid_, RLIMIT_NOFILE, &limit, nullptr) == 0;
    }
    // The number of descriptors the program has open now.
    size_t openFileCount() const {
        size_t count = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd"))
            ++count;
        return count;
    }

    // Kills the program if it still runs; returns everything it printed.
    std::string stop() {
        if (!exitStatus_) {
            ::kill(pid_, SIGKILL);
            waitForExit(30);
        }
        if (reader_.joinable()) reader_.join();
        return output();
    }

    // The exit status, once the program has ended within the time limit.
    std::optional<int> waitForExit(int seconds = 60) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!exitStatus_) {
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (reader_.joinable()) reader_.join();
        return exitStatus_;
    }

private:
    static std::vector<std::string> mergedEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            std::string name = entry.substr(0, entry.find('='));
            if (!changes.count(name)) env.push_back(entry);
        }
        for (const auto& [name, value] : changes)
            if (value) env.push_back(name + "=" + *value);
        return env;
    }

    // Waits until the collected output satisfies `holds` (called under the
    // lock) or the program closed its output; returns whether it holds.
    template <class Condition>
    bool waitUntilOutput(Condition holds, int seconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return holds() || outputClosed_; });
        return holds();
    }

    void readOutput(int fd) {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            if (n <= 0) {
                outputClosed_ = true;
                changed_.notify_all();
                break;
            }
            output_.append(buffer, static_cast<size_t>(n));
            changed_.notify_all();
        }
        ::close(fd);
    }

    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool outputClosed_ = false;
};

}  // namespace brimvane::servertest

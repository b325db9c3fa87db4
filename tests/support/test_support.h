// Helpers for tests: a temporary directory that is removed afterwards, a
// scoped environment variable, a scoped working directory, and loopback
// ports and listeners that tests running side by side do not share.
#pragma once

#include <optional>
#include <string>

namespace brimvane::testsupport {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets (or with nullopt unsets) an environment variable until destroyed.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Changes the working directory until destroyed.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& dir);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::string old_;
};

// A loopback port on which nothing listens (connecting to it is refused),
// kept for this process alone until it ends. A server may still listen there
// if it binds with SO_REUSEADDR.
int closedLoopbackPort();

// A socket listening on `port` of a loopback address of its own: the first
// of 127.4.43.1 to 127.4.43.254 where nothing else listens on that port, so
// tests that need a fixed port (443) run side by side with copies of
// themselves. Throws std::runtime_error when every address is taken.
class OwnLoopbackListener {
public:
    explicit OwnLoopbackListener(int port);
    ~OwnLoopbackListener();
    OwnLoopbackListener(const OwnLoopbackListener&) = delete;
    OwnLoopbackListener& operator=(const OwnLoopbackListener&) = delete;
    int fd() const { return fd_; }
    const std::string& host() const { return host_; }

private:
    int fd_ = -1;
    std::string host_;
};

// How many IPv4 TCP sockets of this machine (any process) connect to the
// remote port and are still open or half-closed (ESTABLISHED or CLOSE-WAIT):
// 0 once the server closed its connections and the clients released theirs.
int openTcpSocketsTowards(int remotePort);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace brimvane::testsupport

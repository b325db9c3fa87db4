#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace brimvane::testsupport {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brimvane-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) setenv(name_.c_str(), value->c_str(), 1);
    else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
}

ScopedCwd::ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path().string()) {
    std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
    std::error_code ignored;
    std::filesystem::current_path(old_, ignored);
}

int closedLoopbackPort() {
    // Bound, never listening: a connection there is refused. The socket stays
    // bound until the test process ends, so the kernel hands the port to no
    // other test running beside this one (neither to a bind to port 0 nor as
    // a connection's own port). SO_REUSEADDR lets a server that sets it too,
    // as the program does, still listen there.
    static auto* kept = new std::vector<int>();
    static std::mutex keptMutex;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
              ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (!ok) {
        ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    std::lock_guard<std::mutex> lock(keptMutex);
    kept->push_back(fd);
    return ntohs(address.sin_port);
}

OwnLoopbackListener::OwnLoopbackListener(int port) {
    for (int last = 1; last <= 254 && fd_ < 0; ++last) {
        std::string host = "127.4.43." + std::to_string(last);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("socket failed");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        int on = 1;
        // Two sockets may both bind with SO_REUSEADDR, but only one listens.
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 16) == 0) {
            fd_ = fd;
            host_ = host;
        } else {
            ::close(fd);
        }
    }
    if (fd_ < 0) throw std::runtime_error("no loopback address free for port " + std::to_string(port));
}

OwnLoopbackListener::~OwnLoopbackListener() { ::close(fd_); }

int openTcpSocketsTowards(int remotePort) {
    // /proc/net/tcp: "sl local_address rem_address st ...", addresses as
    // hex IP:hex port; states 01 ESTABLISHED and 08 CLOSE-WAIT.
    std::ifstream table("/proc/net/tcp");
    if (!table) throw std::runtime_error("cannot read /proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state)) continue;
        int port = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
        if (port == remotePort && (state == "01" || state == "08")) ++count;
    }
    return count;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace brimvane::testsupport

/*
 * Runs the Python game server as a child process and controls it through two pipes, one JSON text
 * per line each way. The constructor prepares the TLS material if asked, spawns the script and
 * waits for a first line naming its ports. After that each control call passes through
 * commandText, which writes one line and reads one back, so calls must not overlap. Strings in the
 * answers are narrowed from UTF-8 to bytes before they are handed out. The destructor and a failed
 * start share stop for the clean-up.
 */
#include "support/fake_game_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace brimvane::testsupport {

namespace {

constexpr int kAnswerTimeoutMs = 30000;

std::string scriptPath() {
    // This file sits in tests/support/; the script in tests/fake_game_server/.
    std::filesystem::path here(__FILE__);
    return (here.parent_path().parent_path() / "fake_game_server" / "fake_game_server.py").string();
}

// Folds ASCII letters only and leaves other bytes alone, whatever the locale.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

// Walks the answer in place, down through arrays and objects. Only values are narrowed; object
// keys stay as they came.
void narrowStrings(nlohmann::json& value) {
    if (value.is_string()) {
        value = narrowToBytes(value.get<std::string>());
    } else if (value.is_array() || value.is_object()) {
        for (auto& item : value) narrowStrings(item);
    }
}

// A pipe may accept only part of the text, so writing resumes at the first unsent byte; an
// interrupted call is simply repeated.
void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("fake game server: control pipe write failed");
        done += size_t(n);
    }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (equalsIgnoringCase(n, name)) return v;
    return std::nullopt;
}

std::string RecordedRequest::pathAndQuery() const {
    auto scheme = target.find("://");
    if (scheme == std::string::npos) return target;
    auto slash = target.find('/', scheme + 3);
    return slash == std::string::npos ? "/" : target.substr(slash);
}

std::vector<std::string> RecordedRequest::headerNames() const {
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.first);
    return names;
}

std::string narrowToBytes(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            // Joins the low 5 bits of the lead byte and the low 6 of the next: C3 A9 gives 0xC0 |
            // 0x29, the single byte E9. This holds only for code points below 256; higher ones
            // would lose their top bits.
            out += char(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
            ++i;
        } else {
            out += char(c);
        }
    }
    return out;
}

std::string FakeGameServer::jsonBytes(std::string_view bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

FakeGameServer::FakeGameServer(Options options) {
    std::vector<std::string> argv{"python3", "-u", scriptPath()};
    // Taken here and handed to the server as its descriptor 3 (the child's copy).
    std::unique_ptr<OwnLoopbackListener> fixedTlsPort;
    if (options.tls) {
        if (options.tlsPort != 0) {
            // The port is taken before the spawn so that the child can be given the listening
            // socket; this object closes its own copy when the constructor ends.
            fixedTlsPort = std::make_unique<OwnLoopbackListener>(options.tlsPort);
            host_ = fixedTlsPort->host();
            argv.insert(argv.end(), {"--host", host_, "--tls-fd", "3"});
        }
        // The certificate has to name each address the tests may connect to; host_ is added only
        // where it differs from the default.
        std::vector<std::string> addresses{"127.0.0.1"};
        if (host_ != addresses[0]) addresses.push_back(host_);
        authority_ = std::make_unique<TestCertificateAuthority>();
        TlsIdentity identity = authority_->issue({"localhost"}, addresses);
        argv.insert(argv.end(), {"--tls-cert", identity.certFile, "--tls-key", identity.keyFile});
    }
    // The child reads commands from in and writes answers to out. Close-on-exec keeps the parent's
    // ends out of the child: if it inherited the write end of its own input, it would never see
    // that input end, and stop would have to kill it.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("fake game server: pipe failed");
    if (pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("fake game server: pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Has to agree with the "--tls-fd 3" argument above. Duplicates made by dup2 are not
    // close-on-exec, so descriptors 0, 1 and 3 stay open in the script.
    if (fixedTlsPort) posix_spawn_file_actions_adddup2(&actions, fixedTlsPort->fd(), 3);
    std::vector<char*> args;
    // These pointers lead into the strings of argv, which must not change until the spawn has
    // returned.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed here by now, so once the script exits, a read reports the end of
    // the pipe instead of waiting for the timeout.
    toServer_ = in[1];
    fromServer_ = out[0];
    if (rc != 0) {
        pid_ = -1;
        ::close(toServer_);
        ::close(fromServer_);
        throw std::runtime_error("fake game server: python3 could not be started");
    }
    try {
        // Waiting for this line also makes sure that the script is up before a test uses a port.
        auto ports = nlohmann::json::parse(readLine());
        mainPort_ = ports.at("main").get<int>();
        otherHostPort_ = ports.at("other_host").get<int>();
        otherPort_ = ports.at("other_port").get<int>();
        if (!ports.at("tls").is_null()) tlsPort_ = ports.at("tls").get<int>();
    } catch (...) {
        // A constructor that throws gets no destructor call, so the child and the pipes have to be
        // released here.
        stop();
        throw;
    }
}

FakeGameServer::~FakeGameServer() { stop(); }

// Safe to repeat, as each handle is set to -1 once released. The input is closed first, since that
// is the script's signal to leave; it then gets 200 polls of 10 ms, about 2 seconds, before it is
// killed.
void FakeGameServer::stop() {
    if (toServer_ >= 0) {
        // Closing its standard input ends the control loop and the process.
        ::close(toServer_);
        toServer_ = -1;
    }
    if (pid_ > 0) {
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 200 && !ended; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) ended = true;
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
            // Waits without a limit, because the killed child has to be reaped or it would remain
            // as a zombie.
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (fromServer_ >= 0) {
        ::close(fromServer_);
        fromServer_ = -1;
    }
}

std::string FakeGameServer::baseUrl() const { return "http://" + host_ + ":" + std::to_string(mainPort_) + "/"; }

// One deadline of 30 seconds covers the whole line and is not renewed by partial data. Bytes after
// the newline stay in buffer_ for the next call.
std::string FakeGameServer::readLine() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    for (;;) {
        size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("fake game server: no answer on the control pipe");
        pollfd p{fromServer_, POLLIN, 0};
        int ready = ::poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A poll that timed out goes round again, and the deadline check above then throws.
        if (ready <= 0) continue;
        char chunk[65536];
        ssize_t n = ::read(fromServer_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes means that the write end is closed, so no answer can come any more.
        if (n <= 0) throw std::runtime_error("fake game server: it ended");
        buffer_.append(chunk, size_t(n));
    }
}

// The line must hold no raw newline, since that would count as two commands and put the answers
// out of step.
nlohmann::json FakeGameServer::commandText(const std::string& line) {
    writeAll(toServer_, line + "\n");
    auto answer = nlohmann::json::parse(readLine());
    if (answer.contains("error")) throw std::runtime_error("fake game server: " + answer["error"].dump());
    narrowStrings(answer);
    return answer;
}

// dump throws on strings that are not valid UTF-8, so other bytes have to go through jsonBytes and
// setModesText.
nlohmann::json FakeGameServer::command(const nlohmann::json& cmd) { return commandText(cmd.dump()); }

void FakeGameServer::setModes(const nlohmann::json& modes) { command({{"cmd", "set"}, {"modes", modes}}); }

void FakeGameServer::setModesText(const std::string& jsonObjectText) {
    // The text is spliced in unparsed, so it must be a complete JSON object.
    commandText(R"({"cmd":"set","modes":)" + jsonObjectText + "}");
}

void FakeGameServer::reset() { command({{"cmd", "reset"}}); }

void FakeGameServer::clearRequests() { command({{"cmd", "clear"}}); }

std::string FakeGameServer::actionbar() { return command({{"cmd", "state"}}).at("actionbar").get<std::string>(); }

std::vector<RecordedRequest> FakeGameServer::requests() {
    std::vector<RecordedRequest> out;
    nlohmann::json answer = command({{"cmd", "requests"}});
    for (const auto& r : answer.at("requests")) {
        RecordedRequest rec;
        rec.listener = r.at("listener").get<std::string>();
        rec.connection = r.at("connection").get<int>();
        rec.method = r.at("method").get<std::string>();
        rec.target = r.at("target").get<std::string>();
        rec.version = r.at("version").get<std::string>();
        for (const auto& h : r.at("headers")) rec.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
        rec.body = r.at("body").get<std::string>();
        out.push_back(std::move(rec));
    }
    return out;
}

std::vector<RecordedRequest> FakeGameServer::requestsTo(std::string_view path) {
    std::vector<RecordedRequest> out;
    for (auto& r : requests()) {
        std::string target = r.pathAndQuery();
        // Without a query, find gives npos and substr keeps the whole target; "/main.php?a=1" and
        // "/main.php" both match "/main.php". Moving is fine, as the list is a temporary of this
        // loop.
        if (target.substr(0, target.find('?')) == path) out.push_back(std::move(r));
    }
    return out;
}

}  // namespace brimvane::testsupport

// Server start-up, the listening socket, the accept loop and connection threads.
#include "server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "core/console.h"
#include "core/platform.h"
#include "core/util.h"
#include "gamedata/data_files.h"
#include "server/answers.h"
#include "server/db_writers.h"
#include "server/workers.h"
#include "transport/transport.h"

namespace brimvane {

namespace {

using ReadyFlag = std::shared_ptr<std::atomic<bool>>;

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

bool isIoFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const qel::IoError&) {
        return true;
    } catch (const std::system_error&) {
        return true;
    } catch (const qel::UserError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The connection thread's two guards: no failure ends more than its thread.
template <class F>
void guarded(F&& body) {
    try {
        body();
    } catch (...) {
        const char* prefix = isIoFailure(std::current_exception()) ? "proxyError IO: " : "proxyError Some: ";
        consoleLine(prefix + qel::currentExceptionText());
    }
}

qel::Socket openListeningSocket(int port) {
    qel::Socket socket(qel::newTCPSocket());
    int on = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) throwErrno("setsockopt");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throwErrno("bind 127.0.0.1:" + std::to_string(port));
    if (::listen(socket.get(), SOMAXCONN) != 0) throwErrno("listen");
    return socket;
}

void startLogThreads(const ServerValues& server) {
    qel::startThread("log writer", [queue = server.logQueue] { logWriter(queue); });
    qel::startThread("chat log", [queue = server.chatLogChannel] { discardLogActions(queue); });
}

qel::RefType backgroundContextFor(const ServerValues& server) {
    qel::RefType ref;
    ref.logstuff = {server.logQueue, server.logQueue};
    ref.otherstuff.intervalDepth = server.intervalDepth;
    return ref;  // no processing functions, connection, session data or state flag
}

void startUpTask(ReadyFlag ready, int port) {
    qel::startThread("start-up", [ready, port] {
        try {
            dataFileUpdateCheck();
        } catch (...) {
            consoleLine("Failed to update data files: " + qel::currentExceptionText());
        }
        ready->store(true);
        if (qel::lookupEnv("BRIMVANE_LAUNCH_BROWSER") != std::optional<std::string>("0"))
            guarded([port] { launchBrowser(port); });
    });
}

void answerNotReady(qel::BrowserStream& stream) {
    (void)qel::receiveHTTP(stream);  // read and ignored, request or read error alike
    qel::respondHTTP(stream, notReadyResponse());
    qel::closeStream(stream);
}

void startConnectionThread(std::shared_ptr<qel::BrowserStream> stream, std::shared_ptr<const ServerValues> server,
                           ReadyFlag ready) {
    try {
        qel::startThread("connection", [stream, server, ready] { serveConnection(*stream, *server, ready->load()); });
    } catch (...) {
        // No thread could be had for this connection: it is dropped, the server goes on.
        consoleLine("proxyError Some: " + qel::currentExceptionText());
    }
}

// Waits for a connection or the interrupt; the accepted socket is close-on-exec.
int acceptConnection(const qel::Socket& listening, const InterruptSignal* interrupt) {
    for (;;) {
        pollfd watched[2] = {{listening.get(), POLLIN, 0}, {interrupt ? interrupt->fd() : -1, POLLIN, 0}};
        if (::poll(watched, interrupt ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            throwErrno("poll");
        }
        if (interrupt && interrupt->raised()) throw UserInterrupt();
        if (!(watched[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        int fd = ::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        // A connection the browser dropped before it was taken is no failure of the server.
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        throwErrno("accept");
    }
}

}  // namespace

void serveConnection(qel::BrowserStream& stream, const ServerValues& server, bool ready,
                     const ConnectionHandler& handle) {
    guarded([&] {
        if (ready) handle(stream, server);
        else answerNotReady(stream);
    });
    guarded([&] { qel::closeStream(stream); });  // closing twice is harmless
}

int portSetting() {
    auto text = qel::lookupEnv("BRIMVANE_PORT");
    if (!text) return kDefaultPort;
    auto port = qel::read_as<int64_t>(*text);
    if (!port || *port < 1 || *port > 65535)
        throw std::runtime_error("BRIMVANE_PORT is not a port number from 1 to 65535: " + qel::showText(*text));
    return static_cast<int>(*port);
}

void runProxyServer(RequestHandler pageHandler, RequestHandler chatHandler, int port,
                    const InterruptSignal* interrupt) {
    auto server = std::make_shared<ServerValues>();
    server->logQueue = std::make_shared<qel::ActionQueue>();
    server->chatLogChannel = std::make_shared<qel::ActionQueue>();
    startLogThreads(*server);
    server->intervalDepth = std::make_shared<std::atomic<int>>(0);
    qel::RefType background = backgroundContextFor(*server);

    qel::Socket listening = openListeningSocket(port);

    server->pageQueue = std::make_shared<RequestQueue>();
    qel::startThread("page worker", [queue = server->pageQueue, pageHandler, background] {
        pageWorker(queue, pageHandler, background);
    });
    server->chatQueue = std::make_shared<RequestQueue>();
    qel::startThread("chat worker", [queue = server->chatQueue, chatHandler] { chatWorker(queue, chatHandler); });

    server->sessionMap = std::make_shared<SessionMap>();
    auto logDbWriters = std::make_shared<DbWriters>(DbFileKind::PageLoad);
    server->logDbRunner = makeLogDbRunner(logDbWriters);
    server->logDbFileRunner = makeLogDbFileRunner(logDbWriters);
    server->stateDbRunner = makeStateDbRunner(std::make_shared<DbWriters>(DbFileKind::State));

    auto ready = std::make_shared<std::atomic<bool>>(false);
    startUpTask(ready, port);

    for (;;) {
        auto stream = std::make_shared<qel::BrowserStream>(qel::Socket(acceptConnection(listening, interrupt)));
        startConnectionThread(std::move(stream), server, ready);
    }
}

}  // namespace brimvane

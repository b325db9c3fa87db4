// Server start-up, the listening socket, the body of a browser connection and
// the end of the run.
#include "server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

#include "core/console.h"
#include "core/environment.h"
#include "core/platform.h"
#include "core/thread_tools.h"
#include "gamedata/data_files.h"
#include "server/acceptors.h"
#include "server/answers.h"
#include "server/db_writers.h"
#include "server/proxy_page.h"
#include "server/workers.h"
#include "transport/transport.h"

namespace brimvane {

namespace {

using ReadyFlag = std::shared_ptr<std::atomic<bool>>;

constexpr std::chrono::seconds kExitRequestLimit{5};
constexpr std::chrono::seconds kExitDbWriterLimit{5};
constexpr std::chrono::seconds kExitLogWriterLimit{2};

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

bool isIoFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const brimvane::IoError&) {
        return true;
    } catch (const std::system_error&) {
        return true;
    } catch (const brimvane::UserError&) {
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
        consoleLine(prefix + brimvane::currentExceptionText());
    }
}

brimvane::Socket openListeningSocket(int port) {
    brimvane::Socket socket(brimvane::newTCPSocket());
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
    brimvane::startThread("log writer", [queue = server.logQueue] { logWriter(queue); });
    brimvane::startThread("chat log", [queue = server.chatLogChannel] { discardLogActions(queue); });
}

void startUpTask(ReadyFlag ready, int port) {
    brimvane::startThread("start-up", [ready, port] {
        try {
            dataFileUpdateCheck();
        } catch (...) {
            consoleLine("Failed to update data files: " + brimvane::currentExceptionText());
        }
        ready->store(true);
        if (brimvane::lookupEnv("BRIMVANE_LAUNCH_BROWSER") != std::optional<std::string>("0"))
            guarded([port] { launchBrowser(port); });
    });
}

// 60 s for a request's head, its body and its answer; tests shorten all
// three with BRIMVANE_TEST_BROWSER_TIME_LIMIT_MS (milliseconds).
brimvane::BrowserTimeLimits browserTimeLimits() {
    brimvane::BrowserTimeLimits limits;
    auto text = brimvane::lookupEnv("BRIMVANE_TEST_BROWSER_TIME_LIMIT_MS");
    auto ms = text ? brimvane::read_as<int64_t>(*text) : std::nullopt;
    if (ms && *ms > 0) limits.head = limits.body = limits.answer = std::chrono::milliseconds(*ms);
    return limits;
}

void answerNotReady(brimvane::BrowserStream& stream) {
    (void)brimvane::receiveHTTP(stream);  // read and ignored, request or read error alike
    brimvane::respondHTTP(stream, notReadyResponse());
    brimvane::closeStream(stream);
}

// A run that ends leaves its threads, writers and connections as they are
// (the process exits next): their owners are never destroyed, so no
// destructor waits for a writer or a connection on the way out.
void keepUntilExit(std::shared_ptr<const ServerValues> server) {
    static auto* kept = new brimvane::LockedCell<std::vector<std::shared_ptr<const ServerValues>>>();
    kept->with([&](auto& values) { values.push_back(std::move(server)); });
}

// At an interrupt: the requests already taken are finished, answer and
// row, within a bound; one still unfinished then is closed without an
// answer. From the return on, no answer starts to be written, and the row of
// every page answered is with its logger.
void finishTakenRequests(TakenRequests& requests) {
    size_t left = requests.finish(std::chrono::steady_clock::now() + kExitRequestLimit);
    if (left > 0) consoleLine("browser requests: " + std::to_string(left) + " not finished in time");
}

// At an interrupt, once no page is answered any more: the rows of the pages
// answered and the state changes queued are written before the run ends,
// within a bound.
void finishQueuedDbActions(const std::vector<DbWritersPtr>& writers) {
    auto deadline = std::chrono::steady_clock::now() + kExitDbWriterLimit;
    size_t left = finishPageLoggers(deadline);
    for (const auto& w : writers) left += w->finishQueued(deadline);
    if (left > 0) consoleLine("database writers: " + std::to_string(left) + " queued actions not finished in time");
}

// At an interrupt: the log lines already queued reach their files before the
// run ends, within a bound (the writer would otherwise wait out its gathering pause).
void finishQueuedLogLines(brimvane::ActionQueue& logQueue) {
    (void)logQueue.finishQueued(std::chrono::steady_clock::now() + kExitLogWriterLimit);
}

}  // namespace

void serveConnection(brimvane::BrowserStream& stream, const ServerValues& server, bool ready,
                     const ConnectionHandler& handle) {
    guarded([&] {
        if (ready) handle(stream, server);
        else answerNotReady(stream);
    });
    guarded([&] { brimvane::closeStream(stream); });  // closing twice is harmless
}

int portSetting() {
    auto text = brimvane::lookupEnv("BRIMVANE_PORT");
    if (!text) return kDefaultPort;
    auto port = brimvane::read_as<int64_t>(*text);
    if (!port || *port < 1 || *port > 65535)
        throw std::runtime_error("BRIMVANE_PORT is not a port number from 1 to 65535: " + brimvane::showText(*text));
    return static_cast<int>(*port);
}

void runProxyServer(RequestHandler pageHandler, RequestHandler chatHandler, int port,
                    const InterruptSignal* interrupt) {
    auto server = std::make_shared<ServerValues>();
    server->logQueue = std::make_shared<brimvane::ActionQueue>();
    server->chatLogChannel = std::make_shared<brimvane::ActionQueue>();
    startLogThreads(*server);
    server->intervalDepth = std::make_shared<std::atomic<int>>(0);
    server->backgroundContext = backgroundContextFor(*server);

    brimvane::Socket listening = openListeningSocket(port);

    server->pageLane = std::make_shared<brimvane::SerialLane>("page worker");
    server->pageHandler = std::move(pageHandler);
    server->chatQueue = std::make_shared<RequestQueue>();
    brimvane::startThread("chat worker", [queue = server->chatQueue, chatHandler] { chatWorker(queue, chatHandler); });

    server->sessionMap = std::make_shared<SessionMap>();
    auto logDbWriters = std::make_shared<DbWriters>(DbFileKind::PageLoad);
    auto stateDbWriters = std::make_shared<DbWriters>(DbFileKind::State);
    server->logDbRunner = makeLogDbRunner(logDbWriters);
    server->logDbFileRunner = makeLogDbFileRunner(logDbWriters);
    server->stateDbRunner = makeStateDbRunner(stateDbWriters);

    auto ready = std::make_shared<std::atomic<bool>>(false);
    startUpTask(ready, port);

    const brimvane::BrowserTimeLimits limits = browserTimeLimits();
    auto serve = [server, ready, limits](brimvane::Socket socket) {
        brimvane::BrowserStream stream(std::move(socket), limits);
        serveConnection(stream, *server, ready->load());
    };
    try {
        serveAcceptedConnections(std::move(listening), serve, interrupt);
    } catch (const UserInterrupt&) {
        // Browsers are refused already. The requests taken go first, so
        // that what they queue is there when the loggers and writers drain.
        keepUntilExit(server);
        finishTakenRequests(*server->takenRequests);
        finishQueuedDbActions({logDbWriters, stateDbWriters});
        finishQueuedLogLines(*server->logQueue);
        throw;
    } catch (...) {
        keepUntilExit(server);
        throw;
    }
}

}  // namespace brimvane

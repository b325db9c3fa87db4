#!/usr/bin/env python3
"""A fake game server for the end-to-end tests (Python 3 standard library only).

It is deliberately not built on the program's own HTTP code, so that each can
catch the other's faults. Tests start it through tests/support/fake_game_server.h.

Start-up
    python3 fake_game_server.py [--tls-cert CERT --tls-key KEY] [--tls-port N | --tls-fd FD] [--host H]

    Listeners (every one records what it receives):
      main        plain HTTP on H (--host, default 127.0.0.1), ephemeral port:
                  the game server itself
      other_host  plain HTTP on 127.0.0.2, ephemeral port: "another host"
      other_port  plain HTTP on H, a second ephemeral port
      tls         HTTPS on H (only with --tls-cert/--tls-key; port --tls-port,
                  default ephemeral, or the socket FD already listening, which
                  --tls-fd hands over), same pages as main
    When all listen, one JSON line is printed on standard output:
      {"main": P, "other_host": Q, "other_port": R, "tls": T or null}

Control (one JSON command per line on standard input, one JSON answer line on
standard output; requests on the control pipe are never recorded):
    {"cmd": "set", "modes": {...}}   merge modes (see MODES below); answers {"ok": true}
    {"cmd": "reset"}                 modes back to the defaults, records cleared
    {"cmd": "requests"}              {"requests": [record, ...]} in arrival order
    {"cmd": "clear"}                 forget the recorded requests
    {"cmd": "state"}                 {"actionbar": text, "status": {...}, "sessions": [...]}
    {"cmd": "release"}               let the requests held by mode hold_prefixes go on
                                     (and every later one); "reset" holds again
    {"cmd": "quit"}                  stop (closing standard input stops it too)
    A record is {"listener", "connection" (a number per TCP connection, counted
    over all listeners), "method", "target", "version", "headers": [[name,
    value], ...], "body"}; texts hold bytes as the characters of the same code.

Pages (on every listener)
    POST /login.php       302, "Set-Cookie: PHPSESSID=<id>; path=/" (unless mode
                          login_cookie is false) and "Location: main.php"; the
                          id is recorded as a valid session. GET: a login form.
    /api.php?what=status,inventory   status JSON (see status/status_* modes;
                          a character's session gets that character's, see
                          mode characters)
    /api.php?what=item&id=N          item JSON (mode items, else a made-up item)
    /actionbar.php        GET ?action=fetch gives the stored document (mode
                          actionbar, or the character's in mode actionbars);
                          POST action=set&bar=... stores "bar"
    /charpane.php         mode charpane
    /submitnewchat.php    GET ?graf=/whois NAME: one player link per id in mode
                          whois_ids (so 0, 1 or 2 links)
    /maint.php            a maintenance page
    /redir.php?kind=K     redirects: relative (to /main.php, with a Set-Cookie),
                          absolute (to this listener), other_host, other_port,
                          cookie (absolute to self with Set-Cookie
                          PHPSESSID=fromredirect), blank (a Location holding a
                          blank), none (302 without Location), loop (to
                          itself), absolute_loop, chain&n=N (N hops, then
                          /main.php), login (to /login.php), maint (to /maint.php)
    /newday.php           daysthisrun + 1
    /ascend.php           ascensions + 1, daysthisrun back to 1
    /data/NAME            mode files[NAME], else 404 with a small error page
    /echo.php             a page naming the path and query (answers "Connection:
                          close" when mode close_echo is true)
    any path in mode pages  its fixed answer there (checked first, never needs a
                          login): a text (status 200) or [status, text]
    any other path        a small page naming the path ("page <path>")
    Pages that need a login redirect to /login.php when they are not logged in
    (see mode logged_in); /login.php, /maint.php, /data/ and /redir.php never do.

MODES are documented in DEFAULT_MODES below. Later suites add pages by adding
handlers to ROUTES.
"""

import copy
import http.server
import json
import socket
import socketserver
import ssl
import sys
import threading
import urllib.parse

DEFAULT_MODES = {
    # "yes": every request is logged in; "no": none is; "cookie": only requests
    # whose Cookie holds PHPSESSID=<an id issued by the login or in sessions>.
    "logged_in": "yes",
    "sessions": [],
    # The status object; values are JSON values.
    "status": {
        "name": "Testchar",
        "playerid": "1234",
        "turnsplayed": 1000,
        "ascensions": 4,
        "daysthisrun": 2,
        "pwd": "0123456789abcdef0123456789abcdef",
    },
    # Raw JSON texts put in place of status members, e.g. {"turnsplayed": "1234.5"}.
    "status_raw_members": {},
    # Status members left out, e.g. ["pwd"].
    "status_omit": [],
    # The inventory object as raw JSON text.
    "inventory_raw": '{"1":3,"2":"5"}',
    # When set, the whole status answer body (a text of bytes as characters).
    "status_body": None,
    # Item answers by id (text of bytes as characters); others are made up.
    "items": {},
    "actionbar": '{"pages":[]}',
    "charpane": "<html><body>charpane of Testchar</body></html>",
    "whois_ids": ["1234"],
    "login_cookie": True,
    # Files under /data/ by name (texts of bytes as characters).
    "files": {},
    "close_echo": False,
    # Fixed answers by exact path: a text (status 200) or [status, text].
    "pages": {},
    # Requests whose path starts with one of these wait for {"cmd": "release"}.
    "hold_prefixes": [],
    # Paths answered by a 302 to the given Location, e.g. {"/api.php": "/login.php"}.
    "redirect_paths": {},
    # When set, a keep-alive connection that brings no new request within
    # this many seconds is closed, as common servers do.
    "idle_close_seconds": None,
    # Characters by name: status members that replace those of "status" (the
    # name is the key's) for every request whose PHPSESSID is one of that
    # character's sessions, e.g. {"Alpha": {"turnsplayed": 50}}. A login whose
    # loginname is a character makes the issued session that character's.
    "characters": {},
    # PHPSESSID values -> character names (sessions a test makes up; logins add theirs).
    "character_sessions": {},
    # Action-bar documents by character name: a character's sessions read and
    # store theirs here instead of "actionbar".
    "actionbars": {},
}

LOGIN_EXEMPT_PREFIXES = ("/login.php", "/maint.php", "/data/", "/redir.php")


class FakeGame:
    """Modes, the recorded requests and the game's own state, behind one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.modes = copy.deepcopy(DEFAULT_MODES)
        self.records = []
        self.issued_sessions = []
        self.next_connection = 0
        self.host = "127.0.0.1"  # of main, other_port and tls
        self.ports = {}
        self.released = threading.Event()

    def reset(self):
        with self.lock:
            self.modes = copy.deepcopy(DEFAULT_MODES)
            self.records = []
            self.issued_sessions = []
            self.released.clear()

    def hold_if_asked(self, path):
        if any(path.startswith(prefix) for prefix in self.mode("hold_prefixes")):
            self.released.wait(60)

    def set_modes(self, modes):
        with self.lock:
            for key, value in modes.items():
                if key == "status" and isinstance(value, dict):
                    self.modes["status"].update(value)
                else:
                    self.modes[key] = value

    def mode(self, key):
        with self.lock:
            return copy.deepcopy(self.modes[key])

    def new_connection_id(self):
        with self.lock:
            self.next_connection += 1
            return self.next_connection

    def record(self, entry):
        with self.lock:
            self.records.append(entry)

    def is_logged_in(self, cookie_header):
        with self.lock:
            kind = self.modes["logged_in"]
            if kind == "yes":
                return True
            if kind == "no":
                return False
            valid = set(self.issued_sessions) | set(self.modes["sessions"])
        for part in (cookie_header or "").split(";"):
            name, _, value = part.strip().partition("=")
            if name == "PHPSESSID" and value in valid:
                return True
        return False


GAME = FakeGame()


def session_id_of(cookie_header):
    for part in (cookie_header or "").split(";"):
        name, _, value = part.strip().partition("=")
        if name == "PHPSESSID":
            return value
    return None


def character_of(req):
    """The name of the character whose session the request's cookie names, or None."""
    return GAME.mode("character_sessions").get(session_id_of(req.cookie))


def latin1(data):
    return data.decode("latin-1")


def page(text, status=200, headers=None):
    return status, headers or [], text


def redirect(location, extra=None):
    headers = [] if location is None else [("Location", location)]
    return 302, headers + (extra or []), "<html>redirecting</html>"


# ---- page handlers: (request) -> (status, [(name, value)], body text) --------

def login_page(req):
    if req.method != "POST":
        return page("<html><form action=login.php method=post>login</form></html>")
    fields = urllib.parse.parse_qs(req.body_text, keep_blank_values=True, encoding="latin-1")
    name = fields.get("loginname", ["someone"])[0]
    headers = [("Location", "main.php")]
    if GAME.mode("login_cookie"):
        session_id = "sess%04d%s" % (len(GAME.issued_sessions) + 1, "".join(c for c in name if c.isalnum()))
        with GAME.lock:
            GAME.issued_sessions.append(session_id)
            if name in GAME.modes["characters"]:
                GAME.modes["character_sessions"][session_id] = name
        headers.insert(0, ("Set-Cookie", "PHPSESSID=%s; path=/" % session_id))
    return 302, headers, "<html>logged in</html>"


def status_body(req):
    body = GAME.mode("status_body")
    if body is not None:
        return body
    status = GAME.mode("status")
    character = character_of(req)
    if character is not None:
        status.update(GAME.mode("characters").get(character, {}))
        status["name"] = character
    raw = GAME.mode("status_raw_members")
    omit = set(GAME.mode("status_omit"))
    members = []
    for key, value in status.items():
        if key in omit:
            continue
        text = raw[key] if key in raw else json.dumps(value, ensure_ascii=False)
        members.append("%s:%s" % (json.dumps(key), text))
    for key, text in raw.items():
        if key not in status and key not in omit:
            members.append("%s:%s" % (json.dumps(key), text))
    return '{"status":{%s},"inventory":%s}' % (",".join(members), GAME.mode("inventory_raw"))


def api_page(req):
    what = req.query.get("what", [""])[0]
    if what == "status,inventory":
        return page(status_body(req), headers=[("Content-Type", "application/json")])
    if what == "item":
        item_id = req.query.get("id", [""])[0]
        items = GAME.mode("items")
        body = items.get(item_id, '{"id":"%s","name":"item %s","descid":"%s"}' % (item_id, item_id, item_id))
        return page(body, headers=[("Content-Type", "application/json")])
    return page('{"error":"unknown what"}')


def actionbar_page(req):
    character = character_of(req)
    if req.method == "POST":
        fields = urllib.parse.parse_qs(req.body_text, keep_blank_values=True, encoding="latin-1")
        if fields.get("action", [""])[0] == "set":
            bar = fields.get("bar", [""])[0]
            with GAME.lock:
                if character is None:
                    GAME.modes["actionbar"] = bar
                else:
                    GAME.modes["actionbars"][character] = bar
        return page('{"ok":true}')
    if character is None:
        document = GAME.mode("actionbar")
    else:
        document = GAME.mode("actionbars").get(character, '{"pages":[]}')
    return page(document, headers=[("Content-Type", "application/json")])


def charpane_page(req):
    return page(GAME.mode("charpane"))


def submitnewchat_page(req):
    graf = req.query.get("graf", [""])[0]
    links = "".join('<a target=mainpane href="showplayer.php?who=%s">%s</a> ' % (pid, graf)
                    for pid in GAME.mode("whois_ids"))
    return page("<font color=green>%s</font><br>" % links)


def maint_page(req):
    return page("<html>The game is down for maintenance.</html>")


def redir_page(req):
    kind = req.query.get("kind", [""])[0]
    here = "http://%s:%d" % (req.listener_host, req.listener_port)
    if kind == "relative":
        return redirect("/main.php?from=redir", [("Set-Cookie", "redirected=1; path=/")])
    if kind == "absolute":
        return redirect(here + "/main.php?from=absolute")
    if kind == "other_host":
        return redirect("http://127.0.0.2:%d/landing.php" % GAME.ports["other_host"])
    if kind == "other_port":
        return redirect("http://%s:%d/landing.php" % (GAME.host, GAME.ports["other_port"]))
    if kind == "cookie":
        return redirect(here + "/main.php?from=cookie", [("Set-Cookie", "PHPSESSID=fromredirect; path=/")])
    if kind == "blank":
        return redirect("/main.php?q=a b")
    if kind == "none":
        return redirect(None)
    if kind == "loop":
        return redirect("/redir.php?kind=loop")
    if kind == "absolute_loop":
        return redirect(here + "/redir.php?kind=absolute_loop")
    if kind == "chain":
        n = int(req.query.get("n", ["0"])[0])
        return redirect("/main.php?from=chain" if n <= 0 else "/redir.php?kind=chain&n=%d" % (n - 1))
    if kind == "login":
        return redirect("/login.php")
    if kind == "maint":
        return redirect("/maint.php")
    return page("unknown redirect kind", status=400)


def newday_page(req):
    with GAME.lock:
        GAME.modes["status"]["daysthisrun"] = int(GAME.modes["status"]["daysthisrun"]) + 1
    return page("<html>a new day</html>")


def ascend_page(req):
    with GAME.lock:
        GAME.modes["status"]["ascensions"] = int(GAME.modes["status"]["ascensions"]) + 1
        GAME.modes["status"]["daysthisrun"] = 1
    return page("<html>ascended</html>")


def data_page(req):
    name = req.path[len("/data/"):]
    files = GAME.mode("files")
    if name in files:
        return page(files[name])
    return page("<html><h1>404 Not Found</h1></html>", status=404)


def echo_page(req):
    headers = [("Connection", "close")] if GAME.mode("close_echo") else []
    return page("echo %s %s" % (req.path, req.raw_query), headers=headers)


def default_page(req):
    return page("page %s" % req.path)


ROUTES = {
    "/login.php": login_page,
    "/api.php": api_page,
    "/actionbar.php": actionbar_page,
    "/charpane.php": charpane_page,
    "/submitnewchat.php": submitnewchat_page,
    "/maint.php": maint_page,
    "/redir.php": redir_page,
    "/newday.php": newday_page,
    "/ascend.php": ascend_page,
    "/echo.php": echo_page,
}


def fixed_page(req):
    answer = GAME.mode("pages")[req.path]
    if isinstance(answer, list):
        return page(answer[1], status=int(answer[0]))
    return page(answer)


def route(path):
    if path in GAME.mode("pages"):
        return fixed_page
    if path.startswith("/data/"):
        return data_page
    return ROUTES.get(path, default_page)


# ---- the HTTP side -----------------------------------------------------------

class Request:
    def __init__(self, handler, body):
        self.method = handler.command
        target = handler.path
        if "://" in target:  # an absolute request target (as sent through a proxy)
            target = "/" + target.split("://", 1)[1].partition("/")[2]
        self.path, _, self.raw_query = target.partition("?")
        self.query = urllib.parse.parse_qs(self.raw_query, keep_blank_values=True, encoding="latin-1")
        self.body_text = latin1(body)
        self.cookie = handler.headers.get("Cookie")
        self.listener_host, self.listener_port = handler.server.server_address[:2]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.connection_id = GAME.new_connection_id()

    def log_message(self, fmt, *args):  # quiet: the tests read the records
        pass

    def handle_one_request(self):
        # The wait for the next request line times out; the base class then
        # closes the connection.
        self.connection.settimeout(GAME.mode("idle_close_seconds"))
        super().handle_one_request()

    def handle_one(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        GAME.record({
            "listener": self.server.listener_name,
            "connection": self.connection_id,
            "method": self.command,
            "target": self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": latin1(body),
        })
        req = Request(self, body)
        GAME.hold_if_asked(req.path)
        handler = route(req.path)
        redirect_to = GAME.mode("redirect_paths").get(req.path)
        if redirect_to is not None:
            handler = lambda _req: redirect(redirect_to)
        exempt = req.path.startswith(LOGIN_EXEMPT_PREFIXES) or handler is fixed_page
        if not exempt and not GAME.is_logged_in(req.cookie):
            status, headers, text = redirect("/login.php")
        else:
            status, headers, text = handler(req)
        data = text.encode("latin-1", errors="replace")
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if not any(name.lower() == "content-type" for name, _ in headers):
            self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        if any(name == "Connection" and value == "close" for name, value in headers):
            self.close_connection = True

    do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = handle_one


class Listener(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, name, host, port, tls_context=None, listening=None):
        self.listener_name = name
        self.tls_context = tls_context
        if listening is None:
            super().__init__((host, port), Handler)
            return
        super().__init__(listening.getsockname(), Handler, bind_and_activate=False)
        self.socket.close()
        self.socket = listening
        self.server_address = listening.getsockname()
        self.server_name, self.server_port = self.server_address

    def get_request(self):
        sock, addr = super().get_request()
        if self.tls_context is not None:
            sock = self.tls_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        # A client that hangs up before taking the whole answer (one that
        # refuses a body too large for it) is not a fault of this server.
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


def start_listener(name, host, port, tls_context=None, listening=None):
    server = Listener(name, host, port, tls_context, listening)
    threading.Thread(target=server.serve_forever, name=name, daemon=True).start()
    return server


# ---- control pipe --------------------------------------------------------------

def answer(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def control_loop():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            command = json.loads(line)
            cmd = command.get("cmd")
            if cmd == "set":
                GAME.set_modes(command.get("modes", {}))
                answer({"ok": True})
            elif cmd == "reset":
                GAME.reset()
                answer({"ok": True})
            elif cmd == "requests":
                with GAME.lock:
                    answer({"requests": list(GAME.records)})
            elif cmd == "clear":
                with GAME.lock:
                    GAME.records = []
                answer({"ok": True})
            elif cmd == "state":
                with GAME.lock:
                    answer({"actionbar": GAME.modes["actionbar"], "status": GAME.modes["status"],
                            "sessions": list(GAME.issued_sessions)})
            elif cmd == "release":
                GAME.released.set()
                answer({"ok": True})
            elif cmd == "quit":
                answer({"ok": True})
                return
            else:
                answer({"error": "unknown command"})
        except Exception as e:  # a bad command must not stop the server
            answer({"error": str(e)})


def parse_args(argv):
    args = {"tls_cert": None, "tls_key": None, "tls_port": 0, "tls_fd": None, "host": "127.0.0.1"}
    i = 0
    while i < len(argv):
        key = argv[i].lstrip("-").replace("-", "_")
        args[key] = argv[i + 1]
        i += 2
    args["tls_port"] = int(args["tls_port"])
    return args


def main():
    args = parse_args(sys.argv[1:])
    GAME.host = args["host"]
    servers = {
        "main": start_listener("main", args["host"], 0),
        "other_host": start_listener("other_host", "127.0.0.2", 0),
        "other_port": start_listener("other_port", args["host"], 0),
    }
    if args["tls_cert"]:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args["tls_cert"], args["tls_key"])
        listening = None if args["tls_fd"] is None else socket.socket(fileno=int(args["tls_fd"]))
        servers["tls"] = start_listener("tls", args["host"], args["tls_port"], context, listening)
    GAME.ports = {name: server.server_address[1] for name, server in servers.items()}
    ports = dict(GAME.ports)
    ports.setdefault("tls", None)
    answer(ports)
    control_loop()


if __name__ == "__main__":
    main()

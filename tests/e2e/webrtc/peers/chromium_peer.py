# Headless chromium as an answering WebRTC peer, with the signalling of peer.js: the offer
# arrives as one JSON line on stdin, the answer leaves as one on stdout. The page
# (page.html, channel.js) fetches the offer from this script's HTTP server on loopback and
# posts its answer back. Ends, with the browser, when stdin closes.
import http.server, json, os, queue, shutil, signal, subprocess, sys, tempfile, threading

HERE = os.path.dirname(os.path.abspath(__file__))
offers = queue.Queue()

def log(m):
    sys.stderr.write(f"[chromium] {m}\n"); sys.stderr.flush()

class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def reply(self, body, ctype):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.path in ("/", "/page.html", "/channel.js"):
            name = "page.html" if self.path == "/" else self.path[1:]
            with open(os.path.join(HERE, name), "rb") as f:
                self.reply(f.read(), "text/html" if name.endswith(".html") else "text/javascript")
        elif self.path == "/offer":
            self.reply(offers.get().encode(), "application/json")
        else:
            self.send_error(404)
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"])).decode()
        if self.path == "/answer":
            sys.stdout.write(body.strip() + "\n"); sys.stdout.flush()
        else:
            log(body)
        self.reply(b"", "text/plain")

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
profile = tempfile.mkdtemp(prefix="chromium-peer-")
# The browser itself, not the launcher script, which adds the flags of /etc/chromium.d; the
# flags a headless peer needs are all here (a small /dev/shm included).
binary = "/usr/lib/chromium/chromium" if os.access("/usr/lib/chromium/chromium", os.X_OK) else "/usr/bin/chromium"
flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-dev-shm-usage", "--disable-extensions", "--no-default-browser-check",
         "--disable-component-update", "--disable-sync", "--disable-quic",
         "--user-data-dir=" + profile, "--allow-loopback-in-peer-connection",
         "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream"]
if os.geteuid() == 0:
    flags.append("--no-sandbox")
def die_with_us():
    # A test that kills this script outright must not leave the browser behind.
    import ctypes
    ctypes.CDLL("libc.so.6").prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG

browser = subprocess.Popen([binary, *flags,
                            f"http://127.0.0.1:{server.server_address[1]}/"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           start_new_session=True, preexec_fn=die_with_us)
try:
    for line in sys.stdin:
        if line.strip():
            offers.put(line.strip())
finally:
    try:
        os.killpg(browser.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    browser.wait()
    shutil.rmtree(profile, ignore_errors=True)

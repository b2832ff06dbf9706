/*
 * Performs single blocking HTTP exchanges with libcurl. Each round trip makes its own easy handle
 * and an Exchange on the stack, while connections and DNS results live in a share that all
 * exchanges use under per-kind locks. During the transfer the callbacks fill the response and may
 * stop it, leaving a flag that says why. Afterwards the flags are read before libcurl's own result
 * code, because a stop from a callback looks like a failure there.
 */
#include "platform/httpclient/httpclient.hpp"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <strings.h>

#include "platform/os/os.hpp"

namespace platform::httpclient {
namespace {

// Strips blanks at both ends and also the line break at the back, since libcurl passes header
// lines with their CRLF.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// State of one exchange, seen by libcurl's callbacks on the calling thread.
struct Exchange {
  const Request* req;
  Response resp;
  base::Duration headerTimeout;
  // Empty until request bytes go out, so time spent connecting does not count towards the header
  // limit.
  std::optional<base::Clock::time_point> writtenAt;
  bool headerStarted = false, headerDone = false;
  // Which callback stopped the transfer; the libcurl code alone would not tell these apart from
  // real errors.
  bool bodyRefused = false, timedOut = false, canceled = false;
  std::string reason;
};

// Called once per complete header line, which is not null-terminated, hence the string_view with
// an explicit length.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  x->headerStarted = true;
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx response came before, start over.
    x->resp.headers.clear();
    x->headerDone = false;
    // From "HTTP/1.1 404 Not Found" rest becomes "404 Not Found", giving status 404 and reason
    // "Not Found". An HTTP/2 status line has no reason, and x->reason stays empty.
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    auto sp2 = rest.find(' ');
    x->resp.status = std::atoi(std::string(rest.substr(0, sp2)).c_str());
    x->reason = sp2 == std::string_view::npos ? "" : trim(rest.substr(sp2 + 1));
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    // The blank line after an interim 1xx block does not complete the header; another status line
    // follows.
    if (x->resp.status >= 200) {
      x->headerDone = true;
      if (x->req->wantBody && !x->req->wantBody(x->resp.status, x->resp.headers)) {
        x->bodyRefused = true;
        return 0;  // stops the transfer here
      }
    }
    return line.size();
  }
  // Only the first colon splits the line, so a value such as "10:20:30" stays whole.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    x->resp.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return line.size();
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  // The body never grows beyond bodyLimit, so this cannot go below zero. With a limit of 10, 8
  // bytes held and 5 arriving, room is 2: two bytes are kept and overLimit is set. A body of
  // exactly 10 is not over the limit.
  std::size_t room = x->req->bodyLimit - x->resp.body.size();
  if (len > room) {
    x->resp.body.append(data, room);
    x->resp.overLimit = true;
    return 0;  // the rest is never fetched
  }
  x->resp.body.append(data, len);
  return len;
}

// Every piece sent moves the time forward, so the wait for the header is measured from the last
// write, not from the start of a long upload.
int onDebug(CURL*, curl_infotype type, char*, std::size_t, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT) {
    x->writtenAt = base::Clock::now();
  }
  return 0;
}

// A non-zero return aborts the transfer. libcurl calls this repeatedly, also while nothing
// arrives, so cancellation and the header limit take effect at the next call rather than at once.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  if (x->req->cancel && x->req->cancel->isSet()) {
    x->canceled = true;
    return 1;
  }
  // Any header line ends this limit, even an interim one; a slow body is not subject to it.
  if (!x->headerStarted && x->writtenAt &&
      base::Clock::now() - *x->writtenAt > x->headerTimeout) {
    x->timedOut = true;
    return 1;
  }
  return 0;
}

}  // namespace

struct Client::Impl {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by libcurl's own enum.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // In nanoseconds, 15 seconds by default. Atomic because it can be set while other threads start
  // exchanges.
  std::atomic<std::int64_t> headerTimeoutNs{std::chrono::nanoseconds(std::chrono::seconds(15)).count()};

  // The requested access mode is ignored: readers lock out each other too, which a plain mutex
  // requires.
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[d].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* user) {
    static_cast<Impl*>(user)->locks[d].unlock();
  }
};

Client::Client() : impl_(new Impl) {
  // libcurl is told to leave signals alone (threads), so TLS writes to a closed peer must not
  // raise SIGPIPE.
  os::ignoreSigpipe();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  // The lock functions receive impl_ through this pointer, so it must outlive the share.
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

Client& Client::shared() {
  // Never destroyed: exchanges on detached tasks may still run while the process exits.
  static Client* c = new Client;
  return *c;
}

// Applies to exchanges that start later; one under way keeps the limit it read at its start.
void Client::setResponseHeaderTimeout(base::Duration d) {
  impl_->headerTimeoutNs = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

base::Result<Response> Client::roundTrip(const Request& req) {
  CURL* h = curl_easy_init();
  if (!h) return base::fail("http: cannot make a request handle");
  // libcurl gets raw pointers to x and errbuf. That holds because the transfer runs to its end
  // inside this function.
  Exchange x{.req = &req,
             .headerTimeout = std::chrono::nanoseconds(impl_->headerTimeoutNs.load())};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  // Changes only the Host header. The connection and the TLS server name still follow req.url.
  if (!req.host.empty()) headers = curl_slist_append(headers, ("Host: " + req.host).c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  // A name with a colon and no value makes libcurl leave out the header it would add by default.
  headers = curl_slist_append(headers, "Accept:");
  // A POST body is sent as it is; it is not form data, so it is not labelled as such.
  headers = curl_slist_append(headers, "Content-Type:");

  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The environment's proxy settings never apply.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // A redirect is returned to the caller like any other response.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);  // feeds onDebug only; nothing is printed
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &onDebug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &x);
  // Progress reporting is off by default, and onProgress would then not be called.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  // The system's trust store, which SSL_CERT_FILE and SSL_CERT_DIR replace as for every
  // OpenSSL-based program.
  if (auto f = os::getenv("SSL_CERT_FILE"); f && !f->empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, f->c_str());
  }
  if (auto d = os::getenv("SSL_CERT_DIR"); d && !d->empty()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, d->c_str());
  }
  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy this buffer; req.body must stay unchanged until the transfer ends. The
    // explicit size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  // The connection itself stays in the shared cache for later exchanges.
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);

  if (x.canceled) return base::fail(base::Error::canceled());
  if (x.timedOut) {
    return base::fail(base::Error("timeout awaiting response headers",
                                  base::ErrorKind::timeout));
  }
  // Stopping at the limit or refusing the body makes libcurl report a write error, yet the
  // response is what the caller asked for.
  bool stoppedByUs = x.bodyRefused || x.resp.overLimit;
  if (rc != CURLE_OK && !stoppedByUs) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    auto kind = rc == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::timeout
                                               : base::ErrorKind::generic;
    base::Error err(std::move(text), kind);
    // Before the header is complete there is no response to give, so the failure is the result.
    // After that the partial body is returned with the error beside it.
    if (!x.headerDone) return base::fail(err);
    x.resp.bodyError = err;
  }
  // Without a reason from the server the table supplies one, so 200 gives "200 OK". A code unknown
  // to both, such as 299, gives just "299".
  std::string reason = x.reason.empty() ? std::string(reasonPhrase(x.resp.status)) : x.reason;
  x.resp.statusText = std::to_string(x.resp.status) + (reason.empty() ? "" : " " + reason);
  return std::move(x.resp);
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Lengths are compared first, so "Content" does not match "Content-Type".
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

// Returns views of string literals, which stay valid for the life of the program.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace platform::httpclient

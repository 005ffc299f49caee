// veltro serve: the quote service over HTTP.
//
// HOW IT WORKS. The HTTP library reads and writes the connections on as
// many threads as there are workers, and calls on_request as a request's
// headers, then its body, come in. What can be told from the headers is
// answered at once, without reading a body: the token (401; the page's
// files and /healthz are served without it), the path
// (404), the method (405), the content type (415), a Content-Length over
// --max-body (413) and a service that holds all it may (503). A body is
// then gathered, up to --max-body, and handed to the endpoint, which quotes
// its pieces on the worker pool, or a JSON body of one piece on the
// thread's own worker; a CSV answer is sent as its pieces are quoted, a
// JSON one whole. Each request, however it
// ends, is logged and counted once, when the library says it is over
// (on_completed).
//
// Memory is bounded whatever the body sizes and the number of clients: the
// connections are limited, each request's body to --max-body, and the
// requests that hold a body, with their bytes, by the admission
// (admission.h) to what the command's pipeline holds in flight. A CSV body
// is held in a file of its own as it comes in (body_file.h), cut a few
// pieces ahead of its answer, and given back, with its charge, as its
// answer is sent (QuotedBody).
//
// SIGTERM, SIGINT and SIGHUP stop the listening at once, let the requests
// taken finish and be answered, and end with status 0.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <microhttpd.h>
#include <unistd.h>

#include "access_log.h"
#include "admission.h"
#include "assets.h"
#include "body_file.h"
#include "cli/commands.h"
#include "cli/interrupts.h"
#include "cli/ordered_pipeline.h"
#include "cli/quote_row.h"
#include "cli/request_input.h"
#include "cli/result_output.h"
#include "endpoints.h"
#include "listen_address.h"
#include "metrics.h"
#include "token.h"
#include "worker_pool.h"

namespace veltro::cli {

namespace serve {

namespace {

// Connections held at once, idle ones kept alive included.
constexpr unsigned max_connections = 1024;
// The blocks a streamed answer is sent in.
constexpr size_t streamed_block = 256 << 10;
// What a client told to come back later is told to wait, in seconds.
const char *const retry_after = "1";

const char *const page_policy = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                                "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

enum class Route { none, healthz, readyz, metrics, openapi, quote, explain, page };

struct Service {
    const ServeOptions &options;
    WorkerPool pool;
    Admission admission;
    Metrics metrics;
    std::string token;  // empty: no token is asked for

    // Guards `busy`: requests from their headers to their end, waited for
    // when the service stops.
    std::mutex m;
    std::condition_variable idle_cv;
    std::size_t busy = 0;

    explicit Service(const ServeOptions &o)
        // The bodies held at once share the command's own budget (--queue
        // bounds their number), or one --max-body when larger, so that any
        // body it takes can be taken alone; past it a body is answered 503.
        : options(o), admission(o.queue, std::max(budget_bytes, o.max_body))
    {
    }
};

// One request, from its headers to its end.
struct Exchange {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::system_clock::time_point when = std::chrono::system_clock::now();
    std::string method;
    std::string path;
    Route route = Route::none;
    bool admitted = false;     // counted by the admission
    std::size_t reserved = 0;  // body bytes counted by the admission
    bool csv = false;          // a CSV body, held in `file` rather than `body`
    std::string body;
    std::unique_ptr<BodyFile> file;
    std::string unheld;        // why the CSV body could not be held
    std::size_t held = 0;      // body bytes taken in
    unsigned status = 0;  // of the answer, or why the connection was cut
    uint64_t rows = 0;
    uint64_t failed = 0;
    std::shared_ptr<QuotedBody> streamed;  // counts its rows as it is sent
};

Route route_of(std::string_view path)
{
    if (path == "/healthz") return Route::healthz;
    if (path == "/readyz") return Route::readyz;
    if (path == "/metrics") return Route::metrics;
    if (path == "/v1/openapi.json") return Route::openapi;
    if (path == "/v1/quote") return Route::quote;
    if (path == "/v1/explain") return Route::explain;
    if (asset(path)) return Route::page;
    return Route::none;
}

Answer nothing_at(const std::string &path) { return error_answer(404, "there is nothing at " + path); }

bool takes_body(Route r) { return r == Route::quote || r == Route::explain; }

// The media type of a Content-Type, lower case, without its parameters.
std::string media_type(const char *content_type)
{
    if (!content_type) return {};
    std::string t(content_type, std::strcspn(content_type, ";"));
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    std::size_t from = t.find_first_not_of(" \t");
    t.erase(0, from == std::string::npos ? t.size() : from);
    for (char &c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return t;
}

void free_body(void *body) { delete static_cast<std::string *>(body); }

ssize_t read_streamed(void *body, uint64_t, char *to, size_t max)
{
    const long n = (*static_cast<std::shared_ptr<QuotedBody> *>(body))->read(to, max);
    if (n < 0) return MHD_CONTENT_READER_END_WITH_ERROR;
    return n == 0 ? MHD_CONTENT_READER_END_OF_STREAM : static_cast<ssize_t>(n);
}

void free_streamed(void *body) { delete static_cast<std::shared_ptr<QuotedBody> *>(body); }

MHD_Response *response_of(Answer &a)
{
    if (a.streamed) {
        auto *body = new std::shared_ptr<QuotedBody>(a.streamed);
        MHD_Response *r =
            MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, streamed_block, &read_streamed, body, &free_streamed);
        if (!r) delete body;
        return r;
    }
    // The answer's text goes to the library as it is, not copied: a batch's
    // answer is as large as its body and more.
    auto *body = new std::string(std::move(a.body));
    MHD_Response *r =
        MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(), &free_body, body);
    if (!r) delete body;
    return r;
}

MHD_Result send(MHD_Connection *c, Exchange &x, Answer a)
{
    MHD_Response *r = response_of(a);
    if (!r) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, a.content_type.c_str());
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    for (const auto &[name, value] : a.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
    const MHD_Result q = MHD_queue_response(c, a.status, r);
    MHD_destroy_response(r);
    x.status = a.status;
    x.rows = a.rows;
    x.failed = a.failed;
    x.streamed = std::move(a.streamed);
    return q;
}

// The answer that the headers alone decide, if any.
bool refused(Service &s, MHD_Connection *c, Exchange &x, Answer &a)
{
    // The page's own files hold no data and are the same for everyone: a
    // browser must load them before it can be given a token to send. A path
    // that is no file of the page still needs the token, so that what the
    // service holds is not told to those without it.
    if (!s.token.empty() && x.path != "/healthz" && x.route != Route::page &&
        !authorized(MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION), s.token)) {
        a = error_answer(401, "this service needs Authorization: Bearer and its token");
        a.headers.emplace_back(MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
        return true;
    }
    if (x.route == Route::none) {
        a = nothing_at(x.path);
        return true;
    }
    const bool get = x.method == "GET" || x.method == "HEAD";
    const bool post = x.method == "POST";
    if (takes_body(x.route) ? !post : !get) {
        a = error_answer(405, x.method + " is not taken at " + x.path);
        a.headers.emplace_back(MHD_HTTP_HEADER_ALLOW, takes_body(x.route) ? "POST" : "GET, HEAD");
        return true;
    }
    if (!takes_body(x.route)) return false;
    const std::string type = media_type(MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE));
    const bool csv_taken = x.route == Route::quote;
    if (type != "application/json" && !(csv_taken && type == "text/csv")) {
        a = error_answer(415, (type.empty() ? std::string("a body without a Content-Type") : "Content-Type " + type) +
                                  " is not taken at " + x.path + ": give " +
                                  (csv_taken ? "text/csv or application/json" : "application/json"));
        return true;
    }
    std::size_t declared = 0;
    if (const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
        const unsigned long long n = std::strtoull(length, nullptr, 10);
        if (n > s.options.max_body) {
            a = error_answer(413, "the body holds " + std::to_string(n) + " bytes, more than the " +
                                      size_text(s.options.max_body) + " this service takes (--max-body)");
            return true;
        }
        declared = static_cast<std::size_t>(n);
    }
    if (!s.admission.enter(declared)) {
        a = error_answer(503, "the service holds all the requests it may; try again shortly");
        a.headers.emplace_back(MHD_HTTP_HEADER_RETRY_AFTER, retry_after);
        return true;
    }
    x.admitted = true;
    x.reserved = declared;
    x.csv = csv_taken && type == "text/csv";
    if (x.csv)
        x.file = std::make_unique<BodyFile>();
    else
        x.body.reserve(declared);
    return false;
}

Answer answer_get(Service &s, const Exchange &x)
{
    switch (x.route) {
    case Route::healthz: return healthz();
    case Route::readyz: return readyz(s.options.db);
    case Route::metrics: {
        Answer a;
        a.content_type = "text/plain; version=0.0.4; charset=utf-8";
        a.body = s.metrics.text();
        return a;
    }
    case Route::openapi: return openapi();
    case Route::page: {
        const std::optional<Asset> found = asset(x.path);
        Answer a;
        a.content_type = found->content_type;
        a.body = std::string(found->body);
        a.headers.emplace_back("Content-Security-Policy", page_policy);
        return a;
    }
    default: return nothing_at(x.path);
    }
}

MHD_Result on_request(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                      const char *upload, size_t *upload_size, void **state)
{
    Service &s = *static_cast<Service *>(cls);
    auto *x = static_cast<Exchange *>(*state);
    if (!x) {
        x = new Exchange;
        *state = x;
        x->method = method;
        x->path = url;
        x->route = route_of(x->path);
        {
            std::lock_guard<std::mutex> g(s.m);
            ++s.busy;
        }
        // A path without a body is answered once the request is read
        // whole, so that the connection is kept for the next; one with a
        // body refused here is answered without reading it, and its
        // connection closed. A request is counted in flight once it is
        // taken in (or refused), not before.
        if (!takes_body(x->route)) {
            s.metrics.began();
            return MHD_YES;
        }
        Answer a;
        const bool no = refused(s, c, *x, a);
        s.metrics.began();
        if (no) return send(c, *x, a);
        return MHD_YES;
    }
    if (!takes_body(x->route)) {
        // A body where none is taken is passed over, unkept.
        if (*upload_size) {
            *upload_size = 0;
            return MHD_YES;
        }
        Answer a;
        if (refused(s, c, *x, a)) return send(c, *x, a);
        return send(c, *x, answer_get(s, *x));
    }
    if (*upload_size) {
        const std::size_t n = *upload_size;
        // A body past the bound is not read on: the connection is cut, as
        // no answer can be sent before the body ends.
        if (x->held + n > s.options.max_body) {
            x->status = 413;
            return MHD_NO;
        }
        if (x->held + n > x->reserved) {
            const std::size_t more = x->held + n - x->reserved;
            if (!s.admission.grow(more)) {
                x->status = 503;
                return MHD_NO;
            }
            x->reserved += more;
        }
        if (!x->csv)
            x->body.append(upload, n);
        else if (x->unheld.empty())
            x->unheld = x->file->append(upload, n);
        x->held += n;
        *upload_size = 0;
        return MHD_YES;
    }
    if (x->csv) {
        if (!x->unheld.empty()) return send(c, *x, error_answer(503, x->unheld));
        // The body's bytes are charged to its answer from here on, and given
        // back as the answer is sent.
        const BodyCharge charge{&s.admission, x->reserved};
        x->reserved = 0;
        return send(c, *x, quote_csv(s.pool, std::move(x->file), charge));
    }
    const std::string body = std::move(x->body);
    x->body = std::string();
    if (x->route == Route::explain) return send(c, *x, explain(s.pool, body));
    return send(c, *x, quote_json(s.pool, body, thread_worker(s.options.db)));
}

void on_completed(void *cls, MHD_Connection *, void **state, MHD_RequestTerminationCode)
{
    Service &s = *static_cast<Service *>(cls);
    auto *x = static_cast<Exchange *>(*state);
    if (!x) return;
    *state = nullptr;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - x->started).count();
    // A request cut off before its answer (a client gone, a slow one timed
    // out) is logged as 400 unless a bound cut it.
    const unsigned status = x->status ? x->status : 400;
    if (x->streamed) {
        x->rows = x->streamed->rows();
        x->failed = x->streamed->failed();
    }
    log_access(access_line(x->when, x->method, x->path, status, x->rows, seconds * 1000));
    s.metrics.ended(x->path, status, seconds, x->rows, x->failed);
    if (x->admitted) s.admission.leave(x->reserved);
    delete x;
    {
        std::lock_guard<std::mutex> g(s.m);
        --s.busy;
    }
    s.idle_cv.notify_all();
}

void on_library_error(void *, const char *format, va_list args)
{
    std::string line = "veltro serve: ";
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    line += text;
    if (line.back() != '\n') line += '\n';
    log_access(line);
}

}  // namespace

}  // namespace serve

int run_serve(const ServeOptions &o)
{
    using namespace serve;
    auto fail = [](const std::string &why) {
        std::fprintf(stderr, "veltro serve: %s\n", why.c_str());
        return exit_usage;
    };
    ListenAddress where;
    if (std::string why = resolve_listen(o.listen, where); !why.empty()) return fail(why);
    if (!where.loopback && o.token_file.empty())
        return fail("--listen " + o.listen +
                    " is reachable from other machines: give --token-file FILE, so that only holders of the token "
                    "are answered, or listen on a loopback address (127.0.0.1)");
    Service s(o);
    if (!o.token_file.empty())
        if (std::string why = read_token(o.token_file, s.token); !why.empty()) return fail(why);

    handle_write_signals_as_errors();
    give_back_large_blocks();
    // Signals are the waiting thread's from here on: every thread made
    // after leaves them to it.
    Interrupts interrupts;
    std::mutex signal_m;
    std::condition_variable signal_cv;
    interrupts.set_notifier([&] {
        std::lock_guard<std::mutex> g(signal_m);
        signal_cv.notify_all();
    });
    install_stop_handler();
    if (std::string why = s.pool.start(o.db, o.jobs); !why.empty()) {
        interrupts.set_notifier(nullptr);
        return fail(why);
    }
    int listener = -1;
    if (std::string why = open_listener(where, listener); !why.empty()) {
        interrupts.set_notifier(nullptr);
        return fail(why);
    }
    // As many server threads as workers, each quoting a single request
    // itself: a thread per connection, handing every request to a worker and
    // waiting for it, spent more on the waking than on the quote.
    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_ERROR_LOG;
    if (where.address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
    MHD_Daemon *d = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &on_request, &s, MHD_OPTION_EXTERNAL_LOGGER, &on_library_error, nullptr,
        MHD_OPTION_LISTEN_SOCKET, listener, MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(o.timeout),
        MHD_OPTION_CONNECTION_LIMIT, max_connections, MHD_OPTION_THREAD_POOL_SIZE, o.jobs,
        MHD_OPTION_NOTIFY_COMPLETED, &on_completed, &s,
        MHD_OPTION_END);
    if (!d) {
        close(listener);
        interrupts.set_notifier(nullptr);
        return fail("cannot start the HTTP server");
    }
    std::fprintf(stderr, "veltro serve: listening on %s with %u job(s)\n", bound_url(listener).c_str(), o.jobs);
    std::fflush(stderr);
    {
        std::unique_lock<std::mutex> g(signal_m);
        signal_cv.wait(g, [&] { return interrupts.signal() != 0; });
    }
    interrupts.set_notifier(nullptr);
    // No new connection from here on; those open finish what they took.
    const MHD_socket quiet = MHD_quiesce_daemon(d);
    if (quiet != MHD_INVALID_SOCKET) close(quiet);
    std::fprintf(stderr, "veltro serve: stopping: the requests taken are answered first\n");
    std::fflush(stderr);
    {
        std::unique_lock<std::mutex> g(s.m);
        s.idle_cv.wait(g, [&] { return s.busy == 0; });
    }
    MHD_stop_daemon(d);
    s.pool.stop();
    std::fprintf(stderr, "veltro serve: stopped\n");
    return exit_ok;
}

}  // namespace veltro::cli

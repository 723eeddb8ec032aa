// SPDX-License-Identifier: MIT
// HTTP for the web panel's files and the WebSocket at /ws that speaks the
// daemon's protocol, one request or answer per text message. The only file
// that includes Beast, so the rest builds quickly.
#include "server.hpp"

#include "host_check.hpp"
#include "log.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kirvaned {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// HttpSession::Read hands this to each parser. A longer header makes the read fail, which is
// answered with 400 and ends the session.
constexpr std::size_t MaxHeaderBytes = 8192;
// A request arrives whole within this of the connection, or of the answer
// before it: an idle keep-alive session is closed after it.
constexpr auto RequestTimeout = std::chrono::seconds(10);
// HTTP sessions from one address (MaxHttpSessions in all).
constexpr std::size_t MaxHttpSessionsPerAddress = 32;

const char* MimeType(const std::string& path)
{
    // The search covers the whole path, so a file without an extension in a folder with a dot gets
    // a nonsense one: "/srv/web.d/README" gives "d/README". That is not in the table, and the type
    // falls back to application/octet-stream. The lookup is case-sensitive, so "PNG" falls back
    // too.
    const auto dot = path.find_last_of('.');
    const std::string extension = dot == std::string::npos ? "" : path.substr(dot + 1);
    static const std::map<std::string, const char*> types = {{"html", "text/html; charset=utf-8"},
                                                             {"js", "text/javascript; charset=utf-8"},
                                                             {"mjs", "text/javascript; charset=utf-8"},
                                                             {"css", "text/css; charset=utf-8"},
                                                             {"json", "application/json"},
                                                             {"svg", "image/svg+xml"},
                                                             {"png", "image/png"},
                                                             {"ico", "image/x-icon"},
                                                             {"txt", "text/plain; charset=utf-8"},
                                                             {"webmanifest", "application/manifest+json"},
                                                             {"woff2", "font/woff2"},
                                                             {"map", "application/json"}};
    const auto found = types.find(extension);
    return found == types.end() ? "application/octet-stream" : found->second;
}

// Sent with every answer: no other site may frame the panel (a click there
// would land on its buttons), the page runs only its own scripts and talks
// only to its own daemon, and no answer's type is guessed.
constexpr const char* ContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self' ws: wss:; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

// HttpSession::Send and the WebSocket handshake's decorator both pass their header through here.
// It uses set(), which replaces an existing field, so a second call on the same header adds no
// duplicates.
void Protect(http::fields& fields)
{
    fields.set("Content-Security-Policy", ContentSecurityPolicy);
    fields.set(http::field::x_frame_options, "DENY");
    fields.set("X-Content-Type-Options", "nosniff");
}

// Hidden names (".git", ".env") are never served.
bool Hidden(const std::string& path)
{
    // Catches a dot after any slash, in folders as well as in the file's name. The path must
    // therefore still have its leading slash: "/.git/x" is hidden, ".git/x" would pass.
    return path.find("/.") != std::string::npos;
}

// What a request's path names under `root`.
struct Found {
    enum class Kind { Nothing, File, Folder };
    Kind kind = Kind::Nothing;
    std::string path;  // the file's, or for a folder its address with the '/'
    beast::file file;  // open, for a file
};

// Nothing for a path that would leave the root (.., a link pointing out), a
// hidden name, "//" (a redirect there would name another host), or anything
// but a regular file or a folder: a FIFO would block the network's thread,
// a device never end. The file is opened without waiting and its type read
// from the open descriptor, so it cannot be swapped in between.
Found Resolve(const std::string& root, beast::string_view target)
{
    Found found;
    // The query is cut off for the file lookup, but its position is kept, since a folder's
    // redirect has to carry it along.
    const auto end = target.find_first_of("?#");
    std::string path(target.substr(0, end));
    // The path is never percent-decoded. Any '%' is refused instead, so an escaped dot or slash
    // cannot get past these checks, and a file whose name needs escaping cannot be fetched.
    if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos ||
        path.find('\\') != std::string::npos || path.find('%') != std::string::npos ||
        path.find('\0') != std::string::npos || path.find("//") != std::string::npos || Hidden(path))
        return found;
    const bool folder = path.back() == '/';
    char rootReal[PATH_MAX];
    char fileReal[PATH_MAX];
    if (realpath(root.c_str(), rootReal) == nullptr)
        return found;
    // An address ending in '/' means that folder's index.html. Without that file realpath fails
    // and the answer is Nothing; folders are never listed.
    const std::string candidate = root + path + (folder ? "index.html" : "");
    if (realpath(candidate.c_str(), fileReal) == nullptr)
        return found;
    const std::string base = std::string(rootReal) + "/";
    const std::string file = fileReal;
    // Both paths have their links resolved by now, so this judges where the file really is. The
    // '/' that ends `base` matters: with the root "/srv/web", the file "/srv/web2/a" would
    // otherwise match. The hidden check runs again, from that slash on, because a link with a
    // plain name may lead to "/srv/web/.git/x".
    if (file.compare(0, base.size(), base) != 0 || Hidden(file.substr(base.size() - 1)))
        return found;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. O_NOFOLLOW fails if the last
    // name has become a link since realpath resolved it.
    const int descriptor = open(fileReal, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return found;
    struct stat status {};
    if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
        found.kind = Found::Kind::File;
        found.path = file;
        // The descriptor now belongs to `found.file`, which closes it when dropped. Every other
        // way out after the open has to close it by hand, as below.
        found.file.native_handle(descriptor);
        return found;
    }
    close(descriptor);
    // `status` starts zeroed, so after a failed fstat this test is false and the result stays
    // Nothing.
    if (S_ISDIR(status.st_mode) && !folder) {
        // Its own links are relative to the folder: send the browser there.
        found.kind = Found::Kind::Folder;
        // For example "/docs?x=1" becomes "/docs/?x=1". The browser's next request then ends in
        // '/' and gets the folder's index.html.
        found.path = path + "/" + std::string(end == beast::string_view::npos ? "" : target.substr(end));
    }
    return found;
}

// Whether a WebSocket handshake comes from the daemon's own page: served
// here over HTTP, or through a TLS proxy, which the page shows as https: a
// --http-host name, or the request's own host when a proxy on this host
// says so (X-Forwarded-Proto is believed from a loopback peer only).
bool OwnOrigin(const std::string& origin, const std::string& host, bool forwardedHttps,
               const std::vector<std::string>& names)
{
    const std::string given = Lower(origin);
    // The comparison includes the port, because both the Origin and the Host header carry one when
    // it is not the default. A page on another port of the same host is therefore refused.
    if (given == "http://" + Lower(host))
        return true;
    const std::string https = "https://";
    if (given.compare(0, https.size(), https) != 0)
        return false;
    // Behind a proxy the request itself arrives as plain HTTP, so only the forwarded header can
    // tell that the page was shown as https. Without it the name must be among `names`.
    if (forwardedHttps && given == https + Lower(host))
        return true;
    std::string name;
    return HostName(given.substr(https.size()), name) && !name.empty() &&
           std::find(names.begin(), names.end(), name) != names.end();
}

// A browser tricked into asking may ask often: one line per interval, with
// how many were refused in between.
OccasionalLog unknownHostLog;
OccasionalLog originLog;
OccasionalLog sessionsLog;

// The HTTP sessions open now, in all and by address.
struct HttpSessions {
    std::size_t total = 0;
    std::map<std::string, std::size_t> byAddress;
};
// Plain counters without a lock: sessions must be created and destroyed on one thread.
HttpSessions httpSessions;

// A session's place among them, given back when the session ends.
class HttpPlace {
public:
    // Counts at once, without checking the limits; Accept asks HttpRefusal first. Copying is
    // deleted because each object must give back exactly the one place it took.
    explicit HttpPlace(std::string address) : address_(std::move(address))
    {
        ++httpSessions.total;
        ++httpSessions.byAddress[address_];
    }
    ~HttpPlace()
    {
        --httpSessions.total;
        // An address with no sessions left is erased, or the map would keep an entry for every
        // address that ever connected.
        if (--httpSessions.byAddress[address_] == 0)
            httpSessions.byAddress.erase(address_);
    }
    HttpPlace(const HttpPlace&) = delete;
    HttpPlace& operator=(const HttpPlace&) = delete;

private:
    const std::string address_;
};

// Why a new session from `address` finds no place, or empty.
std::string HttpRefusal(const std::string& address)
{
    // The counts do not yet include the new session, hence >=: with 32 sessions open from one
    // address, the 33rd is refused. The address is looked up with find(), so a refused one leaves
    // no entry behind.
    if (httpSessions.total >= MaxHttpSessions)
        return std::to_string(httpSessions.total) + " HTTP sessions already, the most it serves";
    const auto from = httpSessions.byAddress.find(address);
    if (from != httpSessions.byAddress.end() && from->second >= MaxHttpSessionsPerAddress)
        return std::to_string(from->second) + " HTTP sessions from " + address + " already, the most from one address";
    return {};
}

// Told without waiting, if the socket takes it at once, then closed.
void Turn(Tcp::socket& socket, const std::string& status, const std::string& text)
{
    const std::string response = "HTTP/1.1 " + status +
                                 "\r\nServer: kirvaned\r\nContent-Type: text/plain; "
                                 "charset=utf-8\r\nContent-Length: " +
                                 std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    // A single attempt: what the socket does not take now is dropped, so a peer that does not read
    // cannot hold up the accept loop.
    socket.write_some(boost::asio::buffer(response), ignored);
    socket.shutdown(Tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// One browser connection after its upgrade. Begin finishes the handshake and attaches the client
// to the hub, Read then passes on one message at a time, and Transmit writes batches of answers.
// Each pending operation holds a shared pointer to the client, so it must be owned by a shared_ptr
// before Begin is called, and it lives until the last handler has run.
class WebSocketClient final : public Client {
public:
    WebSocketClient(Hub& hub, beast::tcp_stream stream, std::string address, std::string peer)
        : Client(Transport::WebSocket, std::move(address), std::move(peer), hub.TokenRequired()), hub_(hub),
          socket_(std::move(stream))
    {
    }

    void Begin(http::request<http::empty_body> request)
    {
        socket_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        socket_.read_message_max(MaxRequestBytes);
        socket_.set_option(
            websocket::stream_base::decorator([](websocket::response_type& response) { Protect(response.base()); }));
        boost::system::error_code ignored;
        // With a bounded kernel buffer, a client that stops reading soon stalls the writes here,
        // instead of having old messages pile up in the kernel. A failure to set it is not fatal.
        beast::get_lowest_layer(socket_).socket().set_option(
            boost::asio::socket_base::send_buffer_size(ClientSendBufferBytes), ignored);
        auto self = std::static_pointer_cast<WebSocketClient>(shared_from_this());
        socket_.async_accept(request, [self](const boost::system::error_code& error) {
            // Nothing is attached yet, so there is nothing to undo: dropping `self` destroys the
            // client and its socket.
            if (error)
                return;
            // A client refused is told why, and closed once that is out.
            self->attached_ = self->hub_.Attach(self);
            if (self->attached_)
                self->Read();
        });
    }

    void Close() override
    {
        if (closed_)
            return;
        // Set before anything else, so that a call arriving again during Detach returns at once,
        // and handlers cancelled by closing the socket see it and stop.
        closed_ = true;
        boost::system::error_code ignored;
        beast::get_lowest_layer(socket_).socket().shutdown(Tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(socket_).socket().close(ignored);
        // A client the hub refused, or one whose handshake never finished, was never attached and
        // must not be detached.
        if (attached_)
            hub_.Detach(*this);
    }

private:
    void Read()
    {
        // A WebSocket stream allows one read at a time. Read is called both from its own handler
        // and from ResumeReading, so a call during a pending read has to do nothing.
        if (closed_ || reading_)
            return;
        // Not reading while answers are piling up lets TCP slow the client down. No handler is
        // pending then, so only ResumeReading gets the reading going again, and `paused_` tells it
        // to.
        if (Backlogged()) {
            paused_ = true;
            return;
        }
        reading_ = true;
        auto self = std::static_pointer_cast<WebSocketClient>(shared_from_this());
        socket_.async_read(buffer_, [self](const boost::system::error_code& error, std::size_t) {
            self->reading_ = false;
            if (self->closed_)
                return;
            if (error) {
                if (error == websocket::error::message_too_big)
                    Log(Level::Info, "client " + std::to_string(self->Id()) + " sent a message over " +
                                         std::to_string(MaxRequestBytes) + " bytes; closing");
                self->Close();
                return;
            }
            const std::string text = beast::buffers_to_string(self->buffer_.data());
            // The next read appends to this buffer, so a message left in it would become the start
            // of the following one.
            self->buffer_.consume(self->buffer_.size());
            // A binary message costs the client only an error answer; the connection stays open
            // and the next message is read as usual.
            if (!self->socket_.got_text()) {
                RequestError refused;
                refused.code = "bad_request";
                refused.message = "a request is a text message; this one was binary";
                self->Answer(ErrorObject(refused));
            } else {
                // One message is one request; line ends inside it are not split.
                self->hub_.HandleLine(self, text);
            }
            // Handling the request may have closed the client or filled its backlog; Read checks
            // both again before it starts.
            self->Read();
        });
    }

    void Transmit(std::vector<std::string> messages) override
    {
        // The writes refer to these strings without copying them, so no new batch may come before
        // Sent has been called for this one.
        outgoing_ = std::move(messages);
        next_ = 0;
        WriteNext();
    }

    void WriteNext()
    {
        if (next_ == outgoing_.size()) {
            // Reached once the whole batch is out: three messages take three writes, and the
            // fourth call lands here. An empty batch reports success at once. Nothing may follow
            // Sent, since it may start the next batch and replace `outgoing_`.
            Sent(true);
            return;
        }
        socket_.text(true);
        auto self = std::static_pointer_cast<WebSocketClient>(shared_from_this());
        socket_.async_write(boost::asio::buffer(outgoing_[next_]),
                            [self](const boost::system::error_code& error, std::size_t) {
                                if (self->closed_)
                                    return;
                                if (error) {
                                    // The rest of the batch is given up. After a Close, by
                                    // contrast, Sent is not called at all.
                                    self->Sent(false);
                                    return;
                                }
                                ++self->next_;
                                self->WriteNext();
                            });
    }

    void ResumeReading() override
    {
        // When not paused, a read is pending or its handler will start the next one, so there is
        // nothing to resume.
        if (!paused_)
            return;
        paused_ = false;
        auto self = std::static_pointer_cast<WebSocketClient>(shared_from_this());
        // Posted, so that the caller finishes first and Read does not run, and perhaps handle a
        // request, deep inside the caller's stack.
        boost::asio::post(socket_.get_executor(), [self] { self->Read(); });
    }

    // Close detaches the client from the hub, so it is put off until the code now using the client
    // has returned. Calling this twice is harmless, as the second Close finds `closed_` set.
    void CloseSoon() override
    {
        auto self = std::static_pointer_cast<WebSocketClient>(shared_from_this());
        boost::asio::post(socket_.get_executor(), [self] { self->Close(); });
    }

    Hub& hub_;
    websocket::stream<beast::tcp_stream> socket_;
    beast::flat_buffer buffer_;
    std::vector<std::string> outgoing_;
    std::size_t next_ = 0;
    bool reading_ = false;
    bool paused_ = false;
    bool attached_ = false;
};

// One HTTP connection, as a cycle: Read parses a request, Handle chooses the answer, Send writes
// it and calls Read again if the connection is kept. Only the pending handler owns the session, so
// any path that starts no new operation ends it and frees its place. A request for /ws leaves the
// cycle by moving the stream into a WebSocketClient.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(Hub& hub, Tcp::socket socket, std::string address, const std::string& root,
                const std::vector<std::string>& hostNames)
        : hub_(hub), place_(address), address_(std::move(address)), stream_(std::move(socket)), root_(root),
          hostNames_(hostNames)
    {
        // An answer goes out at once, not behind an unacknowledged one.
        boost::system::error_code ignored;
        stream_.socket().set_option(Tcp::no_delay(true), ignored);
    }

    void Read()
    {
        // A parser serves one message only, so each request gets a new one.
        parser_.emplace();
        parser_->header_limit(MaxHeaderBytes);
        // No request here needs a body; one that announces a body fails the read and is answered
        // with 400.
        parser_->body_limit(0);
        stream_.expires_after(RequestTimeout);
        auto self = shared_from_this();
        http::async_read(stream_, buffer_, *parser_, [self](const boost::system::error_code& error, std::size_t) {
            if (error) {
                // After these errors there is no one to answer or nothing to answer: the client
                // closed between requests, the time ran out or the operation was cancelled.
                // Anything else is a malformed or oversized request.
                if (error != http::error::end_of_stream && error != beast::error::timeout &&
                    error != boost::asio::error::operation_aborted)
                    self->Reply(http::status::bad_request, "bad request\n", false);
                return;
            }
            self->Handle(self->parser_->release());
        });
    }

private:
    void Handle(http::request<http::empty_body> request)
    {
        const std::string host(request[http::field::host]);
        boost::system::error_code ownError;
        const auto own = stream_.socket().local_endpoint(ownError);
        // Checked before the path is looked at, so it covers the files and the WebSocket alike. A
        // missing Host header reads as an empty name here.
        if (ownError || !KnownHost(host, own, hostNames_)) {
            unknownHostLog(Level::Warning, "refused an HTTP request for host \"" + Printable(host, 128) +
                                               "\", not a name of this daemon (--http-host NAME adds one)");
            Reply(http::status::forbidden,
                  "this daemon answers only to localhost, its own address and the names given with --http-host; "
                  "the host \"" +
                      Printable(host, 128) + "\" is not one of them\n",
                  false);
            return;
        }
        const beast::string_view target = request.target();
        // The query is cut off only for this comparison, so "/ws?x=1" is the WebSocket too.
        // Resolve gets the full target.
        const std::string path(target.substr(0, target.find('?')));
        if (path == "/ws") {
            if (!websocket::is_upgrade(request)) {
                Reply(http::status::bad_request, "/ws takes a WebSocket\n", request.keep_alive());
                return;
            }
            boost::system::error_code error;
            const auto endpoint = stream_.socket().remote_endpoint(error);
            // A page from elsewhere must not drive the head through a
            // browser that can reach this daemon.
            const auto origin = request.find(http::field::origin);
            // `error` is tested first, as the endpoint means nothing without a peer. Any direct
            // client could send this header itself, which is why it counts only from loopback,
            // where the proxy runs.
            const bool forwardedHttps = !error && endpoint.address().is_loopback() &&
                                        Lower(std::string(request["X-Forwarded-Proto"])) == "https";
            // A request without an Origin passes: browsers send one with every WebSocket
            // handshake, other programs need not.
            if (origin != request.end() && !OwnOrigin(std::string(origin->value()), host, forwardedHttps, hostNames_)) {
                originLog(Level::Warning, "refused a WebSocket from origin " + Printable(origin->value(), 128) +
                                              " (the page's own is http://" + Printable(host, 128) +
                                              ", or https:// through a proxy)");
                Reply(http::status::forbidden, "this WebSocket serves only pages of its own origin\n", false);
                return;
            }
            const std::string peer =
                error ? "websocket" : "websocket " + address_ + ":" + std::to_string(endpoint.port());
            // Asked before the upgrade, while the reason can still go out as a plain 503. Attach
            // decides again after the handshake, since places may have been taken meanwhile.
            const std::string refusal = hub_.Refusal(Transport::WebSocket, address_, peer);
            if (!refusal.empty()) {
                Reply(http::status::service_unavailable,
                      "kirvaned refused this connection: " + refusal + "; try again later\n", false);
                return;
            }
            // The request's deadline would otherwise go with the stream and cut the WebSocket off
            // after ten seconds; Begin sets the WebSocket's own timeouts. `stream_` is moved from
            // on the next line, so this session must not touch it again. Its HTTP place is freed
            // when the handler returns.
            stream_.expires_never();
            auto client = std::make_shared<WebSocketClient>(hub_, std::move(stream_), address_, peer);
            client->Begin(std::move(request));
            return;
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            Reply(http::status::method_not_allowed, "only GET and HEAD\n", request.keep_alive());
            return;
        }
        Found found = Resolve(root_, target);
        if (found.kind == Found::Kind::Folder) {
            Reply(http::status::moved_permanently, "moved to " + found.path + "\n", request.keep_alive(), found.path);
            return;
        }
        http::file_body::value_type body;
        beast::error_code error;
        // The body takes over the file Resolve opened and checked; opening it again by name could
        // reach a different one.
        if (found.kind == Found::Kind::File)
            body.reset(std::move(found.file), error);
        if (found.kind != Found::Kind::File || error) {
            Reply(http::status::not_found, "not found\n", request.keep_alive());
            return;
        }
        const std::string& file = found.path;
        // Taken now because `body` is moved into the response below.
        const auto size = body.size();
        auto response = std::make_shared<http::response<http::file_body>>(
            std::piecewise_construct, std::make_tuple(std::move(body)),
            std::make_tuple(http::status::ok, request.version()));
        response->set(http::field::server, "kirvaned");
        response->set(http::field::content_type, MimeType(file));
        // The browser must ask again before it uses a stored copy, so changed panel files show at
        // the next load.
        response->set(http::field::cache_control, "no-cache");
        response->content_length(size);
        response->keep_alive(request.keep_alive());
        if (request.method() == http::verb::head) {
            // The answer to HEAD has the same header as GET, Content-Length included, but no body.
            // That is why the header is copied only after all its fields are set, into a response
            // whose body type writes nothing.
            auto header = std::make_shared<http::response<http::empty_body>>(http::status::ok, request.version());
            header->base() = response->base();
            Send(header, request.keep_alive());
            return;
        }
        Send(response, request.keep_alive());
    }

    // `keepAlive` must be false after a parse error, as it is then unknown where the next request
    // starts in the stream.
    void Reply(http::status status, const std::string& text, bool keepAlive, const std::string& location = {})
    {
        auto response = std::make_shared<http::response<http::string_body>>(status, 11);
        response->set(http::field::server, "kirvaned");
        response->set(http::field::content_type, "text/plain; charset=utf-8");
        if (!location.empty())
            response->set(http::field::location, location);
        response->body() = text;
        response->prepare_payload();
        response->keep_alive(keepAlive);
        Send(response, keepAlive);
    }

    template <typename Response>
    void Send(std::shared_ptr<Response> response, bool keepAlive)
    {
        Protect(response->base());
        auto self = shared_from_this();
        // async_write only refers to the response, so the handler captures the shared pointer to
        // keep it alive until the write ends.
        http::async_write(stream_, *response,
                          [self, response, keepAlive](const boost::system::error_code& error, std::size_t) {
                              if (error || !keepAlive) {
                                  boost::system::error_code ignored;
                                  // Only the sending side is shut, which tells the client that the
                                  // answer is complete. With no new read started, the session then
                                  // ends and its socket closes.
                                  self->stream_.socket().shutdown(Tcp::socket::shutdown_send, ignored);
                                  return;
                              }
                              self->Read();
                          });
    }

    Hub& hub_;
    // Must stay declared before `address_`: members are initialised in this order, and the
    // constructor copies the address here before moving it there. It is also destroyed after
    // `stream_`, so the place is free only once the socket is closed.
    HttpPlace place_;
    const std::string address_;
    beast::tcp_stream stream_;
    const std::string& root_;
    const std::vector<std::string>& hostNames_;
    // Kept from one request to the next, since a read may already have taken in the start of the
    // following request.
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
};

// Accepts one connection, then calls itself for the next, until the acceptor is cancelled or
// closed. The handler holds the acceptor, root and host names by shared pointer but the hub by
// reference, so the hub must outlive the loop.
void Accept(Hub& hub, std::shared_ptr<Tcp::acceptor> acceptor, std::shared_ptr<const std::string> root,
            std::shared_ptr<const std::vector<std::string>> hosts)
{
    acceptor->async_accept([&hub, acceptor, root, hosts](const boost::system::error_code& error, Tcp::socket socket) {
        if (error == boost::asio::error::operation_aborted)
            return;
        if (!error) {
            boost::system::error_code unknown;
            const auto peer = socket.remote_endpoint(unknown);
            const std::string address = unknown ? std::string() : AddressOf(peer);
            const std::string refusal = HttpRefusal(address);
            if (refusal.empty()) {
                // Nothing here keeps the session; the handler of its first read does.
                std::make_shared<HttpSession>(hub, std::move(socket), address, *root, *hosts)->Read();
            } else {
                sessionsLog(Level::Warning, "refused an HTTP session from " + address + ": " + refusal);
                Turn(socket, "503 Service Unavailable",
                     "kirvaned refused this connection: " + refusal + "; try again later\n");
            }
        } else {
            // An error such as running out of descriptors would come back at once, and retrying
            // without the 200 ms pause would spin the thread. The timer is captured by its own
            // handler because destroying it would cancel the wait.
            sessionsLog(Level::Warning, "accepting an HTTP client failed: " + error.message());
            auto pause =
                std::make_shared<boost::asio::steady_timer>(acceptor->get_executor(), std::chrono::milliseconds(200));
            pause->async_wait([&hub, acceptor, root, hosts, pause](const boost::system::error_code&) {
                Accept(hub, acceptor, root, hosts);
            });
            // The timer's handler goes on with the loop; falling through would start a second one
            // beside it.
            return;
        }
        Accept(hub, acceptor, root, hosts);
    });
}

}  // namespace

// Only starts the accept loop and returns; connections are served as the acceptor's executor runs
// the handlers.
void ServeHttp(Hub& hub, Tcp::acceptor acceptor, const std::string& webRoot, const std::vector<std::string>& hostNames)
{
    // Held for the daemon's life: each session refers to them.
    static std::vector<std::shared_ptr<const std::string>> roots;
    static std::vector<std::shared_ptr<const std::vector<std::string>>> hosts;
    // The vectors hold pointers rather than the values, so when a further call makes them grow,
    // the strings that earlier sessions refer to stay where they are.
    roots.push_back(std::make_shared<const std::string>(webRoot));
    hosts.push_back(std::make_shared<const std::vector<std::string>>(hostNames));
    Accept(hub, std::make_shared<Tcp::acceptor>(std::move(acceptor)), roots.back(), hosts.back());
}

}  // namespace kirvaned

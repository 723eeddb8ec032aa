// SPDX-License-Identifier: MIT
#include "http.hpp"

#include "log.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace kirvaned {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

const char* MimeType(const std::string& path)
{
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

// No other site may frame the panel: a click there would land on its
// buttons.
constexpr const char* ContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self' ws: wss:; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

// Hidden names (".git", ".env") are never served.
bool Hidden(const std::string& path)
{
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
    const auto end = target.find_first_of("?#");
    std::string path(target.substr(0, end));
    if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos ||
        path.find('\\') != std::string::npos || path.find('%') != std::string::npos ||
        path.find('\0') != std::string::npos || path.find("//") != std::string::npos || Hidden(path))
        return found;
    const bool folder = path.back() == '/';
    char rootReal[PATH_MAX];
    char fileReal[PATH_MAX];
    if (realpath(root.c_str(), rootReal) == nullptr)
        return found;
    const std::string candidate = root + path + (folder ? "index.html" : "");
    if (realpath(candidate.c_str(), fileReal) == nullptr)
        return found;
    const std::string base = std::string(rootReal) + "/";
    const std::string file = fileReal;
    if (file.compare(0, base.size(), base) != 0 || Hidden(file.substr(base.size() - 1)))
        return found;
    const int descriptor = open(fileReal, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return found;
    struct stat status {};
    if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
        found.kind = Found::Kind::File;
        found.path = file;
        found.file.native_handle(descriptor);
        return found;
    }
    close(descriptor);
    if (S_ISDIR(status.st_mode) && !folder) {
        // Its own links are relative to the folder: send the browser there.
        found.kind = Found::Kind::Folder;
        found.path = path + "/" + std::string(end == beast::string_view::npos ? "" : target.substr(end));
    }
    return found;
}

// A browser tricked into asking may ask often: one line per interval, with
// how many were refused in between.
OccasionalLog unknownHostLog;
OccasionalLog originLog;

TextResponse RefuseHost(const std::string& host)
{
    unknownHostLog(Level::Warning, "refused an HTTP request for host \"" + Printable(host, 128) +
                                       "\", not a name of this daemon (--http-host NAME adds one)");
    return Text(http::status::forbidden,
                "this daemon answers only to localhost, its own address and the names given with --http-host; "
                "the host \"" +
                    Printable(host, 128) + "\" is not one of them\n",
                false);
}

// A page from elsewhere must not drive the head through a browser that can
// reach this daemon.
Reply RespondWebSocket(const HttpRequest& request, const std::string& host, const Site& site,
                       const Connection& connection)
{
    if (!websocket::is_upgrade(request))
        return Text(http::status::bad_request, "/ws takes a WebSocket\n", request.keep_alive());
    const auto origin = request.find(http::field::origin);
    if (origin != request.end() &&
        !site.OwnOrigin(std::string(origin->value()), host, std::string(request["X-Forwarded-Proto"]),
                        connection.loopbackPeer)) {
        originLog(Level::Warning, "refused a WebSocket from origin " + Printable(origin->value(), 128) +
                                      " (the page's own is http://" + Printable(host, 128) +
                                      ", or https:// through a proxy)");
        return Text(http::status::forbidden, "this WebSocket serves only pages of its own origin\n", false);
    }
    return Upgrade{};
}

Reply RespondFile(const HttpRequest& request, const Site& site)
{
    if (request.method() != http::verb::get && request.method() != http::verb::head)
        return Text(http::status::method_not_allowed, "only GET and HEAD\n", request.keep_alive());
    Found found = Resolve(site.Root(), request.target());
    if (found.kind == Found::Kind::Folder)
        return Text(http::status::moved_permanently, "moved to " + found.path + "\n", request.keep_alive(), found.path);
    http::file_body::value_type body;
    beast::error_code error;
    if (found.kind == Found::Kind::File)
        body.reset(std::move(found.file), error);
    if (found.kind != Found::Kind::File || error)
        return Text(http::status::not_found, "not found\n", request.keep_alive());
    const auto size = body.size();
    FileResponse response(std::piecewise_construct, std::make_tuple(std::move(body)),
                          std::make_tuple(http::status::ok, request.version()));
    response.set(http::field::server, "kirvaned");
    response.set(http::field::content_type, MimeType(found.path));
    response.set(http::field::cache_control, "no-cache");
    response.content_length(size);
    response.keep_alive(request.keep_alive());
    Protect(response.base());
    if (request.method() == http::verb::head) {
        HeadResponse header(http::status::ok, request.version());
        header.base() = response.base();
        return header;
    }
    return response;
}

}  // namespace

void Protect(http::fields& fields)
{
    fields.set("Content-Security-Policy", ContentSecurityPolicy);
    fields.set(http::field::x_frame_options, "DENY");
    fields.set("X-Content-Type-Options", "nosniff");
}

TextResponse Text(http::status status, const std::string& text, bool keepAlive, const std::string& location)
{
    TextResponse response(status, 11);
    response.set(http::field::server, "kirvaned");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    if (!location.empty())
        response.set(http::field::location, location);
    response.body() = text;
    response.prepare_payload();
    response.keep_alive(keepAlive);
    Protect(response.base());
    return response;
}

Reply Respond(const HttpRequest& request, const Site& site, const Connection& connection)
{
    const std::string host(request[http::field::host]);
    if (!connection.local || !site.KnownHost(host, *connection.local))
        return RefuseHost(host);
    const beast::string_view target = request.target();
    if (target.substr(0, target.find('?')) == "/ws")
        return RespondWebSocket(request, host, site, connection);
    return RespondFile(request, site);
}

}  // namespace kirvaned

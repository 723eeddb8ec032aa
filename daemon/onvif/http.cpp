// SPDX-License-Identifier: MIT
#include "http.hpp"

#include "listener.hpp"
#include "log.hpp"
#include "server.hpp"
#include "site.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <map>
#include <optional>

namespace kirvaned::onvif {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// Runs one HTTP session for each admitted connection and hands its SOAP calls to the door.
// ServeOnvif checks the session limits before it makes a session; the session then goes round:
// Read takes a whole request, Handle checks host, path and method and builds the call, the door's
// reply comes back through Send, and a kept-alive connection returns to Read. The sessions of one
// listener share the counts in Places. A session has no other owner than its pending read, write
// or door call, so it ends when none of them holds it.
constexpr std::size_t MaxHeaderBytes = 8192;

// The names the service answers to without a users file: loopback's and
// the listener's own address, as the panel's site does.
const Site& OwnNames()
{
    static const Site names(std::string(), {});
    return names;
}
// A request arrives whole within this of the connection or of the answer
// before it; a call the daemon has not answered by then is failed.
constexpr auto RequestTimeout = std::chrono::seconds(10);

OccasionalLog hostLog;
OccasionalLog crowdedLog;

// Counts of living sessions, in all and by address. The Session constructor adds and its
// destructor takes away, so a place is given back however a session ends.
struct Places {
    std::size_t all = 0;
    std::map<std::string, std::size_t> byAddress;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Tcp::socket socket, std::shared_ptr<Door> door, std::shared_ptr<Places> places, std::string address,
            bool checkHost)
        : stream_(std::move(socket)), door_(std::move(door)), places_(std::move(places)), address_(std::move(address)),
          checkHost_(checkHost)
    {
        boost::system::error_code ignored;
        stream_.socket().set_option(Tcp::no_delay(true), ignored);
        ++places_->all;
        ++places_->byAddress[address_];
    }

    ~Session()
    {
        --places_->all;
        // The entry goes with its last session, so the map holds only addresses that are connected
        // now.
        if (--places_->byAddress[address_] == 0)
            places_->byAddress.erase(address_);
    }

    void Read()
    {
        // A Beast parser reads one message only, so each request gets a new one. The buffer is
        // kept instead, as it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(MaxHeaderBytes);
        parser_->body_limit(MaxBodyBytes);
        stream_.expires_after(RequestTimeout);
        auto self = shared_from_this();
        http::async_read(stream_, buffer_, *parser_, [self](const boost::system::error_code& error, std::size_t) {
            // The rest of the body is still unread here, so the connection cannot be used again
            // and is closed after the answer. The request's own SOAP version is not known yet,
            // hence V12.
            if (error == http::error::body_limit) {
                self->Send(Reply{HttpStatusOf(FaultKind::TooLarge),
                                 FaultEnvelope(SoapVersion::V12, Fault{FaultKind::TooLarge, {}}),
                                 {}},
                           false);
                return;
            }
            if (error) {
                // A client that left, a timeout and a cancelled read get no answer: the handler
                // returns, the last pointer goes, and the socket closes with the session.
                if (error != http::error::end_of_stream && error != beast::error::timeout &&
                    error != boost::asio::error::operation_aborted)
                    self->Send(
                        Reply{400, FaultEnvelope(SoapVersion::V12, Fault{FaultKind::WellFormed, "not HTTP"}), {}},
                        false);
                return;
            }
            self->Handle(self->parser_->release());
        });
    }

private:
    void Handle(http::request<http::string_body> request)
    {
        const bool keepAlive = request.keep_alive();
        boost::system::error_code error;
        const auto local = stream_.socket().local_endpoint(error);
        const std::string host(request[http::field::host]);
        // Without a local address neither this check nor the call's own address can be made, so
        // that error refuses the request even when checkHost is off.
        if (error || (checkHost_ && !OwnNames().KnownHost(host, local))) {
            hostLog(Level::Warning, "ONVIF: refused a request for host \"" + Printable(host, 128) +
                                        "\", not this daemon's (without --onvif-users only its own)");
            SendText(http::status::forbidden, "this service answers only to localhost and its own address\n", false);
            return;
        }
        // The query is cut off before comparing: find gives npos when there is no '?', and substr
        // then keeps the whole target.
        const std::string path(request.target().substr(0, request.target().find('?')));
        if (path != DevicePath && path != MediaPath && path != Media2Path && path != PtzPath) {
            SendText(http::status::not_found, std::string("not found: ONVIF starts at ") + DevicePath + "\n",
                     keepAlive);
            return;
        }
        if (request.method() != http::verb::post) {
            SendText(http::status::method_not_allowed, "SOAP requests are POSTed\n", keepAlive);
            return;
        }
        Call call;
        call.body = std::move(request.body());
        call.method = std::string(request.method_string());
        call.authorization = std::string(request[http::field::authorization]);
        call.address = address_;
        // Written as a URL's authority, since the door builds its service addresses from it: a
        // true IPv6 address needs brackets, as in "[::1]:8080", while an IPv4 or v4-mapped one
        // goes through AddressOf without them.
        const auto address = local.address();
        call.local =
            (address.is_v6() && !address.to_v6().is_v4_mapped() ? "[" + address.to_string() + "]" : AddressOf(local)) +
            ":" + std::to_string(local.port());
        // The session lives on in the door's call until its answer; nothing
        // more is read meanwhile, and the read's time limit is not the call's.
        stream_.expires_never();
        door_->Handle(call,
                      [self = shared_from_this(), keepAlive](Reply reply) { self->Send(std::move(reply), keepAlive); });
    }

    void SendText(http::status status, const std::string& text, bool keepAlive)
    {
        Send(Reply{static_cast<int>(status), text, {}}, keepAlive, "text/plain; charset=utf-8");
    }

    void Send(Reply reply, bool keepAlive, const char* type = "application/soap+xml; charset=utf-8")
    {
        // Shared with the write's handler, because async_write needs the response to stay in place
        // until it is done.
        auto response =
            std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status), 11);
        response->set(http::field::server, "kirvaned");
        response->set(http::field::content_type, type);
        if (!reply.challenge.empty())
            response->set(http::field::www_authenticate, reply.challenge);
        response->body() = std::move(reply.body);
        // Sets Content-Length from the body, so it has to come after the body is moved in.
        response->prepare_payload();
        response->keep_alive(keepAlive);
        auto self = shared_from_this();
        stream_.expires_after(RequestTimeout);
        http::async_write(stream_, *response,
                          [self, response, keepAlive](const boost::system::error_code& error, std::size_t) {
                              if (error || !keepAlive) {
                                  boost::system::error_code ignored;
                                  // Ends only the sending side, so the client can read the answer
                                  // to its end; the socket itself closes when the session goes.
                                  self->stream_.socket().shutdown(Tcp::socket::shutdown_send, ignored);
                                  return;
                              }
                              self->Read();
                          });
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<Door> door_;
    std::shared_ptr<Places> places_;
    std::string address_;
    bool checkHost_;
};

// Accepting failed (out of descriptors, most likely), which may come often.
OccasionalLog acceptLog;

}  // namespace

void ServeOnvif(Tcp::acceptor acceptor, std::shared_ptr<Door> door, bool checkHost)
{
    auto places = std::make_shared<Places>();
    auto admit = [door = std::move(door), places, checkHost](Tcp::socket socket) {
        const std::string address = AddressOf(socket);
        const auto from = places->byAddress.find(address);
        // Checked before a Session exists, as its constructor does the counting: with 64 sessions
        // open the next is refused, and so is the 33rd from one address.
        if (places->all >= MaxSessions || (from != places->byAddress.end() && from->second >= MaxSessionsPerAddress)) {
            crowdedLog(Level::Warning, "ONVIF: refused " + address + ": too many sessions");
            boost::system::error_code ignored;
            socket.close(ignored);
            return;
        }
        std::make_shared<Session>(std::move(socket), door, places, address, checkHost)->Read();
    };
    Listen(std::move(acceptor), std::move(admit), acceptLog, "an ONVIF client");
}

}  // namespace kirvaned::onvif

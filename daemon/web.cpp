// SPDX-License-Identifier: MIT
// HTTP for the web panel's files and the WebSocket at /ws that speaks the
// daemon's protocol, one request or answer per text message. With http.cpp,
// which decides the answers, the only files that include Beast, so the rest
// builds quickly.
#include "server.hpp"

#include "http.hpp"
#include "log.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <map>
#include <optional>
#include <type_traits>
#include <variant>

namespace kirvaned {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr std::size_t MaxHeaderBytes = 8192;
// A request arrives whole within this of the connection, or of the answer
// before it: an idle keep-alive session is closed after it.
constexpr auto RequestTimeout = std::chrono::seconds(10);
// HTTP sessions from one address (MaxHttpSessions in all).
constexpr std::size_t MaxHttpSessionsPerAddress = 32;

// Sessions refused and accepts failed, which may come often: one line per
// interval, with how many more there were in between.
OccasionalLog sessionsLog;

// The HTTP sessions open now, in all and by address.
struct HttpSessions {
    std::size_t total = 0;
    std::map<std::string, std::size_t> byAddress;
};
HttpSessions httpSessions;

// A session's place among them, given back when the session ends.
class HttpPlace {
public:
    explicit HttpPlace(std::string address) : address_(std::move(address))
    {
        ++httpSessions.total;
        ++httpSessions.byAddress[address_];
    }
    ~HttpPlace()
    {
        --httpSessions.total;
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
    socket.write_some(boost::asio::buffer(response), ignored);
    socket.shutdown(Tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// One message is one request; line ends inside it are not split.
class WebSocketClient final : public Session {
public:
    WebSocketClient(Hub& hub, beast::tcp_stream stream, std::string address, std::string peer)
        : Session(hub, stream.get_executor(), Transport::WebSocket, std::move(address), std::move(peer),
                  hub.TokenRequired()),
          socket_(std::move(stream))
    {
    }

    // The handshake first; then it is one of the hub's clients.
    void Accept(HttpRequest request)
    {
        socket_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        socket_.read_message_max(MaxRequestBytes);
        socket_.set_option(
            websocket::stream_base::decorator([](websocket::response_type& response) { Protect(response.base()); }));
        boost::system::error_code ignored;
        beast::get_lowest_layer(socket_).socket().set_option(
            boost::asio::socket_base::send_buffer_size(ClientSendBufferBytes), ignored);
        auto self = std::static_pointer_cast<WebSocketClient>(shared_from_this());
        socket_.async_accept(request, [self](const boost::system::error_code& error) {
            if (!error)
                self->Start();
        });
    }

private:
    void ReadSome() override
    {
        auto self = std::static_pointer_cast<WebSocketClient>(shared_from_this());
        socket_.async_read(buffer_, [self](const boost::system::error_code& error, std::size_t length) {
            self->ReadDone(error, length);
        });
    }

    void ReadFailed(const boost::system::error_code& error) override
    {
        if (error == websocket::error::message_too_big)
            Log(Level::Info, "client " + std::to_string(Id()) + " sent a message over " +
                                 std::to_string(MaxRequestBytes) + " bytes; closing");
    }

    void Received(std::size_t) override
    {
        const std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        if (!socket_.got_text()) {
            RequestError refused;
            refused.code = "bad_request";
            refused.message = "a request is a text message; this one was binary";
            Answer(ErrorObject(refused));
        } else {
            hub_.HandleRequest(Self(), text);
        }
    }

    void Transmit(std::vector<std::string> messages) override
    {
        outgoing_ = std::move(messages);
        next_ = 0;
        WriteNext();
    }

    void WriteNext()
    {
        if (next_ == outgoing_.size()) {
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
                                    self->Sent(false);
                                    return;
                                }
                                ++self->next_;
                                self->WriteNext();
                            });
    }

    void Shut() override
    {
        boost::system::error_code ignored;
        beast::get_lowest_layer(socket_).socket().shutdown(Tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(socket_).socket().close(ignored);
    }

    websocket::stream<beast::tcp_stream> socket_;
    beast::flat_buffer buffer_;
    std::vector<std::string> outgoing_;
    std::size_t next_ = 0;
};

// Reads a request, writes what Respond makes of it, and reads the next
// while the connection is kept alive; hands the stream to a WebSocket when
// one is asked for.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(Hub& hub, Tcp::socket socket, std::string address, const Site& site)
        : hub_(hub), place_(address), address_(std::move(address)), stream_(std::move(socket)), site_(site)
    {
        // An answer goes out at once, not behind an unacknowledged one.
        boost::system::error_code ignored;
        stream_.socket().set_option(Tcp::no_delay(true), ignored);
    }

    void Read()
    {
        parser_.emplace();
        parser_->header_limit(MaxHeaderBytes);
        parser_->body_limit(0);
        stream_.expires_after(RequestTimeout);
        auto self = shared_from_this();
        http::async_read(stream_, buffer_, *parser_, [self](const boost::system::error_code& error, std::size_t) {
            if (error) {
                if (error != http::error::end_of_stream && error != beast::error::timeout &&
                    error != boost::asio::error::operation_aborted)
                    self->Send(Text(http::status::bad_request, "bad request\n", false));
                return;
            }
            self->Handle(self->parser_->release());
        });
    }

private:
    void Handle(HttpRequest request)
    {
        Connection connection;
        boost::system::error_code error;
        const auto own = stream_.socket().local_endpoint(error);
        if (!error)
            connection.local = own;
        const auto peer = stream_.socket().remote_endpoint(error);
        connection.loopbackPeer = !error && peer.address().is_loopback();
        std::visit(
            [this, &request](auto&& reply) {
                using Kind = std::decay_t<decltype(reply)>;
                if constexpr (std::is_same_v<Kind, Upgrade>)
                    OpenWebSocket(std::move(request));
                else
                    Send(std::move(reply));
            },
            Respond(request, site_, connection));
    }

    // A WebSocket is one of the hub's clients: it needs a place there.
    void OpenWebSocket(HttpRequest request)
    {
        boost::system::error_code error;
        const auto endpoint = stream_.socket().remote_endpoint(error);
        const std::string peer = error ? "websocket" : "websocket " + address_ + ":" + std::to_string(endpoint.port());
        const std::string refusal = hub_.Refusal(Transport::WebSocket, address_, peer);
        if (!refusal.empty()) {
            Send(Text(http::status::service_unavailable,
                      "kirvaned refused this connection: " + refusal + "; try again later\n", false));
            return;
        }
        stream_.expires_never();
        auto client = std::make_shared<WebSocketClient>(hub_, std::move(stream_), address_, peer);
        client->Accept(std::move(request));
    }

    template <typename Response>
    void Send(Response&& built)
    {
        auto response = std::make_shared<std::decay_t<Response>>(std::move(built));
        const bool keepAlive = response->keep_alive();
        auto self = shared_from_this();
        http::async_write(stream_, *response,
                          [self, response, keepAlive](const boost::system::error_code& error, std::size_t) {
                              if (error || !keepAlive) {
                                  boost::system::error_code ignored;
                                  self->stream_.socket().shutdown(Tcp::socket::shutdown_send, ignored);
                                  return;
                              }
                              self->Read();
                          });
    }

    Hub& hub_;
    HttpPlace place_;
    const std::string address_;
    beast::tcp_stream stream_;
    const Site& site_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
};

// Each connection takes a place among the HTTP sessions, or is told there
// is none.
Admit<Tcp> HttpDoor(Hub& hub, const Site& site)
{
    return [&hub, &site](Tcp::socket socket) {
        const std::string address = AddressOf(socket);
        const std::string refusal = HttpRefusal(address);
        if (refusal.empty()) {
            std::make_shared<HttpSession>(hub, std::move(socket), address, site)->Read();
        } else {
            sessionsLog(Level::Warning, "refused an HTTP session from " + address + ": " + refusal);
            Turn(socket, "503 Service Unavailable",
                 "kirvaned refused this connection: " + refusal + "; try again later\n");
        }
    };
}

}  // namespace

void ServeHttp(Hub& hub, Tcp::acceptor acceptor, const Site& site)
{
    Listen(std::move(acceptor), HttpDoor(hub, site), sessionsLog, "an HTTP client");
}

}  // namespace kirvaned

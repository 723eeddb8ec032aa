// SPDX-License-Identifier: MIT
#include "server.hpp"

#include "log.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <optional>
#include <pwd.h>
#include <sys/socket.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace kirvaned {
namespace {

std::optional<ucred> CredentialsOf(const Local::socket& socket)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(const_cast<Local::socket&>(socket).native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials,
                   &length) != 0)
        return std::nullopt;
    return credentials;
}

std::string PeerOf(const Local::socket& socket)
{
    if (const auto credentials = CredentialsOf(socket))
        return "unix pid " + std::to_string(credentials->pid) + " uid " + std::to_string(credentials->uid);
    return "unix";
}

// A Unix client's user is the kernel's word, not the client's.
void Identify(Client& client, const Local::socket& socket)
{
    const auto credentials = CredentialsOf(socket);
    if (!credentials)
        return;
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(credentials->uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    client.SetSystemUser(found != nullptr ? std::string(found->pw_name) : "uid " + std::to_string(credentials->uid));
}

void Identify(Client&, const Tcp::socket&) {}

std::string PeerOf(const Tcp::socket& socket)
{
    boost::system::error_code error;
    const auto endpoint = socket.remote_endpoint(error);
    if (error)
        return "tcp";
    return "tcp " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

template <typename Socket>
class LineClient final : public Client {
public:
    LineClient(Hub& hub, Socket socket, bool needsToken)
        : Client(PeerOf(socket), needsToken), hub_(hub), socket_(std::move(socket))
    {
        boost::system::error_code ignored;
        socket_.set_option(boost::asio::socket_base::send_buffer_size(ClientSendBufferBytes), ignored);
        // An answer goes out at once, not behind a stream object the client
        // has not acknowledged yet (its delayed ACK would hold it ~40 ms).
        if constexpr (std::is_same_v<Socket, Tcp::socket>)
            socket_.set_option(Tcp::no_delay(true), ignored);
        socket_.non_blocking(true, ignored);  // Transmit's first try never waits
        Identify(*this, socket_);
    }

    void Begin()
    {
        if (!hub_.Attach(std::static_pointer_cast<LineClient>(shared_from_this()))) {
            closed_ = true;
            boost::system::error_code ignored;
            socket_.close(ignored);
            return;
        }
        Read();
    }

    void Close() override
    {
        if (closed_)
            return;
        closed_ = true;
        boost::system::error_code ignored;
        socket_.shutdown(Socket::shutdown_both, ignored);
        socket_.close(ignored);
        hub_.Detach(*this);
    }

private:
    void Read()
    {
        if (closed_ || reading_)
            return;
        if (Backlogged()) {
            paused_ = true;
            return;
        }
        reading_ = true;
        auto self = std::static_pointer_cast<LineClient>(shared_from_this());
        boost::asio::async_read_until(
            socket_, boost::asio::dynamic_buffer(buffer_, MaxRequestBytes + 1), '\n',
            [self](const boost::system::error_code& error, std::size_t length) { self->OnRead(error, length); });
    }

    void OnRead(const boost::system::error_code& error, std::size_t length)
    {
        reading_ = false;
        if (closed_)
            return;
        auto self = std::static_pointer_cast<LineClient>(shared_from_this());
        if (error == boost::asio::error::not_found) {
            // Over the limit with no line end: refuse it once, then skip
            // to its end.
            if (!discarding_)
                hub_.HandleTooLong(self);
            discarding_ = true;
            buffer_.clear();
            Read();
            return;
        }
        if (error) {
            Close();
            return;
        }
        const std::string line = buffer_.substr(0, length - 1);
        buffer_.erase(0, length);
        if (discarding_)
            discarding_ = false;
        else
            hub_.HandleLine(self, line);
        Read();
    }

    void Transmit(std::vector<std::string> messages) override
    {
        outgoing_.clear();
        for (auto& message : messages) {
            outgoing_ += message;
            outgoing_ += '\n';
        }
        // Most batches fit the socket's buffer: written here, the client takes
        // the next sample at once rather than dropping it while a completion
        // comes round. Anything else (the rest, an error) goes the async way.
        boost::system::error_code error;
        std::size_t written = 0;
        if (socket_.non_blocking()) {
            written = socket_.write_some(boost::asio::buffer(outgoing_), error);
            if (!error && written == outgoing_.size()) {
                Sent(true);
                return;
            }
        }
        auto self = std::static_pointer_cast<LineClient>(shared_from_this());
        boost::asio::async_write(socket_, boost::asio::buffer(outgoing_) + (error ? 0 : written),
                                 [self](const boost::system::error_code& error, std::size_t) {
                                     if (!self->closed_)
                                         self->Sent(!error);
                                 });
    }

    void ResumeReading() override
    {
        if (paused_) {
            paused_ = false;
            Read();
        }
    }

    Hub& hub_;
    Socket socket_;
    std::string buffer_;
    std::string outgoing_;
    bool reading_ = false;
    bool paused_ = false;
    bool discarding_ = false;
};

template <typename Acceptor, typename Socket>
void Accept(Hub& hub, std::shared_ptr<Acceptor> acceptor, bool needsToken)
{
    acceptor->async_accept([&hub, acceptor, needsToken](const boost::system::error_code& error, Socket socket) {
        if (!error) {
            auto client = std::make_shared<LineClient<Socket>>(hub, std::move(socket), needsToken);
            client->Begin();
        } else if (error == boost::asio::error::operation_aborted) {
            return;
        } else {
            // Out of descriptors, most likely: pause rather than spin.
            Log(Level::Warning, "accepting a client failed: " + error.message());
            auto pause = std::make_shared<boost::asio::steady_timer>(acceptor->get_executor(),
                                                                     std::chrono::milliseconds(200));
            pause->async_wait([&hub, acceptor, needsToken, pause](const boost::system::error_code&) {
                Accept<Acceptor, Socket>(hub, acceptor, needsToken);
            });
            return;
        }
        Accept<Acceptor, Socket>(hub, acceptor, needsToken);
    });
}

}  // namespace

void ServeLines(Hub& hub, Local::acceptor acceptor)
{
    Accept<Local::acceptor, Local::socket>(hub, std::make_shared<Local::acceptor>(std::move(acceptor)), false);
}

void ServeLines(Hub& hub, Tcp::acceptor acceptor)
{
    Accept<Tcp::acceptor, Tcp::socket>(hub, std::make_shared<Tcp::acceptor>(std::move(acceptor)),
                                       hub.TokenRequired());
}

}  // namespace kirvaned

// SPDX-License-Identifier: MIT
#include "server.hpp"

#include "log.hpp"

#include <boost/asio/write.hpp>

#include <array>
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
    return "tcp " + kirvaned::AddressOf(endpoint) + ":" + std::to_string(endpoint.port());
}

using kirvaned::AddressOf;

std::string AddressOf(const Local::socket&)
{
    return {};
}

template <typename Socket>
constexpr Transport TransportOf = std::is_same_v<Socket, Tcp::socket> ? Transport::Tcp : Transport::Unix;

template <typename Socket>
class LineClient final : public Session {
public:
    LineClient(Hub& hub, Socket socket, bool needsToken)
        : Session(hub, socket.get_executor(), TransportOf<Socket>, AddressOf(socket), PeerOf(socket), needsToken),
          socket_(std::move(socket))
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

private:
    void ReadSome() override
    {
        auto self = std::static_pointer_cast<LineClient>(shared_from_this());
        socket_.async_read_some(
            boost::asio::buffer(chunk_),
            [self](const boost::system::error_code& error, std::size_t length) { self->ReadDone(error, length); });
    }

    void Received(std::size_t length) override { buffer_.append(chunk_.data(), length); }

    bool Partial() const override { return !buffer_.empty() || discarding_; }

    // A line is a request, without its end.
    bool TakeRequest() override
    {
        const auto end = buffer_.find('\n');
        if (end == std::string::npos) {
            if (buffer_.size() > MaxRequestBytes) {
                // Over the limit with no line end: refuse it once, then
                // skip to its end.
                if (!discarding_)
                    hub_.HandleTooLong(Self());
                discarding_ = true;
                buffer_.clear();
            }
            return false;
        }
        const std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        RequestEnded();
        if (discarding_)
            discarding_ = false;
        else
            hub_.HandleRequest(Self(), line);
        return true;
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

    void Shut() override
    {
        boost::system::error_code ignored;
        socket_.shutdown(Socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    Socket socket_;
    std::array<char, 4096> chunk_{};
    std::string buffer_;
    std::string outgoing_;
    bool discarding_ = false;
};

// A client that keeps failing to be accepted (out of descriptors) would
// otherwise fill the log.
OccasionalLog acceptLog;

template <typename Protocol>
Admit<Protocol> LineDoor(Hub& hub, bool needsToken)
{
    return [&hub, needsToken](typename Protocol::socket socket) {
        std::make_shared<LineClient<typename Protocol::socket>>(hub, std::move(socket), needsToken)->Start();
    };
}

}  // namespace

void ServeLines(Hub& hub, Local::acceptor acceptor)
{
    Listen(std::move(acceptor), LineDoor<Local>(hub, false), acceptLog, "a client");
}

void ServeLines(Hub& hub, Tcp::acceptor acceptor)
{
    Listen(std::move(acceptor), LineDoor<Tcp>(hub, hub.TokenRequired()), acceptLog, "a client");
}

}  // namespace kirvaned

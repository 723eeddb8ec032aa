// SPDX-License-Identifier: MIT
// The network side: every client, whatever its transport, and the commands
// that the daemon answers itself (devices, watch, lease, auth). Runs on the
// one thread of the io_context; the units answer through it.
#ifndef KIRVANED_HUB_HPP
#define KIRVANED_HUB_HPP

#include "commands.hpp"
#include "protocol.hpp"
#include "unit.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kirvaned {

// Clients connected at once, whatever their transport.
constexpr std::size_t MaxClients = 256;

struct HubSettings {
    std::string token;              // empty: no client needs one
    double stallLimitSeconds = 30;  // a client that takes no output this long is dropped
    std::string version;
    std::string defaultUnit;  // the unit a request without "unit" means; empty: the only one
};

// How a client reached the daemon. TCP, WebSocket and ONVIF clients share
// the network's places and its limit per address.
enum class Transport { Unix, Tcp, WebSocket, Onvif };

// A stream sample as text, written once for all its watchers; each client
// puts its own "dropped" count in at `dropped`.
struct StreamText {
    std::string text;
    std::size_t dropped = 0;
};

// One connected client. Output is queued here: answers in order, never
// dropped; the stream keeps only the latest sample per unit, counting the
// ones it replaced. The transport sends one batch at a time.
class Client : public std::enable_shared_from_this<Client> {
public:
    // `address`: the peer's IP address, for TCP and WebSocket.
    Client(Transport transport, std::string address, std::string peer, bool needsToken);
    virtual ~Client() = default;

    std::uint64_t Id() const { return id_; }
    const std::string& Peer() const { return peer_; }
    Transport Kind() const { return transport_; }
    const std::string& Address() const { return address_; }
    bool Authorized() const { return authorized_; }
    // Whether the client had to present the token.
    bool NeededToken() const { return neededToken_; }
    void Authorize() { authorized_ = true; }

    // What the client calls itself (each left as it was when not given).
    // A Unix client's user is the system's account of it, which nothing
    // it says replaces.
    void SetName(const std::optional<std::string>& name, const std::optional<std::string>& user);
    void SetSystemUser(std::string user);
    const std::optional<std::string>& Name() const { return name_; }
    // The one text that shows the client to people.
    std::string Label() const;
    ClientIdentity Identity() const;

    // Queues an answer, which settles `expected` bytes that Expect()
    // counted for it; returns its size.
    std::size_t Answer(const Json& answer, std::size_t expected = 0);
    void Expect(std::size_t bytes);
    void Stream(const std::string& unit, std::shared_ptr<const StreamText> sample);
    // Sends `last`, reads nothing more, and closes once it is out.
    void Finish(const Json& last);
    // Reading pauses while many answers, or many bytes of them, wait: a
    // client that sends without reading costs a bounded amount of memory.
    bool Backlogged() const;
    bool StalledLongerThan(double seconds) const;
    bool FinishingLongerThan(double seconds) const;
    bool UnauthorizedLongerThan(double seconds) const;
    // A request begun and not ended.
    bool HalfSentLongerThan(double seconds) const;
    bool TakeRequestAllowance();
    virtual void Close() = 0;

    struct Watch {
        double rate = 0;
        Clock::time_point due{};
        std::uint64_t dropped = 0;
    };
    std::map<std::string, Watch> watches;

protected:
    // Sends the batch; the transport calls Sent() once it is out.
    virtual void Transmit(std::vector<std::string> messages) = 0;
    // Called once the backlog has drained, if reading was paused.
    virtual void ResumeReading() = 0;
    // Close() from the event loop later, not inside a caller that may be
    // walking the hub's clients.
    virtual void CloseSoon() = 0;
    void Sent(bool ok);
    // The transport holds part of a request (a line without its end).
    void RequestBegun();
    void RequestEnded();
    bool closed_ = false;

private:
    void Flush();

    static std::uint64_t nextId_;
    const std::uint64_t id_;
    const Transport transport_;
    const std::string address_;
    const std::string peer_;
    std::optional<std::string> name_;
    std::optional<std::string> user_;
    bool systemUser_ = false;
    const bool neededToken_;
    bool authorized_;
    const Clock::time_point connected_;
    std::optional<Clock::time_point> requestBegun_;
    std::deque<std::string> answers_;
    std::size_t queuedBytes_ = 0;    // in answers_
    std::size_t sendingBytes_ = 0;   // in the batch being sent
    std::size_t expectedBytes_ = 0;  // of the answers it awaits
    std::map<std::string, std::shared_ptr<const StreamText>> pendingStream_;
    bool writing_ = false;
    Clock::time_point writeStarted_{};
    bool finishing_ = false;
    Clock::time_point finishingSince_{};
    bool overflowed_ = false;
    double allowance_ = 0;
    Clock::time_point allowanceAt_{};
};

class Hub : private HubCommands {
public:
    Hub(boost::asio::io_context& io, HubSettings settings);
    ~Hub();

    void AddUnit(const UnitConfig& config, const std::string& stateDirectory);
    void StartUnits();
    std::vector<std::unique_ptr<Unit>>& Units() { return units_; }

    // Why a client of this transport and address finds no place now (the
    // log tells, at a bounded rate), or empty when it would find one.
    std::string Refusal(Transport transport, const std::string& address, const std::string& peer) const;
    // A transport's client arrives, sends requests, leaves. A client refused
    // is told why and closed.
    bool Attach(const std::shared_ptr<Client>& client);
    // One request as the client sent it: a line without its end, or one
    // WebSocket message.
    void HandleRequest(const std::shared_ptr<Client>& client, std::string_view text);
    void HandleTooLong(const std::shared_ptr<Client>& client);
    void Detach(Client& client);
    bool TokenRequired() const { return !settings_.token.empty(); }
    // The web panel's base addresses, told to Unix-socket clients.
    void SetPanels(std::vector<std::string> addresses) { panels_ = std::move(addresses); }

private:
    std::string Crowded(Transport transport, const std::string& address) const;
    void Greet(Client& client);
    // What the greeting tells an authorized client, beside its type and auth.
    Json Welcome(const Client& client) const;
    void Authenticate(const std::shared_ptr<Client>& client, Request& request);
    void Dispatch(const std::shared_ptr<Client>& client, Request& request);
    Unit* FindUnit(const std::string& name, std::string& problem);
    // The commands the hub answers (commands.hpp).
    void Hello(Client& client, Unit* unit, const Request& request) override;
    void Devices(Client& client, Unit* unit, const Request& request) override;
    void Watch(Client& client, Unit* unit, const Request& request) override;
    void LeaseAcquire(Client& client, Unit* unit, const Request& request) override;
    void LeaseRenew(Client& client, Unit* unit, const Request& request) override;
    void LeaseRelease(Client& client, Unit* unit, const Request& request) override;
    void LeaseStatus(Client& client, Unit* unit, const Request& request) override;
    // Renew's and release's answer.
    void AnswerLease(Client& client, Unit& unit, const Request& request, Lease::Outcome outcome,
                     const LeaseHolder& other);
    // Takes "name" and "user" from a request that may carry them.
    void Rename(Client& client, const Request& request);
    void UpdateWatchRate(const std::string& unit);
    void OnSample(const std::string& unit, Json sample);
    void OnState(const std::string& unit, const Json& event);
    void OnLeaseEnded(std::uint64_t client, const Json& event);
    void OnLeaseChanged(const std::string& unit, const std::optional<LeaseHolder>& holder);
    void CheckClients();
    void Summarize();
    static Json Tagged(Json answer, const Request& request, const std::string& unit);

    boost::asio::io_context& io_;
    const HubSettings settings_;
    std::vector<std::unique_ptr<Unit>> units_;
    // The hub owns every attached client: one whose reading is paused with
    // nothing being written has no read or write of its own to keep it.
    std::map<std::uint64_t, std::shared_ptr<Client>> clients_;
    boost::asio::steady_timer stallTimer_;
    boost::asio::steady_timer summaryTimer_;
    // Since the last summary.
    std::uint64_t arrived_ = 0;
    std::uint64_t departed_ = 0;
    std::vector<std::string> panels_;
    // The largest answer so far of each command ("preset list").
    std::map<std::string, std::size_t> answerSizes_;
};

}  // namespace kirvaned

#endif

// SPDX-License-Identifier: MIT
#include "hub.hpp"

#include "log.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace kirvaned {
namespace {

// Places for clients (MaxClients in all): TCP and WebSocket clients
// together take at most MaxNetworkClients, so the Unix socket keeps places no network client can
// take (a halt from it always gets in), and Unix clients leave the network
// NetworkReserve of its own.
constexpr std::size_t MaxNetworkClients = 192;
constexpr std::size_t NetworkReserve = 32;
constexpr std::size_t MaxClientsPerAddress = 32;
// A network client that needs the token presents it within this, and any
// request begun is ended within this; a client quiet between requests may
// stay.
constexpr double TokenSeconds = 5;
constexpr double RequestSeconds = 5;
// The last message of a client being closed goes out within this.
constexpr double FinishSeconds = 2;
// Output waiting for a client: reading its requests pauses past the first
// bounds (counting the answers it awaits), and past the last it is
// dropped.
constexpr std::size_t PauseAnswers = 64;
constexpr std::size_t PauseOutputBytes = 512 << 10;
// This is 4 MiB. Answer shifts it right by 20 for its log line, so a bound below 1 MiB would be
// logged as 0.
constexpr std::size_t DropOutputBytes = 4 << 20;
// Requests a client may send in a burst, and per second after it.
constexpr double RequestBurst = 200;
constexpr double RequestsPerSecond = 500;
// How often the log sums up the clients that came and went.
constexpr auto SummaryInterval = std::chrono::minutes(10);

// Takes as long for any two tokens of a length, so timing tells nothing of
// how much of a guess was right.
bool SameToken(const std::string& given, const std::string& expected)
{
    // A different length starts the result at 1, and since the loop only ORs bits in, nothing can
    // clear it again. The loop runs once for each byte of the expected token however long the
    // guess is: "ab" against "abc" still takes three rounds, with 0 standing in for the missing
    // byte.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= static_cast<unsigned char>(other ^ static_cast<unsigned char>(expected[i]));
    }
    return difference == 0;
}

// A client may cause these again and again: each is logged at a bounded rate.
OccasionalLog refusedLog;
// Each kind of event has a log of its own, so a client repeating one of them does not use up the
// lines of another.
OccasionalLog tokenLateLog;
OccasionalLog halfSentLog;
OccasionalLog unreadLog;
OccasionalLog wrongTokenLog;
OccasionalLog stalledLog;

// The request as the log shows it: every "token" as parsed, however its
// name was spelt, hidden.
Json Redacted(Json value)
{
    if (value.is_object()) {
        for (auto& [key, field] : value.items())
            field = key == "token" ? Json("(not shown)") : Redacted(std::move(field));
    } else if (value.is_array()) {
        for (auto& item : value)
            item = Redacted(std::move(item));
    }
    return value;
}

double SecondsSince(Clock::time_point then)
{
    return std::chrono::duration<double>(Clock::now() - then).count();
}

// The fraction is cut off, not rounded: 2.9 becomes "2".
std::string Whole(double seconds)
{
    return std::to_string(static_cast<int>(seconds));
}

// What shapes::Dump writes, but with the value of "dropped" left out and
// its place kept, so that one text serves every watcher.
std::shared_ptr<const StreamText> StreamTextOf(Json& sample)
{
    // Adding the key here makes sure the loop below meets it and records an offset. The text is
    // not valid JSON until Flush puts a number there: {"a":1,"dropped":0} becomes
    // {"a":1,"dropped":} with the offset 17, just behind the colon.
    sample["dropped"] = 0;
    auto shared = std::make_shared<StreamText>();
    std::string& text = shared->text;
    text.reserve(320);
    text += '{';
    for (auto item = sample.begin(); item != sample.end(); ++item) {
        if (item != sample.begin())
            text += ',';
        text += shapes::Dump(Json(item.key()));
        text += ':';
        if (item.key() == "dropped")
            shared->dropped = text.size();
        else
            text += shapes::Dump(item.value());
    }
    text += '}';
    return shared;
}

}  // namespace

// Counted up without a lock, so clients must be constructed on one thread. A client that Attach
// refuses has used up an id too.
std::uint64_t Client::nextId_ = 1;

// A client that needs no token starts out authorized. The time of connecting starts the token
// deadline, and the allowance starts full, so a new client can send its whole burst at once.
Client::Client(Transport transport, std::string address, std::string peer, bool needsToken)
    : id_(nextId_++), transport_(transport), address_(std::move(address)), peer_(std::move(peer)),
      neededToken_(needsToken), authorized_(!needsToken), connected_(Clock::now()), allowance_(RequestBurst),
      allowanceAt_(Clock::now())
{
}

// A value left out keeps the earlier one. A user set by SetSystemUser is not replaced by one the
// client states itself.
void Client::SetName(const std::optional<std::string>& name, const std::optional<std::string>& user)
{
    if (name)
        name_ = name;
    if (user && !systemUser_)
        user_ = user;
}

void Client::SetSystemUser(std::string user)
{
    user_ = std::move(user);
    systemUser_ = true;
}

std::string Client::Label() const
{
    std::string label = name_ ? *name_ : "client " + std::to_string(id_);
    if (user_)
        label += " (" + *user_ + ")";
    // "tcp 127.0.0.1:5555", "websocket ::1:52976": the address, not the port.
    const auto space = peer_.find(' ');
    // The last colon is the one before the port; an IPv6 address has others of its own.
    const auto colon = peer_.rfind(':');
    if (peer_.compare(0, 4, "unix") != 0 && space != std::string::npos && colon != std::string::npos && colon > space)
        label += " from " + peer_.substr(space + 1, colon - space - 1);
    return label;
}

// Put together anew on each call, so it shows the names as they are now. Hub::Rename therefore
// hands the units a new one after a change.
ClientIdentity Client::Identity() const
{
    return ClientIdentity{id_, peer_, name_, user_, Label()};
}

// Queues one message and tries to send it. `expected` is what Expect set aside for this answer, or
// 0 for a message nobody reserved room for. Returns the size of the text, from which Dispatch
// learns how large answers of a kind get, or 0 when the client no longer takes messages.
std::size_t Client::Answer(const Json& answer, std::size_t expected)
{
    // The reservation is given back even when the message itself is then discarded. The minimum
    // keeps the unsigned count from wrapping around below zero.
    expectedBytes_ -= std::min(expected, expectedBytes_);
    if (closed_ || finishing_ || overflowed_)
        return 0;
    answers_.push_back(shapes::Dump(answer));
    const std::size_t size = answers_.back().size();
    queuedBytes_ += size;
    // Bytes already handed to Transmit count as well, because they stay unread until Sent reports
    // them gone.
    if (queuedBytes_ + sendingBytes_ > DropOutputBytes) {
        unreadLog(Level::Warning, "client " + std::to_string(id_) + " (" + peer_ + ") left over " +
                                      std::to_string(DropOutputBytes >> 20) + " MiB of answers unread; disconnecting");
        // From here on Answer, Stream and Flush do nothing for this client, so the cleared queues
        // stay empty while it closes.
        overflowed_ = true;
        answers_.clear();
        pendingStream_.clear();
        queuedBytes_ = 0;
        CloseSoon();
        return size;
    }
    Flush();
    // Flush does nothing while a write is running, yet giving back the reservation may already
    // have brought the backlog under its bounds. Without this check reading would stay paused
    // until that write ends.
    if (expected != 0 && !Backlogged())
        ResumeReading();
    return size;
}

// Sets room aside for an answer still to come. It must be matched by an Answer with the same
// number; otherwise the count stays up and reading pauses too early for the rest of the
// connection.
void Client::Expect(std::size_t bytes)
{
    expectedBytes_ += bytes;
}

// Sends a last message and then closes; a second call does nothing. If a batch is under way, the
// message waits in the queue: Sent flushes it first and closes the client after the batch that
// carried it.
void Client::Finish(const Json& last)
{
    if (closed_ || finishing_)
        return;
    Answer(last);
    // Set only after Answer, which discards messages once this is true.
    finishing_ = true;
    finishingSince_ = Clock::now();
    // With no write running, no call of Sent will come to close the client.
    if (!writing_)
        CloseSoon();
}

// True while no further requests should be read. The sum takes in bytes queued, bytes being sent
// and bytes expected: 300 KiB in flight and 212 KiB expected reach the 512 KiB bound with nothing
// queued.
bool Client::Backlogged() const
{
    return finishing_ || overflowed_ || answers_.size() >= PauseAnswers ||
           queuedBytes_ + sendingBytes_ + expectedBytes_ >= PauseOutputBytes;
}

bool Client::FinishingLongerThan(double seconds) const
{
    return finishing_ && SecondsSince(finishingSince_) > seconds;
}

bool Client::UnauthorizedLongerThan(double seconds) const
{
    return !authorized_ && SecondsSince(connected_) > seconds;
}

bool Client::HalfSentLongerThan(double seconds) const
{
    return requestBegun_ && SecondsSince(*requestBegun_) > seconds;
}

void Client::RequestBegun()
{
    // A repeated call keeps the first time, so a request arriving in small pieces does not push
    // back its own deadline.
    if (!requestBegun_)
        requestBegun_ = Clock::now();
}

void Client::RequestEnded()
{
    requestBegun_.reset();
}

// Keeps at most one waiting sample per unit: a newer one replaces it and the loss is counted. A
// slow watcher thus gets the latest state instead of a growing queue, unlike with Answer, whose
// messages are all kept in order.
void Client::Stream(const std::string& unit, std::shared_ptr<const StreamText> sample)
{
    if (closed_ || finishing_ || overflowed_)
        return;
    Watch& watch = watches[unit];
    auto pending = pendingStream_.find(unit);
    if (pending != pendingStream_.end()) {
        // The count runs over the whole watch. A change of rate keeps it; ending the watch erases
        // it with the entry.
        ++watch.dropped;
        pending->second = std::move(sample);
    } else {
        pendingStream_.emplace(unit, std::move(sample));
    }
    Flush();
}

// Measured from the start of the batch in flight, not from the last byte that moved. A client with
// nothing to send is never stalled.
bool Client::StalledLongerThan(double seconds) const
{
    return writing_ && std::chrono::duration<double>(Clock::now() - writeStarted_).count() > seconds;
}

// A bucket of RequestBurst places, refilled by the time passed. With the allowance at 0, a pause
// of 10 ms earns 0.01 * 500 = 5 requests, and 0.4 s fills it to 200, where it is capped. Fractions
// are kept between calls.
bool Client::TakeRequestAllowance()
{
    const auto now = Clock::now();
    allowance_ = std::min(RequestBurst,
                          allowance_ + std::chrono::duration<double>(now - allowanceAt_).count() * RequestsPerSecond);
    // Moved forward on a refusal too, since the time up to now has already been credited above.
    allowanceAt_ = now;
    if (allowance_ < 1)
        return false;
    allowance_ -= 1;
    return true;
}

// Hands everything waiting to Transmit as one batch, answers first and then the latest sample of
// each unit. Only one batch is in flight at a time; what arrives meanwhile waits for Sent, which
// calls this again. A finishing client is let through, or its last message would not leave.
void Client::Flush()
{
    if (writing_ || closed_ || overflowed_ || (answers_.empty() && pendingStream_.empty()))
        return;
    std::vector<std::string> batch;
    while (!answers_.empty()) {
        batch.push_back(std::move(answers_.front()));
        answers_.pop_front();
    }
    for (const auto& [unit, sample] : pendingStream_) {
        const auto watch = watches.find(unit);
        // The watch may have ended while its sample was waiting; the count is then 0.
        const std::string count = std::to_string(watch != watches.end() ? watch->second.dropped : 0);
        std::string message;
        message.reserve(sample->text.size() + count.size());
        // Puts this client's own count into the shared text at the recorded offset: with 3 lost,
        // {"a":1,"dropped":} goes out as {"a":1,"dropped":3}.
        message.append(sample->text, 0, sample->dropped).append(count).append(sample->text, sample->dropped);
        batch.push_back(std::move(message));
        queuedBytes_ += batch.back().size();
    }
    pendingStream_.clear();
    // The bytes move from one count to the other, so they still weigh on the bounds until Sent
    // clears them.
    sendingBytes_ = queuedBytes_;
    queuedBytes_ = 0;
    // Marked before Transmit, so that a call back into this client from there finds the write
    // already begun.
    writing_ = true;
    writeStarted_ = Clock::now();
    Transmit(std::move(batch));
    // Emptying the queue can end a pause that came from the number of answers rather than their
    // bytes.
    if (!Backlogged())
        ResumeReading();
}

// Reports the end of the batch given to Transmit and so allows the next one. A failed write closes
// the client, whatever is still queued.
void Client::Sent(bool ok)
{
    writing_ = false;
    sendingBytes_ = 0;
    if (!ok) {
        Close();
        return;
    }
    // Only answers are waited for; a sample still pending is given up.
    if (finishing_ && answers_.empty()) {
        Close();
        return;
    }
    Flush();
    if (!Backlogged())
        ResumeReading();
}

// Both calls find no clients yet; they are made here to start the two timers, which then rearm
// themselves.
Hub::Hub(boost::asio::io_context& io, HubSettings settings)
    : io_(io), settings_(std::move(settings)), stallTimer_(io), summaryTimer_(io)
{
    CheckClients();
    Summarize();
}

Hub::~Hub()
{
    // The units go first, while the members their callbacks reach through `this` still exist.
    units_.clear();
}

// The callbacks and `post` hold a plain pointer to the hub, so it must stay in place and outlive
// its units. `post` lets a unit run work from the io_context instead of from its own call.
void Hub::AddUnit(const UnitConfig& config, const std::string& stateDirectory)
{
    Unit::Events events;
    events.sample = [this](const std::string& unit, Json sample) { OnSample(unit, std::move(sample)); };
    events.state = [this](const std::string& unit, Json event) { OnState(unit, event); };
    events.leaseEnded = [this](std::uint64_t client, Json event) { OnLeaseEnded(client, event); };
    events.leaseChanged = [this](const std::string& unit, std::optional<LeaseHolder> holder) {
        OnLeaseChanged(unit, holder);
    };
    auto post = [this](std::function<void()> work) { boost::asio::post(io_, std::move(work)); };
    units_.push_back(std::make_unique<Unit>(config, PresetStore(stateDirectory, config.name), post, events));
}

void Hub::StartUnits()
{
    // All units are started before the first is waited for, so one that opens slowly does not hold
    // back the start of the others.
    for (auto& unit : units_)
        unit->Start();
    for (auto& unit : units_)
        unit->AwaitFirstOpen();
}

// An empty text means there is room. Attach sends any other to the client as the reason.
std::string Hub::Refusal(Transport transport, const std::string& address, const std::string& peer) const
{
    std::string refusal = Crowded(transport, address);
    if (!refusal.empty())
        refusedLog(Level::Warning, "refused " + peer + ": " + refusal);
    return refusal;
}

// The total is checked first, then the share of the client's own transport, then its address. A
// 33rd network client from one address is refused even with places free elsewhere, while Unix
// clients have no limit per address.
std::string Hub::Crowded(Transport transport, const std::string& address) const
{
    std::size_t network = 0;
    std::size_t local = 0;
    std::size_t fromAddress = 0;
    for (const auto& [id, client] : clients_) {
        if (client->Kind() == Transport::Unix) {
            ++local;
        } else {
            ++network;
            fromAddress += client->Address() == address ? 1 : 0;
        }
    }
    const auto count = [](std::size_t number) { return std::to_string(number); };
    if (local + network >= MaxClients)
        return count(local + network) + " clients already, the most it serves";
    if (transport == Transport::Unix) {
        if (local >= MaxClients - NetworkReserve)
            return "the Unix socket serves " + count(local) +
                   " clients already, its most (TCP and WebSocket "
                   "keep places of their own)";
        return {};
    }
    if (network >= MaxNetworkClients)
        return "TCP and WebSocket clients take " + count(network) +
               " places already, their most (the Unix "
               "socket keeps its own)";
    if (fromAddress >= MaxClientsPerAddress)
        return count(fromAddress) + " clients from " + address + " already, the most from one address";
    return {};
}

// A refused client never enters clients_, so CheckClients does not watch over it and Detach finds
// nothing to undo. Finish still sends it the reason before closing.
bool Hub::Attach(const std::shared_ptr<Client>& client)
{
    const std::string refusal = Refusal(client->Kind(), client->Address(), client->Peer());
    if (!refusal.empty()) {
        client->Finish(shapes::Error("", "too_many_clients",
                                     "kirvaned refused this connection: " + refusal + "; try again later"));
        return false;
    }
    // Entered before the greeting, so that a Detach brought on by sending it finds the client.
    clients_[client->Id()] = client;
    ++arrived_;
    if (Verbose())
        Log(Level::Info, "client " + std::to_string(client->Id()) + " connected (" + client->Peer() + ")");
    Greet(*client);
    return true;
}

Json Hub::Welcome(const Client& client) const
{
    Json units = Json::array();
    for (const auto& unit : units_)
        units.push_back(unit->Description());
    // Where the panel is, for `kirvane panel`: only to the socket's group.
    std::optional<std::vector<std::string>> panels;
    if (client.Kind() == Transport::Unix)
        panels = panels_;
    return shapes::Welcome(ProtocolVersion, settings_.version, units, MaxRequestBytes, panels);
}

// A client that must present the token learns only what it needs for that;
// the rest comes with the answer that accepts the token.
void Hub::Greet(Client& client)
{
    std::optional<Json> welcome;
    if (client.Authorized())
        welcome = Welcome(client);
    client.Answer(shapes::Greeting(welcome, ProtocolVersion, MaxRequestBytes));
}

// Takes back all the client had in the hub and the units. A second call finds no entry and does
// nothing.
void Hub::Detach(Client& client)
{
    const auto found = clients_.find(client.Id());
    if (found == clients_.end())
        return;
    // Let go once this call is over: the client may be closing itself.
    boost::asio::post(io_, [released = std::move(found->second)] {});
    // Erased before UpdateWatchRate goes over clients_; otherwise the rate of the client leaving
    // would still count.
    clients_.erase(found);
    for (auto& unit : units_)
        unit->ClientGone(client.Id());
    for (const auto& [unit, watch] : client.watches)
        UpdateWatchRate(unit);
    ++departed_;
    if (Verbose())
        Log(Level::Info,
            "client " + std::to_string(client.Id()) + " left (" + client.Label() + ", " + client.Peer() + ")");
}

void Hub::Summarize()
{
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(SummaryInterval).count();
    // An interval in which nobody came or went leaves no line, even if clients are connected.
    if (arrived_ != 0 || departed_ != 0)
        Log(Level::Notice, "clients: " + std::to_string(arrived_) + " connected and " + std::to_string(departed_) +
                               " left in the last " + std::to_string(minutes) + " minutes; " +
                               std::to_string(clients_.size()) + " connected now");
    arrived_ = departed_ = 0;
    summaryTimer_.expires_after(SummaryInterval);
    // Destroying the timer ends the wait with an error. The handler must then leave the hub alone,
    // as it may already be gone.
    summaryTimer_.async_wait([this](const boost::system::error_code& error) {
        if (!error)
            Summarize();
    });
}

// The answer carries no id or command, because the line was dropped before it could be parsed.
void Hub::HandleTooLong(const std::shared_ptr<Client>& client)
{
    RequestError error;
    error.code = "too_long";
    error.message = "a request may hold at most " + std::to_string(MaxRequestBytes) + " bytes; the line was dropped";
    client->Answer(ErrorObject(error));
}

// Takes one line from reading to running: parse, allowance, check, token, dispatch. Each step that
// fails answers the client and stops there.
void Hub::HandleRequest(const std::shared_ptr<Client>& client, std::string_view text)
{
    // Lets clients end their lines with CR LF.
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    // A blank line gets no answer and costs no allowance.
    if (text.find_first_not_of(" \t") == std::string_view::npos)
        return;
    Json value;
    RequestError error;
    const bool parsed = ParseJson(text, value, error);
    if (Verbose())
        Log(Level::Debug, "client " + std::to_string(client->Id()) + ": " +
                              (value.is_discarded() ? "(" + std::to_string(text.size()) + " bytes, not JSON)"
                                                    : Printable(shapes::Dump(Redacted(value)))));
    // Checked after parsing, so that the refusal can name the command, but before anything is run.
    // The name is cut to 64 bytes, so a long one is not sent back in full. A line that fails to
    // parse costs allowance as well.
    if (!client->TakeRequestAllowance()) {
        if (value.is_object() && value.contains("cmd") && value["cmd"].is_string())
            error.command = value["cmd"].get<std::string>().substr(0, 64);
        error.code = "flood";
        error.message = "too many requests: at most " + std::to_string(static_cast<int>(RequestsPerSecond)) +
                        " a second; this one was not run";
        client->Answer(ErrorObject(error));
        return;
    }
    Request request;
    if (!parsed || !CheckRequest(std::move(value), request, error)) {
        client->Answer(ErrorObject(error));
        return;
    }
    // Any request that carries a token comes this way, even from a client already authorized. One
    // without a token comes here only as "auth" or while the client still owes one.
    if (request.command == "auth" || request.fields.contains("token") || !client->Authorized()) {
        Authenticate(client, request);
        return;
    }
    Dispatch(client, request);
}

// A token is checked wherever it is presented: a wrong one refuses the
// request it came with, whatever the connection needs.
void Hub::Authenticate(const std::shared_ptr<Client>& client, Request& request)
{
    const auto token = request.fields.find("token");
    if (token == request.fields.end()) {
        client->Answer(Tagged(shapes::Error(request.command, "unauthorized",
                                            "this daemon needs its token first: {\"cmd\": \"auth\", \"token\": ...}"),
                              request, ""));
        return;
    }
    if (settings_.token.empty() || !SameToken(token->get<std::string>(), settings_.token)) {
        std::string message;
        // The order matters: a daemon without a token is told apart first, then a connection that
        // needs none, then one already accepted. What remains is a client that is still locked
        // out.
        if (settings_.token.empty())
            message = "this daemon has no token to check it against: it serves every client without one";
        else if (!client->NeededToken())
            message = "wrong token; this connection needs none, and is served without it";
        else if (client->Authorized())
            message = "wrong token; this connection presented the right one before, and stays authorized";
        else
            message = "wrong token: this daemon needs its token first: {\"cmd\": \"auth\", \"token\": ...}";
        // A wrong token on a connection that needs none is answered but not logged.
        if (client->NeededToken())
            wrongTokenLog(Level::Warning, "client " + std::to_string(client->Id()) + " (" + client->Peer() +
                                              ") presented a wrong token");
        client->Answer(Tagged(shapes::Error(request.command, "unauthorized", message), request, ""));
        return;
    }
    // Read before Authorize, after which the client always counts as authorized.
    const bool first = !client->Authorized();
    if (first) {
        client->Authorize();
        Log(Level::Info, "client " + std::to_string(client->Id()) + " presented the token");
    }
    // This answer carries the welcome itself, so no second greeting is sent. With any other
    // command a newly accepted client is greeted first and its request is then run.
    if (request.command == "auth") {
        client->Answer(Tagged(shapes::AuthAccepted(client->NeededToken(), Welcome(*client)), request, ""));
        return;
    }
    // What the greeting kept back, before the answer to the request.
    if (first)
        Greet(*client);
    Dispatch(client, request);
}

// Adds what ties an answer to its request: the id only if the client sent one, the unit only if
// the answer concerns one.
Json Hub::Tagged(Json answer, const Request& request, const std::string& unit)
{
    if (!unit.empty())
        answer["unit"] = unit;
    if (!request.id.is_null())
        answer["id"] = request.id;
    return answer;
}

// Without a name, a sole unit is meant whatever it is called; with several, the configured default
// is. On failure `problem` holds the text for the client and the result is null.
Unit* Hub::FindUnit(const std::string& name, std::string& problem)
{
    if (name.empty() && units_.size() == 1)
        return units_.front().get();
    const std::string& wanted = name.empty() ? settings_.defaultUnit : name;
    for (auto& unit : units_)
        if (unit->Name() == wanted)
            return unit.get();
    if (name.empty()) {
        std::string names;
        for (const auto& unit : units_)
            names += (names.empty() ? "" : ", ") + unit->Name();
        problem = "this daemon serves several units (" + names + "): name one with \"unit\"";
        return nullptr;
    }
    problem = "no unit named \"" + name.substr(0, 64) + "\"";
    return nullptr;
}

void Hub::Dispatch(const std::shared_ptr<Client>& client, Request& request)
{
    const std::string& command = request.command;
    // `at` throws for a command missing from the table, so only requests that passed CheckRequest
    // may come here.
    const Where where = Commands().at(command).where;
    Unit* unit = nullptr;
    // A hub command that works on a unit has it looked up here too, so its method can rely on a
    // pointer that is not null.
    if (where != Where::Hub) {
        std::string problem;
        unit = FindUnit(request.unit, problem);
        if (unit == nullptr) {
            client->Answer(Tagged(shapes::Error(command, "unknown_unit", problem), request, ""));
            return;
        }
    }
    if (where == Where::Hub || where == Where::HubForUnit) {
        (static_cast<HubCommands&>(*this).*ActionOf(request).hub)(*client, unit, request);
        return;
    }
    // The client may leave while the unit works; the answer is then discarded instead of keeping
    // the client alive.
    std::weak_ptr<Client> weak = client;
    const std::string name = unit->Name();
    // Reading pauses for the answers a client awaits as for those waiting
    // to be sent: each counts as the largest of its kind so far.
    const std::string kind =
        request.fields.contains("op") ? command + " " + request.fields["op"].get<std::string>() : command;
    // The first request of a kind finds 0 here and reserves nothing. Once the largest answer seen
    // is 40 KiB, 12 requests awaited count as 480 KiB, and the 13th brings the sum to 520 KiB,
    // past the pause bound.
    const std::size_t expected = answerSizes_[kind];
    client->Expect(expected);
    // What the answer echoes; the request itself goes to the unit.
    Request echo;
    // Copied now because Submit takes the request by move; the refusal below relies on this copy
    // as well.
    echo.command = command;
    echo.id = request.id;
    auto done = [this, weak, echo, name, kind, expected](Json answer) {
        if (auto alive = weak.lock()) {
            std::size_t& largest = answerSizes_[kind];
            // The figure only grows: an Answer that returns 0 for a closed client leaves it as it
            // was.
            largest = std::max(largest, alive->Answer(Tagged(std::move(answer), echo, name), expected));
        }
    };
    // A request not taken is answered here with the same `expected`, which gives back the room
    // reserved above.
    if (!unit->Submit(std::move(request), client->Identity(), std::move(done)))
        client->Answer(Tagged(shapes::Error(echo.command, "flood",
                                            "too many of this client's requests are waiting for the unit; "
                                            "this one was not run"),
                              echo, name),
                       expected);
}

void Hub::Devices(Client& client, Unit*, const Request& request)
{
    Json units = Json::array();
    for (const auto& unit : units_)
        units.push_back(unit->Description());
    client.Answer(Tagged(shapes::Devices(units), request, ""));
}

void Hub::Watch(Client& client, Unit* unit, const Request& request)
{
    const std::string& name = unit->Name();
    const double rate = request.fields["rate"].get<double>();
    // A rate of 0 or less ends the watch, which also keeps OnSample from dividing by zero.
    if (rate <= 0) {
        client.watches.erase(name);
    } else {
        Client::Watch& watch = client.watches[name];
        watch.rate = rate;
        // Due at once, so the next sample goes out without waiting for an interval.
        watch.due = Clock::now();
    }
    UpdateWatchRate(name);
    client.Answer(Tagged(shapes::Watch(rate), request, name));
    // The answer confirms the watch even while no samples can come, so the client is told why
    // right after it.
    if (rate > 0 && !unit->Connected()) {
        const Json description = unit->Description();
        client.Answer(shapes::UnitDisconnected(name, description["device"].get<std::string>(),
                                               "the unit is not connected", description["reason"]));
    }
}

// The unit runs at the highest rate wanted and OnSample thins it out for the others: watchers at 2
// and 10 make it 10. With no watcher left it is set to 0.
void Hub::UpdateWatchRate(const std::string& name)
{
    double highest = 0;
    for (const auto& [id, client] : clients_) {
        const auto watch = client->watches.find(name);
        if (watch != client->watches.end())
            highest = std::max(highest, watch->second.rate);
    }
    for (auto& unit : units_)
        if (unit->Name() == name)
            unit->SetWatchRate(highest);
}

void Hub::Rename(Client& client, const Request& request)
{
    const auto given = [&](const char* field) {
        const auto found = request.fields.find(field);
        return found == request.fields.end() ? std::nullopt : std::optional<std::string>(found->get<std::string>());
    };
    const auto name = given("name");
    const auto user = given("user");
    // With neither given there is nothing to change, and the units are not disturbed.
    if (!name && !user)
        return;
    client.SetName(name, user);
    for (auto& unit : units_)
        unit->Rename(client.Identity());
}

void Hub::Hello(Client& client, Unit*, const Request& request)
{
    // Renamed first, so the label in the answer is already the new one.
    Rename(client, request);
    client.Answer(Tagged(shapes::Hello(client.Id(), client.Name().value_or(""), client.Label()), request, ""));
}

void Hub::LeaseStatus(Client& client, Unit* unit, const Request& request)
{
    client.Answer(Tagged(Lease::Answer("status", client.Id(), unit->Holder()), request, unit->Name()));
}

void Hub::LeaseAcquire(Client& client, Unit* unit, const Request& request)
{
    const std::string& name = unit->Name();
    // The new name has to be in place before Identity is taken for the lease, or other clients
    // would see the holder under its old one.
    Rename(client, request);
    const int priority = request.fields.value("priority", 0);
    const double ttl = request.fields.value("ttl", 5.0);
    LeaseHolder other;
    const auto outcome = unit->Acquire(client.Identity(), priority, ttl, other);
    if (outcome == Lease::Outcome::Held) {
        client.Answer(Tagged(Lease::HeldError("lease", other), request, name));
        return;
    }
    // Read after acquiring, so the event and the answer both show the new holder.
    const auto holder = unit->Holder();
    if (outcome == Lease::Outcome::TookOver) {
        Log(Level::Notice, "unit " + name + ": " + client.Label() + " took the lease over from " + other.who.label);
        // The former holder is told whether or not it watches the unit, unless it has left in the
        // meantime.
        const auto before = clients_.find(other.who.client);
        if (before != clients_.end())
            before->second->Answer(Lease::TakenOverEvent(name, holder));
    }
    client.Answer(Tagged(Lease::Answer("acquire", client.Id(), holder), request, name));
}

void Hub::LeaseRenew(Client& client, Unit* unit, const Request& request)
{
    LeaseHolder other;
    // A ttl left out reaches the unit as 0 here, unlike for acquire, where it becomes 5.
    const auto outcome = unit->Renew(client.Id(), request.fields.value("ttl", 0.0), other);
    AnswerLease(client, *unit, request, outcome, other);
}

void Hub::LeaseRelease(Client& client, Unit* unit, const Request& request)
{
    LeaseHolder other;
    const auto outcome = unit->Release(client.Id(), other);
    AnswerLease(client, *unit, request, outcome, other);
}

// `other` matters only for a lost lease. The remaining answers read the holder from the unit
// afresh, so they show the state after the operation.
void Hub::AnswerLease(Client& client, Unit& unit, const Request& request, Lease::Outcome outcome,
                      const LeaseHolder& other)
{
    Json answer;
    if (outcome == Lease::Outcome::Lost)
        answer = Lease::LostError("lease", other);
    else if (outcome == Lease::Outcome::NotHolder)
        answer = Lease::NotHolderError(unit.Holder());
    else
        answer = Lease::Answer(request.fields["op"].get<std::string>(), client.Id(), unit.Holder());
    client.Answer(Tagged(std::move(answer), request, unit.Name()));
}

// Passes a sample to the watchers that are due. The unit's text is made at the first of them and
// shared by the rest, so a sample nobody is due for is never written out.
void Hub::OnSample(const std::string& unit, Json sample)
{
    const auto now = Clock::now();
    sample["unit"] = unit;
    std::shared_ptr<const StreamText> text;
    for (const auto& [id, client] : clients_) {
        const auto watch = client->watches.find(unit);
        if (watch == client->watches.end())
            continue;
        const auto interval =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / watch->second.rate));
        // Half an interval of tolerance absorbs jitter. At rate 10 with the next sample due at
        // 1000 ms, one at 940 ms is skipped (940 + 50 < 1000) and one at 960 ms is sent.
        if (now + interval / 2 < watch->second.due)
            continue;
        // Counted from the due time, not from now, so small delays do not lower the average rate.
        // After a long gap the due time is pulled up to now; otherwise the missed intervals would
        // be made up in a burst.
        watch->second.due += interval;
        if (watch->second.due < now)
            watch->second.due = now;
        if (!text)
            text = StreamTextOf(sample);
        client->Stream(unit, text);
    }
}

// Sent as an answer, not as a stream sample: it ignores the watch's rate and is not replaced by a
// later one.
void Hub::OnState(const std::string& unit, const Json& event)
{
    for (const auto& [id, client] : clients_)
        if (client->watches.count(unit) != 0)
            client->Answer(event);
}

void Hub::OnLeaseEnded(std::uint64_t id, const Json& event)
{
    // Goes to the client that had the lease, watching or not; if it has left, there is nobody to
    // tell.
    const auto found = clients_.find(id);
    if (found != clients_.end())
        found->second->Answer(event);
}

void Hub::OnLeaseChanged(const std::string& unit, const std::optional<LeaseHolder>& holder)
{
    // The holder is written once for all; only the flag telling a client that it holds the lease
    // itself differs between them.
    const Json shown = Lease::HolderJson(holder);
    for (const auto& [id, client] : clients_)
        if (client->watches.count(unit) != 0)
            client->Answer(Lease::ChangedEvent(unit, holder && holder->who.client == id, shown));
}

// Runs every 500 ms, so a limit takes effect up to about half a second late: a missing token ends
// the connection after 5 to 5.5 s.
void Hub::CheckClients()
{
    // Collected first and closed after the loop, since closing can lead to Detach, which erases
    // from clients_. The shared pointers keep the clients alive until then.
    std::vector<std::shared_ptr<Client>> closing;
    std::vector<std::pair<std::shared_ptr<Client>, Json>> finishing;
    for (const auto& [id, client] : clients_) {
        const std::string who = "client " + std::to_string(id) + " (" + client->Peer() + ")";
        if (client->StalledLongerThan(settings_.stallLimitSeconds)) {
            stalledLog(Level::Warning,
                       who + " took no output for " + Whole(settings_.stallLimitSeconds) + " s; disconnecting");
            // Closed without a last message, which a client that takes no output would not
            // receive.
            closing.push_back(client);
        } else if (client->FinishingLongerThan(FinishSeconds)) {
            // Tested before the token and request limits, so a client already given its last
            // message is not logged again on each pass until it is gone.
            closing.push_back(client);
        } else if (client->UnauthorizedLongerThan(TokenSeconds)) {
            tokenLateLog(Level::Warning,
                         who + " presented no token within " + Whole(TokenSeconds) + " s; disconnecting");
            finishing.emplace_back(client, shapes::Error("", "unauthorized",
                                                         "no token within " + Whole(TokenSeconds) +
                                                             " s of connecting: this connection is closed"));
        } else if (client->HalfSentLongerThan(RequestSeconds)) {
            halfSentLog(Level::Warning,
                        who + " left a request unfinished for " + Whole(RequestSeconds) + " s; disconnecting");
            finishing.emplace_back(client, shapes::Error("", "timed_out",
                                                         "a request begun was not ended within " +
                                                             Whole(RequestSeconds) + " s: this connection is closed"));
        }
    }
    for (auto& client : closing)
        client->Close();
    // These still get their reason; Finish leaves them FinishSeconds to take it before a later
    // pass closes them.
    for (auto& [client, last] : finishing)
        client->Finish(last);
    stallTimer_.expires_after(std::chrono::milliseconds(500));
    stallTimer_.async_wait([this](const boost::system::error_code& error) {
        if (!error)
            CheckClients();
    });
}

}  // namespace kirvaned

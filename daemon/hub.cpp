// SPDX-License-Identifier: MIT
#include "hub.hpp"

#include "log.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace kirvaned {
namespace {

constexpr std::size_t MaxClients = 256;
// Requests a client may send in a burst, and per second after it.
constexpr double RequestBurst = 200;
constexpr double RequestsPerSecond = 500;
// How often the log sums up the clients that came and went.
constexpr auto SummaryInterval = std::chrono::minutes(10);

// Takes as long for any two tokens of a length, so timing tells nothing of
// how much of a guess was right.
bool SameToken(const std::string& given, const std::string& expected)
{
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= static_cast<unsigned char>(other ^ static_cast<unsigned char>(expected[i]));
    }
    return difference == 0;
}

// What shapes::Dump writes, but with the value of "dropped" left out and
// its place kept, so that one text serves every watcher.
std::shared_ptr<const StreamText> StreamTextOf(Json& sample)
{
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

std::uint64_t Client::nextId_ = 1;

Client::Client(std::string peer, bool needsToken)
    : id_(nextId_++), peer_(std::move(peer)), authorized_(!needsToken), allowance_(RequestBurst),
      allowanceAt_(Clock::now())
{
}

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
    const auto colon = peer_.rfind(':');
    if (peer_.compare(0, 4, "unix") != 0 && space != std::string::npos && colon != std::string::npos && colon > space)
        label += " from " + peer_.substr(space + 1, colon - space - 1);
    return label;
}

ClientIdentity Client::Identity() const { return ClientIdentity{id_, peer_, name_, user_, Label()}; }

void Client::Answer(const Json& answer)
{
    if (closed_)
        return;
    answers_.push_back(shapes::Dump(answer));
    Flush();
}

void Client::Stream(const std::string& unit, std::shared_ptr<const StreamText> sample)
{
    if (closed_)
        return;
    Watch& watch = watches[unit];
    auto pending = pendingStream_.find(unit);
    if (pending != pendingStream_.end()) {
        ++watch.dropped;
        pending->second = std::move(sample);
    } else {
        pendingStream_.emplace(unit, std::move(sample));
    }
    Flush();
}

bool Client::StalledLongerThan(double seconds) const
{
    return writing_ && std::chrono::duration<double>(Clock::now() - writeStarted_).count() > seconds;
}

bool Client::TakeRequestAllowance()
{
    const auto now = Clock::now();
    allowance_ = std::min(RequestBurst,
                          allowance_ + std::chrono::duration<double>(now - allowanceAt_).count() * RequestsPerSecond);
    allowanceAt_ = now;
    if (allowance_ < 1)
        return false;
    allowance_ -= 1;
    return true;
}

void Client::Flush()
{
    if (writing_ || closed_ || (answers_.empty() && pendingStream_.empty()))
        return;
    std::vector<std::string> batch;
    const bool wasBacklogged = Backlogged();
    while (!answers_.empty()) {
        batch.push_back(std::move(answers_.front()));
        answers_.pop_front();
    }
    for (const auto& [unit, sample] : pendingStream_) {
        const auto watch = watches.find(unit);
        const std::string count = std::to_string(watch != watches.end() ? watch->second.dropped : 0);
        std::string message;
        message.reserve(sample->text.size() + count.size());
        message.append(sample->text, 0, sample->dropped).append(count).append(sample->text, sample->dropped);
        batch.push_back(std::move(message));
    }
    pendingStream_.clear();
    writing_ = true;
    writeStarted_ = Clock::now();
    Transmit(std::move(batch));
    if (wasBacklogged)
        ResumeReading();
}

void Client::Sent(bool ok)
{
    writing_ = false;
    if (!ok) {
        Close();
        return;
    }
    Flush();
}

Hub::Hub(boost::asio::io_context& io, HubSettings settings)
    : io_(io), settings_(std::move(settings)), stallTimer_(io), summaryTimer_(io)
{
    CheckStalledClients();
    Summarize();
}

Hub::~Hub() { units_.clear(); }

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
    for (auto& unit : units_)
        unit->Start();
    for (auto& unit : units_)
        unit->AwaitFirstOpen();
}

bool Hub::Attach(const std::shared_ptr<Client>& client)
{
    if (clients_.size() >= MaxClients) {
        Log(Level::Warning, "refusing " + client->Peer() + ": " + std::to_string(MaxClients) + " clients already");
        return false;
    }
    clients_[client->Id()] = client;
    ++arrived_;
    if (Verbose())
        Log(Level::Info, "client " + std::to_string(client->Id()) + " connected (" + client->Peer() + ")");
    Greet(*client);
    return true;
}

void Hub::Greet(Client& client)
{
    Json units = Json::array();
    for (const auto& unit : units_)
        units.push_back(unit->Description());
    Json greeting{{"type", "version"},
                  {"protocol", ProtocolVersion},
                  {"daemon", settings_.version},
                  {"units", units},
                  {"auth", client.Authorized() ? "none" : "required"},
                  {"max_request_bytes", MaxRequestBytes}};
    // Where the panel is, for `kirvane panel`: only to the socket's group.
    if (client.Peer().rfind("unix", 0) == 0)
        greeting["http"] = panels_;
    client.Answer(greeting);
}

void Hub::Detach(Client& client)
{
    if (clients_.erase(client.Id()) == 0)
        return;
    for (auto& unit : units_)
        unit->ClientGone(client.Id());
    for (const auto& [unit, watch] : client.watches)
        UpdateWatchRate(unit);
    ++departed_;
    if (Verbose())
        Log(Level::Info, "client " + std::to_string(client.Id()) + " left (" + client.Label() + ", " + client.Peer() +
                             ")");
}

void Hub::Summarize()
{
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(SummaryInterval).count();
    if (arrived_ != 0 || departed_ != 0)
        Log(Level::Notice, "clients: " + std::to_string(arrived_) + " connected and " + std::to_string(departed_) +
                               " left in the last " + std::to_string(minutes) + " minutes; " +
                               std::to_string(clients_.size()) + " connected now");
    arrived_ = departed_ = 0;
    summaryTimer_.expires_after(SummaryInterval);
    summaryTimer_.async_wait([this](const boost::system::error_code& error) {
        if (!error)
            Summarize();
    });
}

void Hub::HandleTooLong(const std::shared_ptr<Client>& client)
{
    RequestError error;
    error.code = "too_long";
    error.message = "a request may hold at most " + std::to_string(MaxRequestBytes) + " bytes; the line was dropped";
    client->Answer(ErrorObject(error));
}

void Hub::HandleLine(const std::shared_ptr<Client>& client, std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos)
        return;
    if (Verbose()) {
        // A token never reaches the log.
        const bool secret = line.find("token") != std::string_view::npos;
        Log(Level::Debug, "client " + std::to_string(client->Id()) + ": " +
                              (secret ? std::string("(a request holding a token, not shown)") : Printable(line)));
    }
    Request request;
    RequestError error;
    if (!client->TakeRequestAllowance()) {
        error.code = "flood";
        error.message = "too many requests: at most " + std::to_string(static_cast<int>(RequestsPerSecond)) +
                        " a second; this one was not run";
        client->Answer(ErrorObject(error));
        return;
    }
    if (!ParseRequest(line, request, error)) {
        client->Answer(ErrorObject(error));
        return;
    }
    if (!client->Authorized()) {
        const auto token = request.fields.find("token");
        if (token != request.fields.end() && SameToken(token->get<std::string>(), settings_.token)) {
            client->Authorize();
            Log(Level::Info, "client " + std::to_string(client->Id()) + " presented the token");
        } else {
            Json answer = shapes::Error(request.command, "unauthorized",
                                        "this daemon needs its token first: {\"cmd\": \"auth\", \"token\": ...}");
            client->Answer(Tagged(std::move(answer), request, ""));
            return;
        }
    }
    Dispatch(client, request);
}

Json Hub::Tagged(Json answer, const Request& request, const std::string& unit)
{
    if (!unit.empty())
        answer["unit"] = unit;
    if (!request.id.is_null())
        answer["id"] = request.id;
    return answer;
}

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
    if (command == "auth") {
        client->Answer(Tagged(Json{{"type", "auth"}, {"ok", true}}, request, ""));
        return;
    }
    if (command == "hello") {
        Hello(*client, request);
        return;
    }
    if (command == "devices") {
        Json units = Json::array();
        for (const auto& unit : units_)
            units.push_back(unit->Description());
        client->Answer(Tagged(Json{{"type", "devices"}, {"units", units}}, request, ""));
        return;
    }
    std::string problem;
    Unit* unit = FindUnit(request.unit, problem);
    if (unit == nullptr) {
        client->Answer(Tagged(shapes::Error(command, "unknown_unit", problem), request, ""));
        return;
    }
    if (command == "watch") {
        Watch(*client, *unit, request);
        return;
    }
    if (command == "lease") {
        Lease(*client, *unit, request);
        return;
    }
    std::weak_ptr<Client> weak = client;
    const std::string name = unit->Name();
    // What the answer echoes; the request itself goes to the unit.
    Request echo;
    echo.command = command;
    echo.id = request.id;
    auto done = [weak, echo, name](Json answer) {
        if (auto alive = weak.lock())
            alive->Answer(Tagged(std::move(answer), echo, name));
    };
    if (!unit->Submit(std::move(request), client->Identity(), std::move(done)))
        client->Answer(Tagged(shapes::Error(echo.command, "flood",
                                            "too many of this client's requests are waiting for the unit; "
                                            "this one was not run"),
                              echo, name));
}

void Hub::Watch(Client& client, Unit& unit, const Request& request)
{
    const double rate = request.fields["rate"].get<double>();
    if (rate <= 0) {
        client.watches.erase(unit.Name());
    } else {
        Client::Watch& watch = client.watches[unit.Name()];
        watch.rate = rate;
        watch.due = Clock::now();
    }
    UpdateWatchRate(unit.Name());
    client.Answer(Tagged(Json{{"type", "watch"}, {"rate", rate}}, request, unit.Name()));
    if (rate > 0 && !unit.Connected()) {
        const Json description = unit.Description();
        client.Answer(Json{{"type", "unit"}, {"unit", unit.Name()}, {"state", "disconnected"},
                           {"device", description["device"]}, {"message", "the unit is not connected"},
                           {"reason", description["reason"]}});
    }
}

void Hub::UpdateWatchRate(const std::string& name)
{
    double highest = 0;
    for (const auto& [id, weak] : clients_)
        if (auto client = weak.lock()) {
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
    if (!name && !user)
        return;
    client.SetName(name, user);
    for (auto& unit : units_)
        unit->Rename(client.Identity());
}

void Hub::Hello(Client& client, const Request& request)
{
    Rename(client, request);
    client.Answer(Tagged(Json{{"type", "hello"},
                              {"client", client.Id()},
                              {"name", client.Name().value_or("")},
                              {"label", client.Label()}},
                         request, ""));
}

void Hub::Lease(Client& client, Unit& unit, const Request& request)
{
    const std::string op = request.fields["op"];
    const std::string name = unit.Name();
    auto answerWith = [&](const std::optional<LeaseHolder>& holder) {
        Json answer = {{"type", "lease"},
                       {"op", op},
                       {"held", holder && holder->who.client == client.Id()},
                       {"holder", holder ? HolderJson(*holder) : Json(nullptr)}};
        client.Answer(Tagged(std::move(answer), request, name));
    };
    if (op == "status") {
        answerWith(unit.Holder());
        return;
    }
    LeaseHolder other;
    if (op == "acquire") {
        Rename(client, request);
        const int priority = request.fields.value("priority", 0);
        const double ttl = request.fields.value("ttl", 5.0);
        const auto outcome = unit.Acquire(client.Identity(), priority, ttl, other);
        if (outcome == Unit::LeaseOutcome::Held) {
            client.Answer(Tagged(LeaseHeldError("lease", other), request, name));
            return;
        }
        const auto holder = unit.Holder();
        if (outcome == Unit::LeaseOutcome::TookOver) {
            Log(Level::Notice, "unit " + name + ": " + client.Label() + " took the lease over from " + other.who.label);
            const auto before = clients_.find(other.who.client);
            if (before != clients_.end())
                if (auto old = before->second.lock())
                    old->Answer(Json{{"type", "lease"},
                                     {"event", "taken_over"},
                                     {"unit", name},
                                     {"held", false},
                                     {"holder", holder ? HolderJson(*holder) : Json(nullptr)}});
        }
        answerWith(holder);
        return;
    }
    const auto outcome = op == "renew" ? unit.Renew(client.Id(), request.fields.value("ttl", 0.0), other)
                                       : unit.Release(client.Id(), other);
    if (outcome == Unit::LeaseOutcome::Lost) {
        client.Answer(Tagged(LeaseLostError("lease", other), request, name));
        return;
    }
    if (outcome == Unit::LeaseOutcome::NotHolder) {
        Json error = shapes::Error("lease", "lease_required", "this client does not hold the lease");
        const auto holder = unit.Holder();
        error["holder"] = holder ? HolderJson(*holder) : Json(nullptr);
        client.Answer(Tagged(std::move(error), request, name));
        return;
    }
    answerWith(unit.Holder());
}

void Hub::OnSample(const std::string& unit, Json sample)
{
    const auto now = Clock::now();
    sample["unit"] = unit;
    std::shared_ptr<const StreamText> text;
    for (const auto& [id, weak] : clients_) {
        auto client = weak.lock();
        if (!client)
            continue;
        const auto watch = client->watches.find(unit);
        if (watch == client->watches.end())
            continue;
        const auto interval =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / watch->second.rate));
        if (now + interval / 2 < watch->second.due)
            continue;
        watch->second.due += interval;
        if (watch->second.due < now)
            watch->second.due = now;
        if (!text)
            text = StreamTextOf(sample);
        client->Stream(unit, text);
    }
}

void Hub::OnState(const std::string& unit, const Json& event)
{
    for (const auto& [id, weak] : clients_)
        if (auto client = weak.lock())
            if (client->watches.count(unit) != 0)
                client->Answer(event);
}

void Hub::OnLeaseEnded(std::uint64_t id, const Json& event)
{
    const auto found = clients_.find(id);
    if (found != clients_.end())
        if (auto client = found->second.lock())
            client->Answer(event);
}

void Hub::OnLeaseChanged(const std::string& unit, const std::optional<LeaseHolder>& holder)
{
    const Json shown = holder ? HolderJson(*holder) : Json(nullptr);
    for (const auto& [id, weak] : clients_)
        if (auto client = weak.lock())
            if (client->watches.count(unit) != 0)
                client->Answer(Json{{"type", "lease"},
                                    {"event", "changed"},
                                    {"unit", unit},
                                    {"held", holder && holder->who.client == id},
                                    {"holder", shown}});
}

void Hub::CheckStalledClients()
{
    std::vector<std::shared_ptr<Client>> stalled;
    for (const auto& [id, weak] : clients_)
        if (auto client = weak.lock())
            if (client->StalledLongerThan(settings_.stallLimitSeconds))
                stalled.push_back(client);
    for (auto& client : stalled) {
        Log(Level::Warning, "client " + std::to_string(client->Id()) + " (" + client->Peer() + ") took no output for " +
                                std::to_string(static_cast<int>(settings_.stallLimitSeconds)) + " s; disconnecting");
        client->Close();
    }
    stallTimer_.expires_after(std::chrono::milliseconds(500));
    stallTimer_.async_wait([this](const boost::system::error_code& error) {
        if (!error)
            CheckStalledClients();
    });
}

}  // namespace kirvaned

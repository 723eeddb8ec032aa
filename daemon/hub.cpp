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

}  // namespace

std::uint64_t Client::nextId_ = 1;

Client::Client(std::string peer, bool needsToken)
    : id_(nextId_++), peer_(std::move(peer)), authorized_(!needsToken), allowance_(RequestBurst),
      allowanceAt_(Clock::now())
{
}

void Client::Answer(const Json& answer)
{
    if (closed_)
        return;
    answers_.push_back(shapes::Dump(answer));
    Flush();
}

void Client::Stream(const std::string& unit, Json sample)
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
    for (auto& [unit, sample] : pendingStream_) {
        const auto watch = watches.find(unit);
        sample["dropped"] = watch != watches.end() ? watch->second.dropped : 0;
        batch.push_back(shapes::Dump(sample));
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
    : io_(io), settings_(std::move(settings)), stallTimer_(io)
{
    CheckStalledClients();
}

Hub::~Hub() { units_.clear(); }

void Hub::AddUnit(const UnitConfig& config, const std::string& stateDirectory)
{
    Unit::Events events;
    events.sample = [this](const std::string& unit, Json sample) { OnSample(unit, std::move(sample)); };
    events.state = [this](const std::string& unit, Json event) { OnState(unit, event); };
    events.leaseEnded = [this](std::uint64_t client, Json event) { OnLeaseEnded(client, event); };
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
    Log(Level::Info, "client " + std::to_string(client.Id()) + " left (" + client.Peer() + ")");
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
            client->Answer(Tagged(answer, request, ""));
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
    if (name.empty()) {
        if (units_.size() == 1)
            return units_.front().get();
        problem = "this daemon serves several units: name one with \"unit\"";
        return nullptr;
    }
    for (auto& unit : units_)
        if (unit->Name() == name)
            return unit.get();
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
    auto done = [weak, request, name](Json answer) {
        if (auto alive = weak.lock())
            alive->Answer(Tagged(std::move(answer), request, name));
    };
    if (!unit->Submit(request, client->Id(), done))
        client->Answer(Tagged(shapes::Error(command, "flood",
                                            "too many of this client's requests are waiting for the unit; "
                                            "this one was not run"),
                              request, name));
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
    if (rate > 0 && !unit.Connected())
        client.Answer(Json{{"type", "unit"}, {"unit", unit.Name()}, {"state", "disconnected"},
                           {"device", unit.Description()["device"]}, {"message", "the unit is not connected"}});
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

Json Hub::HolderJson(const LeaseHolder& holder) const
{
    const double remaining = std::max(0.0, std::chrono::duration<double>(holder.expires - Clock::now()).count());
    return Json{{"client", holder.client},
                {"peer", holder.peer},
                {"priority", holder.priority},
                {"ttl", holder.ttl},
                {"remaining", remaining}};
}

void Hub::Lease(Client& client, Unit& unit, const Request& request)
{
    const std::string op = request.fields["op"];
    const std::string name = unit.Name();
    auto answerWith = [&](const std::optional<LeaseHolder>& holder) {
        Json answer = {{"type", "lease"},
                       {"op", op},
                       {"held", holder && holder->client == client.Id()},
                       {"holder", holder ? HolderJson(*holder) : Json(nullptr)}};
        client.Answer(Tagged(answer, request, name));
    };
    if (op == "acquire") {
        const int priority = request.fields.value("priority", 0);
        const double ttl = request.fields.value("ttl", 5.0);
        LeaseHolder previous;
        const auto outcome = unit.Acquire(client.Id(), client.Peer(), priority, ttl, previous);
        if (outcome == Unit::LeaseOutcome::Held) {
            Json error = shapes::Error("lease", "lease_held",
                                       "the lease is held by " + previous.peer + " at priority " +
                                           std::to_string(previous.priority) + "; a higher priority takes it over");
            error["holder"] = HolderJson(previous);
            client.Answer(Tagged(error, request, name));
            return;
        }
        const auto holder = unit.Holder();
        if (outcome == Unit::LeaseOutcome::TookOver) {
            Log(Level::Notice, "unit " + name + ": " + client.Peer() + " took the lease over from " + previous.peer);
            const auto before = clients_.find(previous.client);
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
    const auto outcome = op == "renew" ? unit.Renew(client.Id(), request.fields.value("ttl", 0.0))
                                       : unit.Release(client.Id());
    if (outcome == Unit::LeaseOutcome::NotHolder) {
        Json error = shapes::Error("lease", "lease_required", "this client does not hold the lease");
        const auto holder = unit.Holder();
        error["holder"] = holder ? HolderJson(*holder) : Json(nullptr);
        client.Answer(Tagged(error, request, name));
        return;
    }
    answerWith(unit.Holder());
}

void Hub::OnSample(const std::string& unit, Json sample)
{
    const auto now = Clock::now();
    sample["unit"] = unit;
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
        client->Stream(unit, sample);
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

// SPDX-License-Identifier: MIT
#include "service.hpp"

#include "log.hpp"
#include "names.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace kirvaned::onvif {
namespace {

// A session of a user from an address is kept while it is used, or holds
// the lease; these many at most, the longest unused going first.
constexpr std::size_t MaxUserClients = 32;
// Compared only when ClientFor has to make a new client, so an idle session may stay longer than
// this while nobody new comes.
constexpr auto SessionIdle = std::chrono::minutes(10);
// GetStatus reads the daemon's stream of measured samples: watched at this
// rate while asked within the last StatusIdle, and a sample this old is
// fresh enough.
constexpr double StatusRate = 10;
constexpr auto StatusIdle = std::chrono::seconds(30);
// At StatusRate 10 the samples come about 100 ms apart if the rate is per second, so this allows
// for a late one before a call has to wait.
constexpr auto StatusFresh = std::chrono::milliseconds(250);
// The home position is a preset of its own.
constexpr const char* HomePreset = "home";
// The client's name, as other clients see its lease.
constexpr const char* ClientName = "onvif";
constexpr const char* Manufacturer = "libkirvane";
// Only advertised, by Node. Nothing here counts presets against it: a refusal comes from the
// daemon as "too_many" and is passed on by FailWith.
constexpr int MaxPresets = 1000;

OccasionalLog refusedLog;

// Nine significant digits, trailing zeros left out: 0.5 gives "0.5" and a third gives
// "0.333333333". A value that is not finite becomes 0, since printf's "inf" and "nan" are not
// numbers an XML reader would take.
std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", std::isfinite(value) ? value : 0.0);
    return text;
}

// An XML Schema duration in seconds alone: 5 gives "PT5S", and 90 stays "PT90S" rather than being
// split into minutes.
std::string Seconds(double seconds)
{
    return "PT" + Number(seconds) + "S";
}

// Twenty characters and the terminator, so the buffer of 32 has room. gmtime_r fills the caller's
// own struct, where gmtime would share a static one.
std::string UtcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The content goes in as it stands, which is what lets calls nest. Text that may hold markup
// characters has to go through Escape before it gets here.
std::string Element(const std::string& name, const std::string& content)
{
    return "<" + name + ">" + content + "</" + name + ">";
}

std::string Range(const std::string& name, double minimum, double maximum)
{
    return Element(name, Element("tt:Min", Number(minimum)) + Element("tt:Max", Number(maximum)));
}

// Describes one coordinate space and its limits. Spaces for positions, translations and velocities
// have a range for each axis; the speed space is a single number for both, so it is written with
// an XRange alone.
std::string Space(const char* element, const char* uri, bool twoAxes, double minimum, double maximum)
{
    std::string content = Element("tt:URI", uri) + Range("tt:XRange", minimum, maximum);
    if (twoAxes)
        content += Range("tt:YRange", minimum, maximum);
    return Element(element, content);
}

std::string PanTilt(double x, double y, const char* uri)
{
    return "<tt:PanTilt x=\"" + Number(x) + "\" y=\"" + Number(y) + "\" space=\"" + uri + "\"/>";
}

// The interface holding `address`, as GetNetworkInterfaces tells it: its
// name, hardware address and IPv4 address with its prefix.
std::string Interfaces(const std::string& address)
{
    // getifaddrs lists an interface once for each address family, so the work takes two passes:
    // the first finds the name by the IPv4 address, the second finds the hardware address under
    // that name. An address that no interface holds, an IPv6 one included, gives an empty string
    // and so an empty list in the answer.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    std::string name;
    std::string ipv4;
    int prefix = 0;
    for (ifaddrs* each = list; each != nullptr; each = each->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before the family
        // is read.
        if (each->ifa_addr == nullptr || each->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(each->ifa_addr)->sin_addr, text, sizeof text);
        if (address != text)
            continue;
        name = each->ifa_name;
        ipv4 = text;
        if (each->ifa_netmask != nullptr)
            prefix = __builtin_popcount(reinterpret_cast<sockaddr_in*>(each->ifa_netmask)->sin_addr.s_addr);
    }
    std::string hardware;
    for (ifaddrs* each = list; each != nullptr; each = each->ifa_next) {
        // When the first pass found nothing, the name is empty and matches no interface, so this
        // pass then adds nothing.
        if (each->ifa_addr == nullptr || each->ifa_addr->sa_family != AF_PACKET || name != each->ifa_name)
            continue;
        const auto* link = reinterpret_cast<sockaddr_ll*>(each->ifa_addr);
        char text[4];
        // sll_addr has room for 8 bytes, which bounds the loop whatever length is told. Each step
        // prints at most a colon and two digits, which with the terminator fills the 4 characters
        // of text.
        for (int i = 0; i < link->sll_halen && i < 8; ++i) {
            std::snprintf(text, sizeof text, i == 0 ? "%02x" : ":%02x", link->sll_addr[i]);
            hardware += text;
        }
    }
    // Everything needed was copied into strings above, so the list can go before the answer is
    // built. Both passes leave by their end, so this one call frees it on every path after a
    // successful getifaddrs.
    freeifaddrs(list);
    if (name.empty())
        return {};
    // Reached when the interface has no packet entry under the same name, or one with no address
    // bytes; the element is then still given, with zeros.
    if (hardware.empty())
        hardware = "00:00:00:00:00:00";
    return "<tds:NetworkInterfaces token=\"" + Escape(name) + "\">" + Element("tt:Enabled", "true") +
           Element("tt:Info", Element("tt:Name", Escape(name)) + Element("tt:HwAddress", hardware)) +
           Element("tt:IPv4", Element("tt:Enabled", "true") +
                                  Element("tt:Config",
                                          Element("tt:Manual", Element("tt:Address", ipv4) +
                                                                   Element("tt:PrefixLength", std::to_string(prefix))) +
                                              Element("tt:DHCP", "false"))) +
           "</tds:NetworkInterfaces>";
}

// The host of a URL's authority ("127.0.0.1:8080", "[::1]:8080").
std::string HostOf(const std::string& local)
{
    // For "[::1]:8080" the bracket closes at index 4, so 3 characters from index 1 give "::1".
    // Cutting at the last colon alone would leave the brackets in, and the result is compared with
    // plain addresses in Interfaces.
    if (!local.empty() && local[0] == '[')
        return local.substr(1, local.find(']') - 1);
    return local.substr(0, local.rfind(':'));
}

// Each service's capabilities, for GetServiceCapabilities and GetServices.
constexpr const char* DeviceCapabilities = "<tds:Capabilities><tds:Network/><tds:Security UsernameToken=\"true\" "
                                           "HttpDigest=\"true\"/><tds:System/></tds:Capabilities>";
// Has to agree with what Ptz does: GetCompatibleConfigurations is not among its actions, while
// AnswerStatus does give both the position and the move status that are promised here.
constexpr const char* PtzCapabilities = "<tptz:Capabilities EFlip=\"false\" Reverse=\"false\" "
                                        "GetCompatibleConfigurations=\"false\" MoveStatus=\"true\" "
                                        "StatusPosition=\"true\"/>";

// The prefix comes with its colon, "trt:" or "tr2:", so both Media versions share the text. Each
// unit is one fixed profile, so callers pass the number of units as the maximum.
std::string MediaCapabilities(const std::string& prefix, std::size_t profiles)
{
    return "<" + prefix + "Capabilities SnapshotUri=\"true\"><" + prefix +
           "ProfileCapabilities MaximumNumberOfProfiles=\"" + std::to_string(profiles) + "\"/></" + prefix +
           "Capabilities>";
}

}  // namespace

// One call on its way: the parsed request, who made it, and its reply.
struct Door::Context {
    // A copy, because the door's caller lends its Call only for the length of Handle, while the
    // daemon's answers come back later.
    Call call;
    SoapRequest request;
    // Stays empty when no users file is in use and for the open time request. Together with the
    // address it chooses the client in ClientFor.
    std::string user;
    // Set by Ptz before it starts an action that talks to the daemon. Ask uses it without a test,
    // so Device and Media, which leave it null, must not call Ask.
    std::shared_ptr<InternalClient> client;
    std::function<void(Reply)> reply;
    // Set by the first answer. Answer and Fail do nothing after it, so the HTTP session gets at
    // most one reply from them; code that calls reply directly has to set it itself.
    bool answered = false;

    void Answer(const std::string& body)
    {
        // A second reply would start another write on a session that is already writing or reading
        // its next request.
        if (answered)
            return;
        answered = true;
        reply(Reply{200, Envelope(request.version, body), {}});
    }
    void Fail(FaultKind kind, std::string detail = {})
    {
        if (answered)
            return;
        answered = true;
        const Fault fault{kind, std::move(detail)};
        reply(Reply{HttpStatusOf(kind), FaultEnvelope(request.version, fault), {}});
    }
    // The daemon's error answer as the call's fault.
    void FailWith(const Json& answer)
    {
        // The daemon's code picks the fault and its message becomes the detail. For example
        // "out_of_range" turns into InvalidPosition, and a code that is not listed, or an answer
        // with none, ends as UnitFailed.
        const std::string code = answer.value("code", "");
        const std::string message = answer.value("message", "");
        if (code == "lease_held" || code == "lease_lost")
            Fail(FaultKind::LeaseHeld, message);
        else if (code == "out_of_range")
            Fail(FaultKind::InvalidPosition, message);
        else if (code == "not_found")
            Fail(FaultKind::NoPreset, message);
        else if (code == "too_many")
            Fail(FaultKind::TooManyPresets, message);
        else if (code == "bad_request")
            Fail(FaultKind::InvalidArgs, message);
        else
            Fail(FaultKind::UnitFailed, message);
    }
    // An empty answer to the operation ("StopResponse").
    void Done() { Answer("<" + Prefix() + request.action + "Response/>"); }
    // The prefix follows the namespace the request was made in, so that Done can name the answer
    // of any service from the action alone: Stop in the PTZ namespace gives "tptz:StopResponse".
    // Anything else counts as the device service.
    std::string Prefix() const
    {
        if (request.namespaceUri == ns::Ptz)
            return "tptz:";
        if (request.namespaceUri == ns::Media)
            return "trt:";
        if (request.namespaceUri == ns::Media2)
            return "tr2:";
        return "tds:";
    }
    pugi::xml_node Arg(std::string_view name) const { return Child(request.operation, name); }
    std::string Text(std::string_view name) const { return onvif::Text(Arg(name)); }
};

// The latest measured sample of a unit, and the GetStatus calls waiting
// for a fresh one.
struct Door::Status {
    // Null until the first position message. AnswerStatus reads it as an object only when it is
    // not null.
    Json sample;
    Clock::time_point received{};
    // The time of the last GetStatus for the unit, whether or not it could be answered at once.
    // OnObserved measures StatusIdle from it to end the watch.
    Clock::time_point asked{};
    // True from the sending of the watch until OnObserved ends it, so calls that come meanwhile
    // join the same watch rather than start one each.
    bool watching = false;
    bool connected = true;
    // Shown to the client only while connected is false.
    std::string problem;
    // Each context here keeps its HTTP session alive, and is answered by the next sample or by the
    // news that the unit is gone.
    std::vector<ContextPtr> waiting;
};

Door::Door(boost::asio::io_context& io, Hub& hub, DoorSettings settings)
    : io_(io), hub_(hub), settings_(std::move(settings))
{
    // The names are taken once. They serve as the tokens of profiles, nodes, configurations and
    // video sources alike, and their order here is the order of the lists in the answers.
    for (const auto& unit : hub_.Units())
        units_.push_back(unit->Name());
}

// Its clients are left to the hub: the door may outlive it in a session
// the event loop still holds when the daemon ends.
Door::~Door() = default;

std::string Door::UnitNamed(const std::string& token) const
{
    // Turns a token from a request into a unit's name. An empty result means that no unit has it,
    // and callers test for that before they use the name further.
    for (const auto& unit : units_)
        if (unit == token)
            return unit;
    return {};
}

const Camera& Door::CameraOf(const std::string& unit) const
{
    // A unit without camera settings gets this one shared empty camera, so callers can keep the
    // reference and need no test for null; an empty stream then tells them there is no video.
    static const Camera none;
    const auto found = settings_.cameras.find(unit);
    return found == settings_.cameras.end() ? none : found->second;
}

std::shared_ptr<InternalClient> Door::ClientFor(const std::string& user, const std::string& address,
                                                std::string& problem)
{
    // One daemon client serves all calls of a user from an address, so the lease taken by a
    // ContinuousMove belongs to the same client as the Stop that follows on another connection.
    // Without users the name is empty, and calls from one address share a client.
    const auto now = Clock::now();
    const auto key = std::make_pair(user, address);
    auto found = clients_.find(key);
    if (found != clients_.end()) {
        found->second.used = now;
        return found->second.client;
    }
    // Sessions long unused go, and the longest unused when there are too
    // many; a session that holds a lease or awaits an answer stays.
    auto held = [&](const Session& session) {
        // Closing a client with a lease would pull it from under a moving head, and closing one
        // that waits would lose the answer a call still needs. Both are therefore spared, in the
        // sweep and in the choice of the oldest.
        for (const auto& unit : hub_.Units())
            if (unit->Holds(session.client->Id()))
                return true;
        return session.client->Waiting();
    };
    for (auto each = clients_.begin(); each != clients_.end();) {
        if (now - each->second.used > SessionIdle && !held(each->second)) {
            // Closed before it is erased; erase gives the next iterator, which is why the loop
            // advances only in the other branch.
            each->second.client->Close();
            each = clients_.erase(each);
        } else {
            ++each;
        }
    }
    // Makes room for exactly one new client by dropping the one unused for the longest time. When
    // all 32 are held nothing is dropped, and the caller gets null with the reason in problem.
    if (clients_.size() >= MaxUserClients) {
        auto oldest = clients_.end();
        for (auto each = clients_.begin(); each != clients_.end(); ++each)
            if (!held(each->second) && (oldest == clients_.end() || each->second.used < oldest->second.used))
                oldest = each;
        if (oldest == clients_.end()) {
            problem = "the ONVIF service serves " + std::to_string(MaxUserClients) + " users already";
            return nullptr;
        }
        oldest->second.client->Close();
        clients_.erase(oldest);
    }
    auto client = std::make_shared<InternalClient>(io_, hub_, Transport::Onvif, address, "onvif " + address + ":0");
    // Tried before the client is stored, so a client that could not begin leaves no entry behind
    // and the next call tries again.
    if (!client->Begin(problem))
        return nullptr;
    Json hello{{"cmd", "hello"}, {"name", ClientName}};
    if (!user.empty())
        hello["user"] = user;
    // The answer to the greeting is not needed: the call's own request is sent after it on the
    // same client and reports its own errors.
    client->Send(hello, [](const Json&) {});
    clients_.emplace(key, Session{client, now});
    return client;
}

void Door::Handle(const Call& call, std::function<void(Reply)> reply)
{
    // The path of a call: parse, check who is asking, then Operate. The context is shared because
    // the steps after Operate run in callbacks, each of which holds it until the daemon has
    // answered.
    auto context = std::make_shared<Context>();
    context->call = call;
    context->reply = std::move(reply);
    Fault fault;
    // A client that answers HTTP's challenge may send an empty body first.
    const bool parsed = ParseSoap(context->call.body, context->request, fault);
    // A body that cannot be parsed is a fault at once, except with users enabled and no
    // Authorization header. Such a request goes on to the check below, where the missing
    // credentials get it the 401 with a challenge that the client is waiting for.
    if (!parsed && !(settings_.users.Enabled() && call.authorization.empty())) {
        context->Fail(fault.kind, fault.detail);
        return;
    }
    // Clients ask the time first, to learn the clock's offset for their
    // tokens.
    const bool open =
        parsed && context->request.action == "GetSystemDateAndTime" && context->request.namespaceUri == ns::Device;
    // A token in the SOAP header is looked at first, and the Authorization header only without
    // one. Both ways leave the user's name in the context, where ClientFor finds it later.
    if (settings_.users.Enabled() && !open) {
        Verdict verdict = Verdict::WrongPassword;
        if (context->request.token.present) {
            context->user = context->request.token.user;
            verdict = settings_.users.Check(context->request.token, std::chrono::system_clock::now());
        } else if (!call.authorization.empty()) {
            verdict = settings_.users.CheckDigest(call.authorization, call.method, context->user);
        } else {
            // Answered by hand, since Fail has no place for the challenge. This is the normal
            // first step of HTTP Digest and not a wrong password, so it is not logged as a
            // refusal.
            context->answered = true;
            context->reply(Reply{401,
                                 FaultEnvelope(context->request.version,
                                               Fault{FaultKind::NotAuthorized, "give a user name and password"}),
                                 settings_.users.Challenge()});
            return;
        }
        if (verdict != Verdict::Accepted) {
            refusedLog(Level::Warning, "ONVIF: refused " + call.address + ": " + VerdictText(verdict));
            if (!context->request.token.present) {
                // HTTP Digest: a new challenge to answer.
                context->answered = true;
                context->reply(Reply{
                    401, FaultEnvelope(context->request.version, Fault{FaultKind::NotAuthorized, VerdictText(verdict)}),
                    settings_.users.Challenge()});
                return;
            }
            // The client used a token and not HTTP's scheme, so it gets the plain fault without a
            // challenge.
            context->Fail(FaultKind::NotAuthorized, VerdictText(verdict));
            return;
        }
    }
    Operate(context);
}

void Door::Operate(const ContextPtr& context)
{
    // Picks the service by the namespace of the operation, not by the path it was posted to. A
    // handler returns true once it has taken the action, even if the answer comes later or is a
    // fault; false means it does not know the action and has sent nothing, so the fault below is
    // the only reply.
    const std::string& uri = context->request.namespaceUri;
    bool served = false;
    if (uri == ns::Device)
        served = Device(context);
    else if (uri == ns::Media || uri == ns::Media2)
        served = Media(context, uri == ns::Media2);
    else if (uri == ns::Ptz)
        served = Ptz(context);
    if (!served)
        context->Fail(FaultKind::ActionNotSupported, context->request.action.substr(0, 64));
}

bool Door::Device(const ContextPtr& context)
{
    const std::string& action = context->request.action;
    // Service addresses are built from the local address the client has reached, so on a host with
    // several addresses each client is led back to the one that works for it.
    const std::string base = "http://" + context->call.local;
    if (action == "GetSystemDateAndTime") {
        const std::time_t now = std::time(nullptr);
        std::tm parts{};
        gmtime_r(&now, &parts);
        // struct tm counts years from 1900 and months from 0, hence the additions below: tm_year
        // 125 and tm_mon 0 are told as year 2025, month 1.
        const auto n = [](int value) { return std::to_string(value); };
        context->Answer(Element(
            "tds:GetSystemDateAndTimeResponse",
            Element("tds:SystemDateAndTime",
                    Element("tt:DateTimeType", "Manual") + Element("tt:DaylightSavings", "false") +
                        Element("tt:TimeZone", Element("tt:TZ", "UTC0")) +
                        Element("tt:UTCDateTime", Element("tt:Time", Element("tt:Hour", n(parts.tm_hour)) +
                                                                         Element("tt:Minute", n(parts.tm_min)) +
                                                                         Element("tt:Second", n(parts.tm_sec))) +
                                                      Element("tt:Date", Element("tt:Year", n(parts.tm_year + 1900)) +
                                                                             Element("tt:Month", n(parts.tm_mon + 1)) +
                                                                             Element("tt:Day", n(parts.tm_mday)))))));
        return true;
    }
    // The answer covers device, media and PTZ whatever category the request names, as the
    // request's arguments are not read.
    if (action == "GetCapabilities") {
        const std::string device = Element(
            "tt:Device",
            Element("tt:XAddr", base + DevicePath) +
                Element("tt:Network", Element("tt:IPFilter", "false") + Element("tt:ZeroConfiguration", "false") +
                                          Element("tt:IPVersion6", "false") + Element("tt:DynDNS", "false")) +
                Element("tt:System",
                        Element("tt:DiscoveryResolve", "false") + Element("tt:DiscoveryBye", "false") +
                            Element("tt:RemoteDiscovery", "false") + Element("tt:SystemBackup", "false") +
                            Element("tt:SystemLogging", "false") + Element("tt:FirmwareUpgrade", "false") +
                            Element("tt:SupportedVersions", Element("tt:Major", "2") + Element("tt:Minor", "60"))) +
                Element("tt:Security", Element("tt:TLS1.1", "false") + Element("tt:TLS1.2", "false") +
                                           Element("tt:OnboardKeyGeneration", "false") +
                                           Element("tt:AccessPolicyConfig", "false") +
                                           Element("tt:X.509Token", "false") + Element("tt:SAMLToken", "false") +
                                           Element("tt:KerberosToken", "false") + Element("tt:RELToken", "false")));
        const std::string media =
            Element("tt:Media", Element("tt:XAddr", base + MediaPath) +
                                    Element("tt:StreamingCapabilities", Element("tt:RTPMulticast", "false") +
                                                                            Element("tt:RTP_TCP", "true") +
                                                                            Element("tt:RTP_RTSP_TCP", "true")));
        const std::string ptz = Element("tt:PTZ", Element("tt:XAddr", base + PtzPath));
        context->Answer(Element("tds:GetCapabilitiesResponse", Element("tds:Capabilities", device + media + ptz)));
        return true;
    }
    if (action == "GetServices") {
        // Only the exact text "true" adds the capabilities; a missing element or any other text
        // leaves them out. The fragments are the ones GetServiceCapabilities gives, so the two
        // answers agree.
        const bool capabilities = onvif::Text(context->Arg("IncludeCapability")) == "true";
        const auto service = [&](const char* uri, const char* path, int major, int minor, const std::string& caps) {
            return Element("tds:Service", Element("tds:Namespace", uri) + Element("tds:XAddr", base + path) +
                                              (capabilities ? Element("tds:Capabilities", caps) : std::string()) +
                                              Element("tds:Version", Element("tt:Major", std::to_string(major)) +
                                                                         Element("tt:Minor", std::to_string(minor))));
        };
        context->Answer(Element("tds:GetServicesResponse",
                                service(ns::Device, DevicePath, 2, 60, DeviceCapabilities) +
                                    service(ns::Media, MediaPath, 2, 60, MediaCapabilities("trt:", units_.size())) +
                                    service(ns::Media2, Media2Path, 2, 60, MediaCapabilities("tr2:", units_.size())) +
                                    service(ns::Ptz, PtzPath, 2, 60, PtzCapabilities)));
        return true;
    }
    if (action == "GetServiceCapabilities") {
        context->Answer(Element("tds:GetServiceCapabilitiesResponse", DeviceCapabilities));
        return true;
    }
    if (action == "GetDeviceInformation") {
        std::string names;
        // The service stands for all its units at once, so model, serial number and hardware id
        // are the same list of names: units "a" and "b" give "a, b".
        for (const auto& unit : units_)
            names += (names.empty() ? "" : ", ") + unit;
        context->Answer(Element("tds:GetDeviceInformationResponse",
                                Element("tds:Manufacturer", Manufacturer) + Element("tds:Model", Escape(names)) +
                                    Element("tds:FirmwareVersion", Escape(settings_.version)) +
                                    Element("tds:SerialNumber", Escape(names)) +
                                    Element("tds:HardwareId", Escape(names))));
        return true;
    }
    if (action == "GetScopes") {
        std::string scopes;
        const auto scope = [&](const std::string& item) {
            scopes += Element("tds:Scopes", Element("tt:ScopeDef", "Fixed") + Element("tt:ScopeItem", Escape(item)));
        };
        scope("onvif://www.onvif.org/type/ptz");
        scope("onvif://www.onvif.org/type/video_encoder");
        scope("onvif://www.onvif.org/Profile/Streaming");
        scope(std::string("onvif://www.onvif.org/name/") + Manufacturer);
        for (const auto& unit : units_)
            scope("onvif://www.onvif.org/hardware/" + unit);
        context->Answer(Element("tds:GetScopesResponse", scopes));
        return true;
    }
    if (action == "GetHostname") {
        // The buffer starts as zeros and its last byte is kept out of the call, so the name is
        // terminated even where gethostname cuts a long one without doing so.
        char name[256] = {};
        gethostname(name, sizeof name - 1);
        context->Answer(Element(
            "tds:GetHostnameResponse",
            Element("tds:HostnameInformation", Element("tt:FromDHCP", "false") + Element("tt:Name", Escape(name)))));
        return true;
    }
    if (action == "GetNetworkInterfaces") {
        context->Answer(Element("tds:GetNetworkInterfacesResponse", Interfaces(HostOf(context->call.local))));
        return true;
    }
    return false;
}

std::string Door::PtzConfiguration(const std::string& unit, const char* element) const
{
    // The element's name is the caller's, as the same configuration stands in a profile under
    // "tt:" and in the PTZ service's answers under "tptz:". The spelling of
    // DefaultAbsolutePantTiltPositionSpace is the ONVIF schema's own and must stay. The timeout
    // told is the one ContinuousMove falls back on.
    return "<" + std::string(element) + " token=\"" + unit + "\">" + Element("tt:Name", unit) +
           Element("tt:UseCount", "1") + Element("tt:NodeToken", unit) +
           Element("tt:DefaultAbsolutePantTiltPositionSpace", space::Position) +
           Element("tt:DefaultRelativePanTiltTranslationSpace", space::Translation) +
           Element("tt:DefaultContinuousPanTiltVelocitySpace", space::Velocity) +
           Element("tt:DefaultPTZSpeed", "<tt:PanTilt x=\"1\" y=\"1\" space=\"" + std::string(space::Speed) + "\"/>") +
           Element("tt:DefaultPTZTimeout", Seconds(settings_.timeout)) +
           Element("tt:PanTiltLimits", Element("tt:Range", Element("tt:URI", space::Position) +
                                                               Range("tt:XRange", -1, 1) + Range("tt:YRange", -1, 1))) +
           "</" + element + ">";
}

std::string Door::Spaces(const std::string& unit) const
{
    std::string spaces = Space("tt:AbsolutePanTiltPositionSpace", space::Position, true, -1, 1) +
                         Space("tt:RelativePanTiltTranslationSpace", space::Translation, true, -1, 1);
    // The field of view's space is offered under the same condition that RelativeMove accepts it,
    // which is that the camera has a fov. The two have to be changed together, or clients would be
    // offered a space that is then refused.
    if (CameraOf(unit).fov)
        spaces += Space("tt:RelativePanTiltTranslationSpace", space::FieldOfView, true, -1, 1);
    spaces += Space("tt:ContinuousPanTiltVelocitySpace", space::Velocity, true, -1, 1) +
              Space("tt:PanTiltSpeedSpace", space::Speed, false, 0, 1);
    return spaces;
}

std::string Door::Node(const std::string& unit, const char* element) const
{
    // Home is told as supported and not fixed, since SetHomePosition stores it as a preset and
    // GotoHome falls back to (0, 0).
    return "<" + std::string(element) + " token=\"" + unit + "\" FixedHomePosition=\"false\" GeoMove=\"false\">" +
           Element("tt:Name", unit) + Element("tt:SupportedPTZSpaces", Spaces(unit)) +
           Element("tt:MaximumNumberOfPresets", std::to_string(MaxPresets)) + Element("tt:HomeSupported", "true") +
           "</" + element + ">";
}

namespace {

// The camera's image size: 1920x1080 when not given.
std::string Width(const Camera& camera)
{
    // Width and Height serve both the bounds of the video source and the resolution of the
    // encoder, so the two agree for a camera, defaults included.
    return std::to_string(camera.width > 0 ? camera.width : 1920);
}

std::string Height(const Camera& camera)
{
    return std::to_string(camera.height > 0 ? camera.height : 1080);
}

std::string Resolution(const Camera& camera)
{
    return Element("tt:Resolution", Element("tt:Width", Width(camera)) + Element("tt:Height", Height(camera)));
}

std::string VideoSource(const std::string& unit, const Camera& camera, const std::string& element)
{
    // The source, its configuration and the unit share one token, and the bounds start at 0, 0 and
    // cover the whole image.
    return "<" + element + " token=\"" + unit + "\">" + Element("tt:Name", unit) + Element("tt:UseCount", "1") +
           Element("tt:SourceToken", unit) + "<tt:Bounds x=\"0\" y=\"0\" width=\"" + Width(camera) + "\" height=\"" +
           Height(camera) + "\"/></" + element + ">";
}

// Media ver10's configuration also names its multicast and session time.
std::string VideoEncoder(const std::string& unit, const Camera& camera, const std::string& element, bool ver10)
{
    // Encoding and quality are fixed text: the stream itself is not opened to find them out, only
    // the image size comes from the settings.
    std::string content = Element("tt:Name", unit) + Element("tt:UseCount", "1") + Element("tt:Encoding", "H264") +
                          Resolution(camera) + Element("tt:Quality", "5");
    if (ver10)
        content += Element("tt:Multicast",
                           Element("tt:Address", Element("tt:Type", "IPv4") + Element("tt:IPv4Address", "0.0.0.0")) +
                               Element("tt:Port", "0") + Element("tt:TTL", "0") + Element("tt:AutoStart", "false")) +
                   Element("tt:SessionTimeout", "PT60S");
    return "<" + element + " token=\"" + unit + "\">" + content + "</" + element + ">";
}

}  // namespace

std::string Door::Profile(const std::string& unit, bool second, const char* element) const
{
    const Camera& camera = CameraOf(unit);
    // A unit without a stream still gets a profile, with its PTZ part alone, because clients
    // address every move by a profile's token.
    const bool video = !camera.stream.empty();
    std::string content;
    // The two Media versions nest differently: ver20 gathers the configurations in one element
    // beside the name and gives PTZ in a short form, while ver10 puts each configuration directly
    // in the profile and PTZ in full.
    if (second) {
        if (video)
            content +=
                VideoSource(unit, camera, "tr2:VideoSource") + VideoEncoder(unit, camera, "tr2:VideoEncoder", false);
        content += "<tr2:PTZ token=\"" + unit + "\">" + Element("tt:Name", unit) + Element("tt:UseCount", "1") +
                   Element("tt:NodeToken", unit) + "</tr2:PTZ>";
        content = Element("tr2:Name", unit) + Element("tr2:Configurations", content);
    } else {
        content = Element("tt:Name", unit);
        if (video)
            content += VideoSource(unit, camera, "tt:VideoSourceConfiguration") +
                       VideoEncoder(unit, camera, "tt:VideoEncoderConfiguration", true);
        content += PtzConfiguration(unit, "tt:PTZConfiguration");
    }
    return "<" + std::string(element) + " token=\"" + unit + "\" fixed=\"true\">" + content + "</" + element + ">";
}

bool Door::Media(const ContextPtr& context, bool second)
{
    // Serves both Media versions, told apart by second. Everything is answered at once from the
    // units and the camera settings, without asking the daemon, so it works the same while a unit
    // is unplugged.
    const std::string& action = context->request.action;
    const std::string prefix = second ? "tr2:" : "trt:";
    const std::string response = prefix + action + "Response";
    if (action == "GetServiceCapabilities") {
        context->Answer(Element(response, MediaCapabilities(prefix, units_.size())));
        return true;
    }
    if (action == "GetProfiles") {
        std::string profiles;
        for (const auto& unit : units_)
            profiles += Profile(unit, second, second ? "tr2:Profiles" : "trt:Profiles");
        context->Answer(Element(response, profiles));
        return true;
    }
    // GetProfile (ver10) names it ProfileToken; ver20's calls give Token.
    const std::string token = context->Text(context->Arg("ProfileToken") ? "ProfileToken" : "Token");
    const std::string unit = UnitNamed(token);
    if (action == "GetProfile") {
        if (unit.empty())
            context->Fail(FaultKind::NoProfile, token.substr(0, 64));
        else
            context->Answer(Element(response, Profile(unit, false, "trt:Profile")));
        return true;
    }
    if (action == "GetStreamUri" || action == "GetSnapshotUri") {
        if (unit.empty()) {
            context->Fail(FaultKind::NoProfile, token.substr(0, 64));
            return true;
        }
        const Camera& camera = CameraOf(unit);
        // Both choices are strings of the same camera, so the reference binds to the setting
        // itself and not to a copy.
        const std::string& uri = action == "GetStreamUri" ? camera.stream : camera.snapshot;
        if (uri.empty()) {
            // The detail names the option that would supply the address, for example
            // "--camera-snapshot head=URI" for a unit called head.
            context->Fail(FaultKind::NoStream,
                          std::string(action == "GetStreamUri" ? "--camera-stream " : "--camera-snapshot ") + unit +
                              "=URI");
            return true;
        }
        if (second)
            context->Answer(Element(response, Element("tr2:Uri", Escape(uri))));
        else
            context->Answer(Element(response, Element("trt:MediaUri", Element("tt:Uri", Escape(uri)) +
                                                                          Element("tt:InvalidAfterConnect", "false") +
                                                                          Element("tt:InvalidAfterReboot", "false") +
                                                                          Element("tt:Timeout", "PT0S"))));
        return true;
    }
    const bool sources = action == "GetVideoSources";
    const bool sourceConfigurations =
        action == "GetVideoSourceConfigurations" || action == "GetVideoSourceConfiguration";
    const bool encoderConfigurations =
        action == "GetVideoEncoderConfigurations" || action == "GetVideoEncoderConfiguration";
    // Past this line the action is one of the five names above, and the code below relies on that.
    if (!sources && !sourceConfigurations && !encoderConfigurations)
        return false;
    // The last letter is enough to tell the two kinds apart here: GetVideoSourceConfiguration ends
    // in 'n' and asks for one, while GetVideoSources and the plural calls end in 's'.
    const bool one = action.back() != 's';
    const std::string wanted = context->Text("ConfigurationToken");
    std::string items;
    for (const auto& each : units_) {
        const Camera& camera = CameraOf(each);
        // Units without a stream have no source or encoder to tell. A plural call without a token
        // lists the rest and with one lists just that unit; a call for one always needs its token,
        // so leaving it out matches nothing.
        if (camera.stream.empty() || ((one || !wanted.empty()) && wanted != each))
            continue;
        const std::string name = prefix + (one ? "Configuration" : "Configurations");
        if (sources)
            items += "<" + prefix + "VideoSources token=\"" + each + "\">" + Element("tt:Framerate", "25") +
                     Resolution(camera) + "</" + prefix + "VideoSources>";
        else if (sourceConfigurations)
            items += VideoSource(each, camera, name);
        else
            items += VideoEncoder(each, camera, name, !second);
    }
    // Only a call for one item fails when nothing matched; a plural call answers with an empty
    // list.
    if (one && items.empty()) {
        context->Fail(FaultKind::NoEntity, wanted.substr(0, 64));
        return true;
    }
    context->Answer(Element(response, items));
    return true;
}

bool Door::Ptz(const ContextPtr& context)
{
    // Two kinds of action meet here. Those that describe nodes and configurations are answered at
    // once from the settings; the others need a unit and a client of the daemon, and are answered
    // from its callbacks.
    const std::string& action = context->request.action;
    const std::string response = "tptz:" + action + "Response";
    if (action == "GetServiceCapabilities") {
        context->Answer(Element(response, PtzCapabilities));
        return true;
    }
    if (action == "GetNodes" || action == "GetConfigurations") {
        std::string items;
        for (const auto& unit : units_)
            items +=
                action == "GetNodes" ? Node(unit, "tptz:PTZNode") : PtzConfiguration(unit, "tptz:PTZConfiguration");
        context->Answer(Element(response, items));
        return true;
    }
    const bool byToken = action == "GetNode" || action == "GetConfiguration" || action == "GetConfigurationOptions";
    if (byToken) {
        // The same unit name is looked for under a different element in each request, so the
        // action decides which one is read.
        const std::string token = context->Text(action == "GetNode"            ? "NodeToken"
                                                : action == "GetConfiguration" ? "PTZConfigurationToken"
                                                                               : "ConfigurationToken");
        const std::string unit = UnitNamed(token);
        if (unit.empty())
            context->Fail(FaultKind::NoEntity, token.substr(0, 64));
        else if (action == "GetNode")
            context->Answer(Element(response, Node(unit, "tptz:PTZNode")));
        else if (action == "GetConfiguration")
            context->Answer(Element(response, PtzConfiguration(unit, "tptz:PTZConfiguration")));
        else
            context->Answer(Element(response, Element("tptz:PTZConfigurationOptions",
                                                      Element("tt:Spaces", Spaces(unit)) +
                                                          Element("tt:PTZTimeout", Element("tt:Min", "PT0.1S") +
                                                                                       Element("tt:Max", "PT1H")))));
        return true;
    }
    // The actions that go through the daemon, which includes reading status and presets. A name
    // added here also needs a branch in the dispatch below, because whatever has none goes to
    // Presets, where an unknown action would end as "set".
    static const char* const moving[] = {"ContinuousMove", "AbsoluteMove",     "RelativeMove",   "Stop",
                                         "GetStatus",      "GetPresets",       "SetPreset",      "GotoPreset",
                                         "RemovePreset",   "GotoHomePosition", "SetHomePosition"};
    bool known = false;
    for (const char* each : moving)
        known = known || action == each;
    if (!known)
        return false;
    const std::string token = context->Text("ProfileToken");
    const std::string unit = UnitNamed(token);
    // Tested before ClientFor, so a request with a wrong token neither takes one of the client
    // places nor pushes another client out.
    if (unit.empty()) {
        context->Fail(FaultKind::NoProfile, token.substr(0, 64));
        return true;
    }
    std::string problem;
    context->client = ClientFor(context->user, context->call.address, problem);
    // Either all places are held or the client could not begin; problem has the reason.
    if (!context->client) {
        context->Fail(FaultKind::UnitFailed, problem);
        return true;
    }
    if (action == "ContinuousMove")
        ContinuousMove(context, unit);
    else if (action == "AbsoluteMove")
        AbsoluteMove(context, unit);
    else if (action == "RelativeMove")
        RelativeMove(context, unit);
    else if (action == "Stop")
        Stop(context, unit);
    else if (action == "GetStatus")
        GetStatus(context, unit);
    else if (action == "GotoHomePosition")
        GotoHome(context, unit);
    else
        Presets(context, unit);
    return true;
}

void Door::Ask(const ContextPtr& context, Json request, std::function<void(const Json&)> then)
{
    // The step that the longer operations are chained from. An error answer ends the call through
    // FailWith and the chain stops, so `then` runs only on success and need not look for errors.
    // The callback holds the context, which keeps the call alive until the answer.
    context->client->Send(std::move(request), [context, then = std::move(then)](const Json& answer) {
        if (answer.value("type", "") == "error")
            context->FailWith(answer);
        else
            then(answer);
    });
}

void Door::WithCalibration(const ContextPtr& context, const std::string& unit,
                           std::function<void(const Calibration&)> then)
{
    // Asks each time rather than using the stored calibration, so a move is converted with the
    // unit's present values. The result is stored as well, for GetStatus and the preset listing.
    Ask(context, Json{{"cmd", "info"}, {"unit", unit}}, [this, context, unit, then](const Json& info) {
        Calibration calibration;
        if (!CalibrationFrom(info, calibration)) {
            context->Fail(FaultKind::UnitFailed, "the unit gave no calibration");
            return;
        }
        calibrations_[unit] = calibration;
        then(calibration);
    });
}

bool Door::TakePanTilt(const ContextPtr& context, const char* argument, Vector& vector)
{
    // False means that the call has been answered already and the caller has only to return. A
    // request without PanTilt, such as one for zoom alone, leaves nothing to do here and is
    // answered as done, not as a fault.
    const pugi::xml_node given = Child(context->Arg(argument), "PanTilt");
    if (!given) {
        context->Done();
        return false;
    }
    if (!ReadVector(given, vector)) {
        context->Fail(FaultKind::InvalidArgs, std::string(argument) + "'s PanTilt needs numbers x and y");
        return false;
    }
    return true;
}

bool Door::TakeSpeed(const ContextPtr& context, std::optional<double>& speed)
{
    Vector given;
    // Speed is optional: when there is none that can be read, speed stays unset and the move goes
    // on without it.
    if (!ReadVector(Child(context->Arg("Speed"), "PanTilt"), given, false))
        return true;
    // Only x is used, for both axes. Zero is refused, as a move at that speed would not arrive,
    // and the small allowance above 1 lets a rounded 1.0000000001 pass.
    if (!std::isfinite(given.x) || given.x <= 0 || given.x > 1 + 1e-9) {
        context->Fail(FaultKind::InvalidSpeed, "a speed is within 0 .. 1");
        return false;
    }
    speed = given.x;
    return true;
}

namespace {

// A point's speed for this move alone: the ONVIF speed on the slower axis.
void AddSpeed(Json& point, const std::optional<double>& speed, const Calibration& calibration)
{
    // A point has one speed for both axes, so the lower of the two is taken: if the given fraction
    // comes to 0.4 on pan and 0.3 on tilt, the point gets 0.3. Without a speed the key is left
    // out.
    if (speed)
        point["speed"] = std::min(FromSpeed(*speed, calibration.pan), FromSpeed(*speed, calibration.tilt));
}

}  // namespace

void Door::ContinuousMove(const ContextPtr& context, const std::string& unit)
{
    Vector velocity;
    // The request is checked in full before anything is asked of the daemon, so a faulty one
    // neither takes a lease nor moves the head. After that come calibration, lease and move, each
    // sent only when the one before has succeeded.
    if (!TakePanTilt(context, "Velocity", velocity))
        return;
    if (!velocity.space.empty() && velocity.space != space::Velocity) {
        context->Fail(FaultKind::UnknownSpace, velocity.space.substr(0, 128));
        return;
    }
    if (!InUnitRange(velocity.x) || !InUnitRange(velocity.y)) {
        context->Fail(FaultKind::InvalidSpeed, "a velocity is within -1 .. 1");
        return;
    }
    // The setting holds unless the request gives a Timeout: "PT5S" makes it 5, and text that is no
    // duration is a fault rather than a silent fallback.
    double timeout = settings_.timeout;
    const std::string timeoutText = context->Text("Timeout");
    if (!timeoutText.empty() && !ParseDuration(timeoutText, timeout)) {
        context->Fail(FaultKind::InvalidArgs, "Timeout is a duration, such as PT5S");
        return;
    }
    // A velocity of zero on both axes is a request to stop. Going through Stop also gives the
    // lease back, where a continuous move at zero would take one. The answer is still a
    // ContinuousMoveResponse, as Done names it by the request's action.
    if (velocity.x == 0 && velocity.y == 0) {
        Stop(context, unit);
        return;
    }
    WithCalibration(context, unit, [this, context, unit, velocity, timeout](const Calibration& calibration) {
        // The lease's time to live is the move's: the head stops by itself
        // when it runs out, whatever the client does.
        Ask(context,
            Json{{"cmd", "lease"},
                 {"op", "acquire"},
                 {"unit", unit},
                 {"priority", settings_.priority},
                 {"ttl", timeout}},
            [this, context, unit, velocity, calibration](const Json&) {
                // Sent only once the lease is granted. When another client holds it, Ask ends the
                // call with the LeaseHeld fault and the head is left alone.
                Ask(context,
                    Json{{"cmd", "continuous"},
                         {"unit", unit},
                         {"pan", FromVelocity(velocity.x, calibration.pan)},
                         {"tilt", FromVelocity(velocity.y, calibration.tilt)}},
                    [context](const Json&) { context->Done(); });
            });
    });
}

void Door::AbsoluteMove(const ContextPtr& context, const std::string& unit)
{
    Vector position;
    if (!TakePanTilt(context, "Position", position))
        return;
    // No space given means the default one that PtzConfiguration names; any other must be exactly
    // the position space.
    if (!position.space.empty() && position.space != space::Position) {
        context->Fail(FaultKind::UnknownSpace, position.space.substr(0, 128));
        return;
    }
    if (!InUnitRange(position.x) || !InUnitRange(position.y)) {
        context->Fail(FaultKind::InvalidPosition, "a position is within -1 .. 1");
        return;
    }
    std::optional<double> speed;
    if (!TakeSpeed(context, speed))
        return;
    // The range of -1 .. 1 is the unit's own, so it can be turned into an angle only with the
    // calibration at hand. Unlike ContinuousMove this takes no lease of its own; one held by
    // another client comes back as the daemon's error.
    WithCalibration(context, unit, [this, context, unit, position, speed](const Calibration& calibration) {
        Json point{{"cmd", "point"},
                   {"unit", unit},
                   {"pan", FromGeneric(position.x, calibration.pan)},
                   {"tilt", FromGeneric(position.y, calibration.tilt)}};
        AddSpeed(point, speed, calibration);
        Ask(context, point, [context](const Json&) { context->Done(); });
    });
}

void Door::RelativeMove(const ContextPtr& context, const std::string& unit)
{
    Vector translation;
    if (!TakePanTilt(context, "Translation", translation))
        return;
    const Camera& camera = CameraOf(unit);
    // The same numbers mean different things in the two spaces: in the field of view's they are a
    // place in the picture, otherwise a part of the unit's range. The first can be worked out only
    // when the camera has a fov.
    const bool fov = translation.space == space::FieldOfView;
    if (!(translation.space.empty() || translation.space == space::Translation || (fov && camera.fov))) {
        context->Fail(FaultKind::UnknownSpace, fov ? "give --fov " + unit + "=H:V for the field of view's space"
                                                   : translation.space.substr(0, 128));
        return;
    }
    if (!InUnitRange(translation.x) || !InUnitRange(translation.y)) {
        context->Fail(FaultKind::InvalidPosition, "a translation is within -1 .. 1");
        return;
    }
    std::optional<double> speed;
    if (!TakeSpeed(context, speed))
        return;
    // Copied out here for the callbacks, and empty for a plain translation, so that they can tell
    // the two cases by it alone.
    const std::optional<kirvane_tool::FieldOfView> view = fov ? camera.fov : std::nullopt;
    WithCalibration(context, unit, [this, context, unit, translation, view, speed](const Calibration& calibration) {
        // The move is sent as a point, so the position is asked for first and the translation
        // added to it: from 0.2 rad, a translation worth 0.1 rad gives a point at 0.3 rad.
        Ask(context, Json{{"cmd", "get"}, {"unit", unit}},
            [this, context, unit, translation, view, speed, calibration](const Json& got) {
                const Json& position = got["position"];
                double pan = position["pan"].value("rad", 0.0);
                double tilt = position["tilt"].value("rad", 0.0);
                if (view) {
                    const auto turn = kirvane_tool::TurnToCentre({translation.x, translation.y}, *view);
                    pan += turn.pan;
                    tilt += turn.tilt;
                } else {
                    pan += FromTranslation(translation.x, calibration.pan);
                    tilt += FromTranslation(translation.y, calibration.tilt);
                }
                // The sum is not limited here. A target beyond the unit's range is for the daemon
                // to refuse, and "out_of_range" reaches the client as InvalidPosition.
                Json point{{"cmd", "point"}, {"unit", unit}, {"pan", pan}, {"tilt", tilt}};
                AddSpeed(point, speed, calibration);
                Ask(context, point, [context](const Json&) { context->Done(); });
            });
    });
}

void Door::Stop(const ContextPtr& context, const std::string& unit)
{
    // Only an explicit "false" spares the head; without the element Stop applies to pan and tilt.
    if (onvif::Text(context->Arg("PanTilt")) == "false") {
        context->Done();
        return;
    }
    // Anyone may halt, as with `halt`; the lease this client holds ends
    // with it, so others may move the head again.
    Ask(context, Json{{"cmd", "halt"}, {"unit", unit}}, [context, unit](const Json&) {
        // Refused when it holds none, which is as well.
        context->client->Send(Json{{"cmd", "lease"}, {"op", "release"}, {"unit", unit}}, [](const Json&) {});
        context->Done();
    });
}

void Door::Presets(const ContextPtr& context, const std::string& unit)
{
    const std::string& action = context->request.action;
    if (action == "GetPresets") {
        // The positions as the last calibration seen tells them: a move
        // reads it afresh, a listing need not.
        const auto listed = [this, context, unit](const Calibration& calibration) {
            // The listing holds its own copy of the calibration, as the answer may come after
            // calibrations_ has been given newer values.
            Ask(context, Json{{"cmd", "preset"}, {"op", "list"}, {"unit", unit}},
                [context, calibration](const Json& list) {
                    std::string presets;
                    for (const auto& [name, position] : list["presets"].items())
                        presets += "<tptz:Preset token=\"" + Escape(name) + "\">" + Element("tt:Name", Escape(name)) +
                                   Element("tt:PTZPosition",
                                           PanTilt(ToGeneric(position["pan"].value("rad", 0.0), calibration.pan),
                                                   ToGeneric(position["tilt"].value("rad", 0.0), calibration.tilt),
                                                   space::Position)) +
                                   "</tptz:Preset>";
                    context->Answer(Element("tptz:GetPresetsResponse", presets));
                });
        };
        // With a stored calibration the listing costs one request to the daemon; the first one for
        // a unit asks for it and then goes on with the same function.
        const auto known = calibrations_.find(unit);
        if (known != calibrations_.end())
            listed(known->second);
        else
            WithCalibration(context, unit, listed);
        return;
    }
    std::string name;
    if (action == "SetPreset") {
        // A new preset is named by its PresetName; an existing one, given by
        // its token, is set anew.
        name = context->Text("PresetToken");
        // The token comes first, so a request with both overwrites the preset the token names and
        // its PresetName is not used.
        if (name.empty())
            name = context->Text("PresetName");
    } else if (action == "SetHomePosition") {
        name = HomePreset;
    } else {
        name = context->Text("PresetToken");
    }
    // Checked before the daemon is asked. A bad name is the fault of the name when a preset is
    // being set, and otherwise means that no such preset can exist.
    if (!kirvane_tool::ValidName(name)) {
        context->Fail(action == "SetPreset" ? FaultKind::InvalidPresetName : FaultKind::NoPreset, name.substr(0, 64));
        return;
    }
    // SetPreset and SetHomePosition both end as "set", the latter under the fixed name chosen
    // above. The rest go by their own action.
    const char* op = action == "GotoPreset" ? "goto" : action == "RemovePreset" ? "delete" : "set";
    Ask(context, Json{{"cmd", "preset"}, {"op", op}, {"unit", unit}, {"name", name}},
        [context, name, action](const Json&) {
            // A preset's token is its name, so the answer gives back the name that was just
            // stored; the other actions have empty answers.
            if (action == "SetPreset")
                context->Answer(Element("tptz:SetPresetResponse", Element("tptz:PresetToken", Escape(name))));
            else
                context->Done();
        });
}

void Door::GotoHome(const ContextPtr& context, const std::string& unit)
{
    // Home is (0, 0) until SetHomePosition stores another.
    context->client->Send(Json{{"cmd", "preset"}, {"op", "goto"}, {"unit", unit}, {"name", HomePreset}},
                          [this, context, unit](const Json& answer) {
                              // Has to be tested before the general error, being one itself. This
                              // is also why the request is not sent through Ask, which would turn
                              // a home that was not stored into a NoPreset fault.
                              if (answer.value("code", "") == "not_found")
                                  Ask(context, Json{{"cmd", "point"}, {"unit", unit}, {"pan", 0}, {"tilt", 0}},
                                      [context](const Json&) { context->Done(); });
                              else if (answer.value("type", "") == "error")
                                  context->FailWith(answer);
                              else
                                  context->Done();
                          });
}

std::shared_ptr<InternalClient> Door::Observer(std::string& problem)
{
    // All units and callers share one client for the measured samples. It is kept apart from
    // clients_, so it takes none of the user places and is not dropped when they run out.
    if (observer_)
        return observer_;
    auto observer = std::make_shared<InternalClient>(io_, hub_, Transport::Onvif, "", "onvif status");
    // Set before Begin, so that no message of the stream can come before there is someone to take
    // it.
    observer->OnUnasked([this](const Json& message) { OnObserved(message); });
    if (!observer->Begin(problem))
        return nullptr;
    observer->Send(Json{{"cmd", "hello"}, {"name", "onvif status"}}, [](const Json&) {});
    // Stored only after Begin has succeeded; after a failure the next GetStatus tries again with a
    // new one.
    observer_ = observer;
    return observer_;
}

void Door::GetStatus(const ContextPtr& context, const std::string& unit)
{
    std::string problem;
    const auto observer = Observer(problem);
    if (!observer) {
        context->Fail(FaultKind::UnitFailed, problem);
        return;
    }
    auto& status = status_[unit];
    if (!status)
        status = std::make_unique<Status>();
    const auto now = Clock::now();
    // Noted on every call, also those answered at once, since this is what keeps the watch going
    // for a client that polls.
    status->asked = now;
    const bool fresh = !status->sample.is_null() && now - status->received < StatusFresh;
    if (calibrations_.count(unit) == 0) {
        // A unit unplugged gives no calibration: its status tells why.
        context->client->Send(Json{{"cmd", "info"}, {"unit", unit}}, [this, context, unit](const Json& info) {
            Calibration calibration;
            if (CalibrationFrom(info, calibration)) {
                calibrations_[unit] = calibration;
                // Starts over with the calibration now stored, so the branch is not taken a second
                // time and freshness is judged again for the present moment.
                GetStatus(context, unit);
                return;
            }
            Status& status = *status_[unit];
            status.connected = false;
            status.problem = info.value("message", "the unit gave no calibration");
            AnswerStatus(context, unit);
        });
        return;
    }
    // While watched, the stream tells of each sample and of the unit's
    // coming and going; a watch begun anew tells the state first.
    if (status->watching && (fresh || !status->connected)) {
        AnswerStatus(context, unit);
        return;
    }
    // Queued before the watch is sent, so the first message of the stream finds the call waiting.
    status->waiting.push_back(context);
    if (!status->watching) {
        status->watching = true;
        // An earlier attempt may have left this false. Were it kept, the next call would be
        // answered at once from that old state instead of waiting for the stream.
        status->connected = true;
        observer->Send(Json{{"cmd", "watch"}, {"unit", unit}, {"rate", StatusRate}}, [](const Json&) {});
    }
}

void Door::OnObserved(const Json& message)
{
    const std::string unit = message.value("unit", "");
    const auto found = status_.find(unit);
    // Units whose status nobody has asked for have no entry, and their messages are dropped.
    if (found == status_.end())
        return;
    Status& status = *found->second;
    const std::string type = message.value("type", "");
    if (type == "unit") {
        status.connected = message.value("state", "") == "connected";
        // The reason, where it says more than the message.
        const std::string said = message.value("message", "the unit is not connected");
        const std::string reason = message.value("reason", "");
        // For example the message "unit lost" with reason "unplugged" becomes "unit lost
        // (unplugged)", while a reason equal to the message is not repeated.
        status.problem = reason.empty() || reason == said ? said : said + " (" + reason + ")";
        // Being connected again is no position yet, so the waiting calls stay until the next
        // sample.
        if (status.connected)
            return;
    } else if (type == "position") {
        status.sample = message;
        status.received = Clock::now();
        status.connected = true;
        // The watch is ended from the stream itself, with no timer: the first sample more than 30
        // seconds after the last GetStatus sends a rate of 0. A later call finds watching false
        // and starts it again.
        if (status.received - status.asked > StatusIdle && status.waiting.empty()) {
            status.watching = false;
            observer_->Send(Json{{"cmd", "watch"}, {"unit", unit}, {"rate", 0}}, [](const Json&) {});
        }
    } else {
        return;
    }
    std::vector<ContextPtr> waiting;
    // Takes the list out before answering, so each call is answered once and one that joins
    // meanwhile waits for the next message without disturbing the loop.
    waiting.swap(status.waiting);
    for (const auto& context : waiting)
        AnswerStatus(context, unit);
}

void Door::AnswerStatus(const ContextPtr& context, const std::string& unit)
{
    const Status& status = *status_[unit];
    const Calibration calibration = calibrations_.count(unit) != 0 ? calibrations_[unit] : Calibration{};
    // The conditional makes a copy, which the reference keeps alive to the end of the function.
    // Without a sample the object is empty and both axes are told as 0.
    const Json& position = status.sample.is_null() ? Json::object() : status.sample["position"];
    const double x = position.contains("pan") ? ToGeneric(position["pan"].value("rad", 0.0), calibration.pan) : 0;
    const double y = position.contains("tilt") ? ToGeneric(position["tilt"].value("rad", 0.0), calibration.tilt) : 0;
    // The connection is tested first because a disconnected unit may have no sample at all, and
    // value() works only on an object. A connected one has a sample by every path that leads here.
    const std::string move = !status.connected ? "UNKNOWN" : status.sample.value("moving", false) ? "MOVING" : "IDLE";
    std::string content =
        Element("tt:Position", PanTilt(x, y, space::Position)) + Element("tt:MoveStatus", Element("tt:PanTilt", move));
    if (!status.connected)
        content += Element("tt:Error", Escape(status.problem));
    content += Element("tt:UtcTime", UtcNow());
    context->Answer(Element("tptz:GetStatusResponse", Element("tptz:PTZStatus", content)));
}

}  // namespace kirvaned::onvif

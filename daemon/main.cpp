// SPDX-License-Identifier: MIT
// kirvaned: owns pan-tilt units and shares them with many clients over a
// Unix socket, TCP and a WebSocket, with a lease whose dead-man stop halts
// the head when its holder goes quiet.
#include "hub.hpp"
#include "log.hpp"
#include "presets.hpp"
#include "server.hpp"
#include "address.hpp"
#include "names.hpp"
#include "open_failure.hpp"
#include "token.hpp"
#include "token_file.hpp"
#include "onvif/start.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kirvaned {
namespace {

// Turns the command line and any sockets inherited from the service manager into a running daemon.
// Main checks the options, settles the addresses and the token, and builds the hub with its units;
// then it hands the hub its listeners and runs the event loop until a stop signal. The order
// carries meaning: whether a token is needed depends on the TCP sockets, so those are known before
// the hub is built. A refused configuration exits with status 2 through Refuse, while an exception
// ends in main with status 1.
constexpr int FirstActivatedDescriptor = 3;

// The signals that end a process by default and can be caught: each halts
// a moving head before the daemon ends (SIGPIPE is ignored instead).
constexpr std::pair<int, const char*> StopSignals[] = {
    {SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},       {SIGQUIT, "SIGQUIT"},    {SIGUSR1, "SIGUSR1"},
    {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},    {SIGIO, "SIGIO"},
    {SIGPWR, "SIGPWR"},   {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},     {SIGSTKFLT, "SIGSTKFLT"}};

// ParseOptions fills this in, and the initial values double as the defaults that the help text
// shows. With `listen` and `http` empty, no TCP address is bound for them.
struct Options {
    std::vector<std::string> devices;
    int baud = 9600;
    bool simulate = false;
    std::string socket = kirvane_tool::SystemSocket;
    // Tells a path the user named from the default one: beside a Unix socket from the service
    // manager, Serve binds its own only when this is set.
    bool socketGiven = false;
    std::vector<std::string> listen;
    std::vector<std::string> http;
    std::vector<std::string> httpHosts;
    std::string webRoot;
    std::string tokenFile;
    bool noToken = false;
    std::string stateDirectory = "/var/lib/kirvane";
    double stallLimit = 30;
    std::string defaultUnit;
    bool verbose = false;
    onvif::Options onvif;
};

// std::exit does not unwind the stack, so destructors of the callers' locals do not run. That is
// why Main unlinks its socket file by hand before its late refusals.
[[noreturn]] void Refuse(const std::string& message)
{
    std::fprintf(stderr, "kirvaned: %s\n", message.c_str());
    std::exit(2);
}

std::vector<UnitConfig> UnitsFrom(const Options& options)
{
    std::vector<UnitConfig> units;
    for (const std::string& entry : options.devices) {
        UnitConfig unit;
        // The first "=" splits the entry: "/dev/ttyUSB0=door" gives that device and the name
        // "door". Without one, substr takes the whole text as the path and the name is its last
        // component, "ttyUSB0"; a path without a slash is its own name, since npos + 1 is 0.
        const auto equals = entry.find('=');
        unit.device = entry.substr(0, equals);
        if (equals != std::string::npos)
            unit.name = entry.substr(equals + 1);
        else
            unit.name = unit.device.substr(unit.device.find_last_of('/') + 1);
        unit.baud = options.baud;
        if (unit.device.empty())
            Refuse("--device needs a path: --device PATH[=NAME]");
        // A name derived from the path passes the same check as a given one, so an unusual device
        // name may need an explicit =NAME.
        if (!kirvane_tool::ValidName(unit.name))
            Refuse("unit name \"" + unit.name + "\" must be " + kirvane_tool::NameRule + " (--device PATH=NAME)");
        units.push_back(unit);
    }
    // The simulated unit joins the real ones rather than replacing them, and comes before the
    // duplicate check, so a device also named "sim" is refused.
    if (options.simulate) {
        UnitConfig unit;
        unit.name = "sim";
        unit.simulate = true;
        unit.baud = options.baud;
        units.push_back(unit);
    }
    // Compares each pair once. Names are how --default-unit picks a unit, so two alike would be
    // ambiguous.
    for (std::size_t i = 0; i < units.size(); ++i)
        for (std::size_t j = i + 1; j < units.size(); ++j)
            if (units[i].name == units[j].name)
                Refuse("two units are named \"" + units[i].name + "\": name them with --device PATH=NAME");
    if (units.empty())
        Refuse("no unit to serve: give --device PATH (repeatable) or --simulate");
    return units;
}

std::string ReadToken(const std::string& path)
{
    std::string token;
    std::string error;
    if (kirvane_tool::ReadTokenFile(path, true, token, error))
        return token;
    // errno means something only after access has failed, hence the order of the two tests. The
    // advice on ownership is added for a permission error alone; a missing file keeps the plain
    // message.
    if (access(path.c_str(), R_OK) != 0 && errno == EACCES)
        error += " (the service reads it as a member of the group dialout: chown root:dialout " + path +
                 " && chmod 0640 " + path + ")";
    // Refuse does not return, so this path needs no return value.
    Refuse(error);
}

Tcp::endpoint ParseEndpoint(const std::string& text, const char* option)
{
    kirvane_tool::HostPort given;
    if (!kirvane_tool::ParseHostPort(text, given))
        Refuse(std::string(option) + " " + text + ": give HOST:PORT, such as 127.0.0.1:7420");
    // make_address takes numeric addresses and resolves no names, so this one name is translated
    // by hand, to IPv4 loopback.
    if (given.host == "localhost")
        given.host = "127.0.0.1";
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(given.host, error);
    if (error)
        Refuse(std::string(option) + " " + text + ": give a numeric address and a port, such as 127.0.0.1:7420");
    return Tcp::endpoint(address, given.port);
}

// Only loopback unless clients must present a token.
void CheckExposure(const Tcp::endpoint& endpoint, bool haveToken, const char* what)
{
    if (endpoint.address().is_loopback() || haveToken)
        return;
    Refuse(std::string("refusing to serve ") + what + " on " + Describe(endpoint) +
           ": it is not a loopback address, so other hosts could move the head. Give --token-file FILE "
           "(clients then present the token), or listen on 127.0.0.1");
}

Tcp::acceptor BindTcp(boost::asio::io_context& io, const Tcp::endpoint& endpoint, const char* what)
{
    Tcp::acceptor acceptor(io);
    std::string problem;
    if (!Bind(io, endpoint, what, acceptor, problem))
        Refuse(problem);
    // Asks the socket for its address instead of repeating the request, so a port the system chose
    // for port 0 would show as its real number.
    Log(Level::Notice, std::string("serving ") + what + " on " + Describe(acceptor.local_endpoint()));
    return acceptor;
}

Local::acceptor BindUnix(boost::asio::io_context& io, const std::string& path)
{
    const auto slash = path.find_last_of('/');
    // A bare file name, or one directly under the root, has no folder to create. mkdir makes just
    // the last component, so its parent must exist already.
    if (slash != std::string::npos && slash > 0) {
        const std::string directory = path.substr(0, slash);
        if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST)
            Refuse("cannot create " + directory + ": " + std::strerror(errno) + " (give --socket PATH)");
    }
    struct stat status {};
    // lstat judges the path itself and not what it points to, so a symbolic link counts as "not a
    // socket" and is left alone.
    if (lstat(path.c_str(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode))
            Refuse(path + " exists and is not a socket: not replacing it");
        // A socket nobody answers on is left from a daemon that died.
        Local::socket probe(io);
        boost::system::error_code error;
        // A connection that succeeds proves that a daemon is listening there, and its socket must
        // not be taken away.
        probe.connect(Local::endpoint(path), error);
        if (!error)
            Refuse("another kirvaned is serving on " + path);
        // bind fails when the path exists, even if nobody listens on it, so the leftover file has
        // to go first.
        unlink(path.c_str());
    }
    Local::acceptor acceptor(io);
    boost::system::error_code error;
    acceptor.open(Local(), error);
    // Group access only (the service's group), from the first moment.
    const mode_t saved = umask(0117);
    if (!error)
        acceptor.bind(Local::endpoint(path), error);
    // The mask belongs to the whole process, so it is restored whether or not bind worked. While
    // it was set, 0777 without 0117 left the socket file with mode 0660.
    umask(saved);
    if (!error)
        acceptor.listen(64, error);
    if (error)
        Refuse("cannot serve on " + path + ": " + error.message() + " (give --socket PATH)");
    Log(Level::Notice, "serving on " + path);
    return acceptor;
}

// A socket the service manager opened for us (LISTEN_FDS).
struct Activated {
    // TakeActivated fills exactly one of `local` and `tcp`, by the socket's address family; the
    // code that serves them relies on it.
    std::optional<Local::acceptor> local;
    std::string path;  // the Unix socket's
    std::optional<Tcp::acceptor> tcp;
    bool web = false;    // FileDescriptorName=http: the web panel
    bool onvif = false;  // FileDescriptorName=onvif
};

// Taken before anything else, so that the token's need is known from the
// first moment; unset, so that no child inherits them.
std::vector<Activated> TakeActivated(boost::asio::io_context& io)
{
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    // The variables are meant for the process whose id they name. If they were inherited from a
    // parent, the id differs and no descriptor is touched.
    if (pid == nullptr || count == nullptr || std::atol(pid) != static_cast<long>(getpid()))
        return {};
    const int descriptors = std::atoi(count);
    std::vector<std::string> names;
    if (const char* listed = std::getenv("LISTEN_FDNAMES")) {
        std::stringstream parts(listed);
        std::string name;
        // Names go with descriptors by position: "http:onvif" names descriptor 3 "http" and
        // descriptor 4 "onvif".
        while (std::getline(parts, name, ':'))
            names.push_back(name);
    }
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    std::vector<Activated> sockets;
    for (int i = 0; i < descriptors; ++i) {
        const int descriptor = FirstActivatedDescriptor + i;
        Activated socket;
        // With fewer names than descriptors, or none, both flags stay false and the socket is
        // served as a plain line listener.
        socket.web = i < static_cast<int>(names.size()) && names[i] == "http";
        socket.onvif = i < static_cast<int>(names.size()) && names[i] == "onvif";
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            Refuse("socket " + std::to_string(descriptor) + " from the service manager: " + std::strerror(errno));
        if (address.ss_family == AF_UNIX) {
            const auto& local = reinterpret_cast<const sockaddr_un&>(address);
            // The kernel need not end a path that fills sun_path with a zero byte, so the length
            // is bounded by the array's size.
            socket.path.assign(local.sun_path, strnlen(local.sun_path, sizeof local.sun_path));
            // From here the acceptor owns the descriptor and closes it when destroyed.
            socket.local.emplace(io, Local(), descriptor);
        } else {
            socket.tcp.emplace(io, address.ss_family == AF_INET6 ? Tcp::v6() : Tcp::v4(), descriptor);
        }
        sockets.push_back(std::move(socket));
    }
    return sockets;
}

void ServeActivated(Hub& hub, std::vector<Activated>& sockets, const Site& site, std::vector<Tcp::endpoint>& panels)
{
    for (Activated& socket : sockets) {
        // These sockets are left in place for ServeOnvif, which moves them out later.
        if (socket.onvif)
            continue;
        if (socket.local) {
            ServeLines(hub, std::move(*socket.local));
            Log(Level::Notice, "serving on the Unix socket from the service manager");
            continue;
        }
        // Read before the acceptor is moved away, because both the log line and the panel list
        // need it.
        const auto endpoint = socket.tcp->local_endpoint();
        Log(Level::Notice, std::string("serving ") + (socket.web ? "HTTP" : "TCP") + " on " + Describe(endpoint) +
                               " from the service manager");
        if (socket.web) {
            panels.push_back(endpoint);
            ServeHttp(hub, std::move(*socket.tcp), site);
        } else {
            ServeLines(hub, std::move(*socket.tcp));
        }
    }
}

// The panel's address as a browser on this host reaches it: a listener on
// every address is reached on loopback.
std::string PanelAddress(const Tcp::endpoint& endpoint)
{
    Tcp::endpoint reached = endpoint;
    if (endpoint.address().is_unspecified())
        reached.address(endpoint.address().is_v6() ? boost::asio::ip::address(boost::asio::ip::address_v6::loopback())
                                                   : boost::asio::ip::address(boost::asio::ip::address_v4::loopback()));
    return "http://" + Describe(reached) + "/";
}

// The Unix socket's folder holds the token for its group, as "token": the
// file written, or empty when none is (and a stale one is gone).
std::string PublishToken(const std::string& socketPath, const std::string& token, const std::string& tokenFile,
                         std::string& problem)
{
    const std::string path = kirvane_tool::TokenFileBeside(socketPath);
    struct stat given {};
    struct stat there {};
    // Equal device and inode numbers mean the same file, even when reached through a link or
    // another spelling of the path. The empty result also keeps Main from deleting the user's own
    // token file at exit.
    if (!tokenFile.empty() && stat(tokenFile.c_str(), &given) == 0 && stat(path.c_str(), &there) == 0 &&
        given.st_dev == there.st_dev && given.st_ino == there.st_ino)
        return {};  // --token-file names it already
    // Main passes an empty token when no TCP or HTTP socket is served, and that is when a leftover
    // file is removed.
    if (token.empty()) {
        RemoveTokenFile(path);
        return {};
    }
    struct stat status {};
    // The token file gets the socket's group, so the group allowed to connect to the socket can
    // also read the token.
    if (stat(socketPath.c_str(), &status) != 0) {
        problem = "cannot read the group of " + socketPath + ": " + std::strerror(errno);
        return {};
    }
    if (!WriteTokenFile(path, token, status.st_gid, problem)) {
        problem += " (give --socket PATH in a folder of this daemon's own)";
        return {};
    }
    Log(Level::Notice, "TCP and WebSocket clients present the token in " + path +
                           " (mode 0640, readable by the group of " + socketPath + ")");
    return path;
}

// Every client and session the limits allow holds a descriptor: a soft
// limit below what they need is raised to the hard one, and a hard one
// below it is told.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    // Returns when the limit cannot be read, is unlimited or already suffices, so what follows
    // deals with a soft limit that is too low.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= DescriptorsNeeded)
        return;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    // A process may raise its soft limit to the hard one without privilege. The whole hard limit
    // is taken, not just what is needed: soft 1024 and hard 4096 give 4096. When the two are equal
    // there is nothing to raise.
    if (limit.rlim_max != before && setrlimit(RLIMIT_NOFILE, &limit) == 0)
        Log(Level::Info,
            "raised the limit on open files from " + std::to_string(before) + " to " +
                (limit.rlim_max == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit.rlim_max)));
    else
        limit.rlim_cur = before;
    // By now rlim_cur holds the limit in force, since a failed raise put the old value back. This
    // warns when even the hard limit is too low as well as when raising failed.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < DescriptorsNeeded)
        Log(Level::Warning, "only " + std::to_string(limit.rlim_cur) + " open files allowed, fewer than the " +
                                std::to_string(DescriptorsNeeded) +
                                " its limits on clients need: clients may be "
                                "refused early and presets fail to save (give the service LimitNOFILE=" +
                                std::to_string(2 * DescriptorsNeeded) + ", or ulimit -n)");
}

bool IsDirectory(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The page beside this very binary: the checkout's daemon/web when it runs
// from the build tree, else the data folder of the prefix it is installed
// under (a package's /usr as much as cmake --install's prefix), else the
// data folder the build was configured for.
std::string DefaultWebRoot()
{
    char executable[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length. On
    // failure the length is -1 and the configured folder is used.
    const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length > 0) {
        std::string folder(executable, static_cast<std::size_t>(length));
        folder = folder.substr(0, folder.find_last_of('/'));
        char build[PATH_MAX];
        // The kernel reports the executable's resolved path, so the build folder is resolved too;
        // otherwise a checkout reached through a link would not compare equal.
        if (realpath(KIRVANED_BUILD_DIR, build) != nullptr && folder == build && IsDirectory(KIRVANED_SOURCE_WEB_ROOT))
            return KIRVANED_SOURCE_WEB_ROOT;
        const std::string installed = folder + "/" + KIRVANED_WEB_ROOT_FROM_SBIN;
        if (IsDirectory(installed)) {
            char real[PATH_MAX];
            // Resolves links and any relative parts in the joined path; if that fails, the joined
            // path still names the folder.
            return realpath(installed.c_str(), real) != nullptr ? std::string(real) : installed;
        }
    }
    return KIRVANED_WEB_ROOT;
}

// The exit status when the command line ends the daemon at once: 0 for
// --help and --version, 2 for a bad one.
std::optional<int> ParseOptions(int argc, char** argv, Options& options)
{
    // Set before the option is declared, because capture_default_str records the value at that
    // moment for the help text.
    options.webRoot = DefaultWebRoot();
    CLI::App app{"kirvaned: shares pan-tilt units with many clients, locally and over the network"};
    app.footer("TCP and WebSocket clients present a token: --token-file's, or one made at start and written to "
               "\"token\" beside the Unix socket, readable by the socket's group (kirvane panel prints the "
               "panel's address with it). See kirvaned(8).");
    app.set_version_flag("--version", KIRVANED_VERSION);
    app.add_option("--device", options.devices, "a unit's serial device, PATH or PATH=NAME (repeatable)");
    app.add_option("--baud", options.baud, "the units' baud rate")->capture_default_str();
    app.add_flag("--simulate", options.simulate, "serve a simulated unit, named \"sim\"");
    app.add_option("--socket", options.socket, "the Unix socket to serve on")->capture_default_str();
    app.add_option("--listen", options.listen, "serve TCP on HOST:PORT (loopback unless --token-file)");
    app.add_option("--http", options.http, "serve the web panel and its WebSocket (/ws) on HOST:PORT");
    app.add_option("--http-host", options.httpHosts,
                   "a host name the panel is also reached by, beside localhost and its address (repeatable)")
        ->type_name("NAME");
    app.add_option("--web-root", options.webRoot, "the web panel's files")->capture_default_str();
    auto* tokenOption =
        app.add_option("--token-file", options.tokenFile, "TCP and WebSocket clients must present this file's token");
    app.add_flag("--no-token", options.noToken, "serve TCP and WebSocket clients on loopback without a token")
        ->excludes(tokenOption);
    app.add_option("--state-dir", options.stateDirectory, "where presets are kept")->capture_default_str();
    app.add_option("--stall-limit", options.stallLimit, "drop a client that takes no output for this many seconds")
        ->capture_default_str()
        ->check(CLI::Range(0.5, 3600.0));
    app.add_option("--default-unit", options.defaultUnit, "the unit a request without \"unit\" means");
    app.add_flag("--verbose", options.verbose, "log every request, client and departure");
    onvif::AddOptions(app, options.onvif);
    try {
        // The library reports --help and --version as exceptions too. app.exit prints the text or
        // the error and returns 0 for those two, and its various nonzero codes are folded into 2.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // 2, as for every configuration refused: the service does not retry it.
        return app.exit(error) == 0 ? 0 : 2;
    }
    // The value cannot tell a default from the same path typed by the user, so the option's count
    // is taken after parsing.
    options.socketGiven = app.count("--socket") > 0;
    return std::nullopt;
}

// What needs no unit, no socket and no hub to be refused.
void CheckOptions(Options& options)
{
    if (!Kirvane::Kirvane::IsAcceptedBaud(options.baud))
        Refuse("--baud " + std::to_string(options.baud) + ": the line takes " + kirvane_tool::AcceptedBaudText());
    // Changes the names in place, so Site later receives them in lower case: "Camera-Board.Local"
    // becomes "camera-board.local". The lambda takes unsigned char because tolower is undefined
    // for negative values.
    for (auto& name : options.httpHosts) {
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // A colon would mean a port or an IPv6 address, and a slash a URL: "board:8080" is
        // refused, "board" accepted.
        if (name.empty() || name.find_first_of(":/[] \t") != std::string::npos)
            Refuse("--http-host \"" + name + "\": give a host name without a port, such as camera-board.local");
    }
}

// The TCP addresses to bind, each checked for exposure, as the activated
// sockets are.
struct Endpoints {
    std::vector<Tcp::endpoint> lines;
    std::vector<Tcp::endpoint> web;
    bool network = false;  // any TCP or HTTP, bound or activated
};

Endpoints EndpointsFrom(const Options& options, const std::vector<Activated>& activated)
{
    // Inherited sockets are open already but not yet served, so refusing here still comes before
    // any client is accepted.
    for (const Activated& socket : activated)
        if (socket.tcp && !socket.onvif)
            CheckExposure(socket.tcp->local_endpoint(), !options.tokenFile.empty(), socket.web ? "HTTP" : "TCP");
    Endpoints endpoints;
    for (const auto& text : options.listen) {
        endpoints.lines.push_back(ParseEndpoint(text, "--listen"));
        CheckExposure(endpoints.lines.back(), !options.tokenFile.empty(), "TCP");
    }
    for (const auto& text : options.http) {
        endpoints.web.push_back(ParseEndpoint(text, "--http"));
        CheckExposure(endpoints.web.back(), !options.tokenFile.empty(), "HTTP");
    }
    // Decides in SettingsFrom whether a token is made and in Main whether it is published.
    // Inherited ONVIF sockets do not count, so they alone cause no token to be made.
    endpoints.network = !endpoints.lines.empty() || !endpoints.web.empty() ||
                        std::any_of(activated.begin(), activated.end(),
                                    [](const Activated& socket) { return socket.tcp.has_value() && !socket.onvif; });
    return endpoints;
}

HubSettings SettingsFrom(const Options& options, const std::vector<UnitConfig>& units, bool network)
{
    HubSettings settings;
    settings.version = KIRVANED_VERSION;
    settings.stallLimitSeconds = options.stallLimit;
    if (!options.defaultUnit.empty()) {
        std::string names;
        bool known = false;
        // Goes through all units even after a match, collecting the names that the refusal lists.
        for (const auto& unit : units) {
            names += (names.empty() ? "" : ", ") + unit.name;
            known = known || unit.name == options.defaultUnit;
        }
        if (!known)
            Refuse("--default-unit " + options.defaultUnit + ": no unit of that name (served: " + names + ")");
        settings.defaultUnit = options.defaultUnit;
    }
    // Any local user reaches a loopback port, whatever the Unix socket's
    // group: TCP and HTTP need a token unless told otherwise.
    if (!options.tokenFile.empty()) {
        // The file is read whenever it is given, even without a TCP listener, so an unreadable one
        // stops the start in that case too. Without it, a token is made when there is a network
        // listener and --no-token is absent; otherwise none is set.
        settings.token = ReadToken(options.tokenFile);
    } else if (network && !options.noToken) {
        std::string error;
        if (!MakeToken(settings.token, error))
            Refuse(error);
    }
    if (network && options.noToken)
        Log(Level::Warning, "--no-token: TCP and WebSocket clients are served without a token, so every program "
                            "on this host can move the head");
    return settings;
}

// The listeners being served, and the Unix socket the token is published
// beside.
struct Served {
    std::vector<Tcp::endpoint> panels;
    bool boundUnix = false;  // its file is ours to remove
    std::string socketPath;
};

Served Serve(boost::asio::io_context& io, Hub& hub, const Site& site, const Options& options,
             std::vector<Activated>& activated, const Endpoints& endpoints)
{
    Served served;
    std::string activatedPath;
    // Takes the first inherited Unix socket that has a path; further ones are served but do not
    // decide where the token goes.
    for (const Activated& socket : activated)
        if (socket.local && activatedPath.empty())
            activatedPath = socket.path;
    // With no inherited path the daemon binds its own socket. With one, it binds its own only if
    // --socket was given, and then serves both, with the token published beside its own.
    served.boundUnix = activatedPath.empty() || options.socketGiven;
    served.socketPath = served.boundUnix ? options.socket : activatedPath;
    ServeActivated(hub, activated, site, served.panels);
    if (served.boundUnix)
        ServeLines(hub, BindUnix(io, options.socket));
    for (const auto& endpoint : endpoints.lines)
        ServeLines(hub, BindTcp(io, endpoint, "TCP"));
    for (const auto& endpoint : endpoints.web) {
        Tcp::acceptor acceptor = BindTcp(io, endpoint, "HTTP");
        // The bound address must be read before the acceptor is moved into ServeHttp; Main
        // announces these panels later.
        served.panels.push_back(acceptor.local_endpoint());
        ServeHttp(hub, std::move(acceptor), site);
    }
    return served;
}

// The ONVIF door, on its own addresses and on the service manager's
// sockets named "onvif"; empty when it has nothing to serve.
std::shared_ptr<onvif::Door> ServeOnvif(boost::asio::io_context& io, Hub& hub, const Options& options,
                                        std::vector<Activated>& activated, std::string& problem)
{
    // The acceptors are moved out, leaving empty shells in `activated`, so this can be done once.
    // ServeActivated skipped these sockets, so each has a single owner.
    std::vector<Tcp::acceptor> onvifActivated;
    for (Activated& socket : activated)
        if (socket.onvif && socket.tcp)
            onvifActivated.push_back(std::move(*socket.tcp));
    return onvif::Start(io, hub, options.onvif, std::move(onvifActivated), KIRVANED_VERSION, problem);
}

// Tells where the panel is, to the log and to the hub's Unix clients.
void AnnouncePanels(Hub& hub, const std::vector<Tcp::endpoint>& panels, const std::string& token,
                    const std::string& webRoot)
{
    std::vector<std::string> addresses;
    for (const auto& endpoint : panels) {
        addresses.push_back(PanelAddress(endpoint));
        Log(Level::Notice, "the web panel: " + addresses.back() + (token.empty() ? "" : "#token=" + token));
    }
    // The hub gets the plain addresses, without the token that the log line carries.
    hub.SetPanels(addresses);
    struct stat page {};
    // A missing page is worth a warning, not a refusal: the listeners are already up and stay so.
    if (!panels.empty() && stat((webRoot + "/index.html").c_str(), &page) != 0)
        Log(Level::Warning, "the web root " + webRoot +
                                " holds no index.html, so the panel answers "
                                "\"not found\": give --web-root DIR");
}

// Until a stop signal.
void Run(boost::asio::io_context& io, boost::asio::signal_set& signals)
{
    signals.async_wait([&io](const boost::system::error_code& error, int number) {
        const char* name = "a signal";
        for (const auto& [known, text] : StopSignals)
            if (known == number)
                name = text;
        if (!error)
            Log(Level::Notice, std::string("stopping on ") + name + "; halting any moving head");
        // Makes run() return without waiting for queued handlers. The stop happens even if the
        // wait itself failed, and Main then goes on to its cleanup.
        io.stop();
    });
    // The listeners already listen at this point, so a client that connects before run() starts
    // waits in the backlog.
    Log(Level::Notice, "ready");
    io.run();
}

int Main(int argc, char** argv)
{
    Options options;
    if (const auto status = ParseOptions(argc, argv, options))
        return *status;
    // Comes before the first call that may log, so that --verbose covers the whole start.
    SetVerbose(options.verbose);
    // Writing to a client that has gone then fails with an error the code can handle instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    CheckOptions(options);
    const std::vector<UnitConfig> units = UnitsFrom(options);
    // The hint of 1 tells Asio that one thread runs the loop, as Run does on this one. It is
    // created here because inherited sockets need it to be wrapped.
    boost::asio::io_context io(1);
    std::vector<Activated> activated = TakeActivated(io);
    const Endpoints endpoints = EndpointsFrom(options, activated);
    const HubSettings settings = SettingsFrom(options, units, endpoints.network);
    const std::string unsafe = UnsafeStateDirectory(options.stateDirectory);
    if (!unsafe.empty())
        Refuse(unsafe);

    // Before the hub, so it outlives it: a second signal while the units
    // halt and close is caught too, never the default end that would leave
    // a head moving.
    boost::asio::signal_set signals(io);
    // From here on these signals no longer end the process. One that arrives during the start is
    // held by the set until Run waits for it.
    for (const auto& [number, name] : StopSignals)
        signals.add(number);
    const Site site(options.webRoot, options.httpHosts);
    Hub hub(io, settings);
    for (const auto& unit : units)
        hub.AddUnit(unit, options.stateDirectory);
    hub.StartUnits();

    const Served served = Serve(io, hub, site, options, activated, endpoints);
    std::string problem;
    // Kept in a local so that the door lives through Run. Being declared after the hub, it is
    // released before the hub is destroyed. An empty pointer is no error; `problem` alone tells of
    // one.
    const auto onvifDoor = ServeOnvif(io, hub, options, activated, problem);
    if (!problem.empty()) {
        // Refuse exits at once and skips the cleanup at the end, so the socket file is removed
        // here.
        if (served.boundUnix)
            unlink(options.socket.c_str());
        Refuse(problem);
    }
    // Comes after Serve, because the token file takes its group from the socket file, which must
    // exist by then.
    const std::string published =
        PublishToken(served.socketPath, endpoints.network ? settings.token : "", options.tokenFile, problem);
    if (!problem.empty()) {
        if (served.boundUnix)
            unlink(options.socket.c_str());
        Refuse(problem);
    }
    AnnouncePanels(hub, served.panels, settings.token, options.webRoot);
    Run(io, signals);
    // Empty when nothing was written, including when --token-file is that very file, so a file the
    // user supplied stays.
    if (!published.empty())
        RemoveTokenFile(published);
    // The path of an inherited socket belongs to the service manager and is left in place for its
    // next activation.
    if (served.boundUnix)
        unlink(options.socket.c_str());
    return 0;
}

}  // namespace
}  // namespace kirvaned

int main(int argc, char** argv)
{
    // Catching here guarantees that the stack is unwound, so the hub and the listeners are
    // destroyed in order; an uncaught exception may end the process without running destructors.
    try {
        return kirvaned::Main(argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "kirvaned: %s\n", failure.what());
        return 1;
    }
}

// kirvaned: owns pan-tilt units and shares them with many clients over a
// Unix socket, TCP and a WebSocket, with a lease whose dead-man stop halts
// the head when its holder goes quiet.
#include "hub.hpp"
#include "log.hpp"
#include "presets.hpp"
#include "server.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kirvaned {
namespace {

constexpr int FirstActivatedDescriptor = 3;

// The signals that end a process by default and can be caught: each halts
// a moving head before the daemon ends (SIGPIPE is ignored instead).
constexpr std::pair<int, const char*> StopSignals[] = {
    {SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},       {SIGQUIT, "SIGQUIT"},
    {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"},     {SIGVTALRM, "SIGVTALRM"},
    {SIGPROF, "SIGPROF"}, {SIGIO, "SIGIO"},     {SIGPWR, "SIGPWR"},       {SIGXCPU, "SIGXCPU"},
    {SIGXFSZ, "SIGXFSZ"}, {SIGSTKFLT, "SIGSTKFLT"}};

struct Options {
    std::vector<std::string> devices;
    int baud = 9600;
    bool simulate = false;
    std::string socket = "/run/kirvane/kirvaned.sock";
    bool socketGiven = false;
    std::vector<std::string> listen;
    std::vector<std::string> http;
    std::string webRoot;
    std::string tokenFile;
    std::string stateDirectory = "/var/lib/kirvane";
    double stallLimit = 30;
    bool verbose = false;
};

[[noreturn]] void Refuse(const std::string& message)
{
    std::fprintf(stderr, "kirvaned: %s\n", message.c_str());
    std::exit(2);
}

bool ValidName(const std::string& name)
{
    if (name.empty() || name.size() > 64 || name[0] == '.')
        return false;
    for (const char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'))
            return false;
    return true;
}

std::vector<UnitConfig> UnitsFrom(const Options& options)
{
    std::vector<UnitConfig> units;
    for (const std::string& entry : options.devices) {
        UnitConfig unit;
        const auto equals = entry.find('=');
        unit.device = entry.substr(0, equals);
        if (equals != std::string::npos)
            unit.name = entry.substr(equals + 1);
        else
            unit.name = unit.device.substr(unit.device.find_last_of('/') + 1);
        unit.baud = options.baud;
        if (unit.device.empty())
            Refuse("--device needs a path: --device PATH[=NAME]");
        if (!ValidName(unit.name))
            Refuse("unit name \"" + unit.name + "\" must be 1 to 64 letters, digits, '-', '_' or '.' (--device PATH=NAME)");
        units.push_back(unit);
    }
    if (options.simulate) {
        UnitConfig unit;
        unit.name = "sim";
        unit.simulate = true;
        unit.baud = options.baud;
        units.push_back(unit);
    }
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
    std::ifstream file(path);
    if (!file)
        Refuse("cannot read the token file " + path + ": " + std::strerror(errno));
    std::stringstream text;
    text << file.rdbuf();
    std::string token = text.str();
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back())))
        token.pop_back();
    if (token.size() < 16)
        Refuse("the token in " + path + " is shorter than 16 characters: use a long random one "
               "(head -c 24 /dev/urandom | base64 > " + path + ")");
    return token;
}

Tcp::endpoint ParseEndpoint(const std::string& text, const char* option)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        Refuse(std::string(option) + " " + text + ": give HOST:PORT, such as 127.0.0.1:7420");
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host == "localhost")
        host = "127.0.0.1";
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(host, error);
    char* end = nullptr;
    const long number = std::strtol(port.c_str(), &end, 10);
    if (error || port.empty() || *end != '\0' || number < 0 || number > 65535)
        Refuse(std::string(option) + " " + text + ": give a numeric address and a port, such as 127.0.0.1:7420");
    return Tcp::endpoint(address, static_cast<unsigned short>(number));
}

std::string Describe(const Tcp::endpoint& endpoint)
{
    const auto address = endpoint.address();
    return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
           std::to_string(endpoint.port());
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
    boost::system::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error)
        acceptor.set_option(Tcp::acceptor::reuse_address(true), error);
    if (!error)
        acceptor.bind(endpoint, error);
    if (!error)
        acceptor.listen(64, error);
    if (error)
        Refuse(std::string("cannot serve ") + what + " on " + Describe(endpoint) + ": " + error.message());
    Log(Level::Notice, std::string("serving ") + what + " on " + Describe(acceptor.local_endpoint()));
    return acceptor;
}

Local::acceptor BindUnix(boost::asio::io_context& io, const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string directory = path.substr(0, slash);
        if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST)
            Refuse("cannot create " + directory + ": " + std::strerror(errno) + " (give --socket PATH)");
    }
    struct stat status {};
    if (lstat(path.c_str(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode))
            Refuse(path + " exists and is not a socket: not replacing it");
        // A socket nobody answers on is left from a daemon that died.
        Local::socket probe(io);
        boost::system::error_code error;
        probe.connect(Local::endpoint(path), error);
        if (!error)
            Refuse("another kirvaned is serving on " + path);
        unlink(path.c_str());
    }
    Local::acceptor acceptor(io);
    boost::system::error_code error;
    acceptor.open(Local(), error);
    // Group access only (the service's group), from the first moment.
    const mode_t saved = umask(0117);
    if (!error)
        acceptor.bind(Local::endpoint(path), error);
    umask(saved);
    if (!error)
        acceptor.listen(64, error);
    if (error)
        Refuse("cannot serve on " + path + ": " + error.message() + " (give --socket PATH)");
    Log(Level::Notice, "serving on " + path);
    return acceptor;
}

// Sockets the service manager opened for us (LISTEN_FDS), each served by
// its family; one named "http" (FileDescriptorName=http) serves the web panel.
bool ServeActivated(boost::asio::io_context& io, Hub& hub, const Options& options, bool haveToken)
{
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    if (pid == nullptr || count == nullptr || std::atol(pid) != static_cast<long>(getpid()))
        return false;
    const int descriptors = std::atoi(count);
    std::vector<std::string> names;
    if (const char* listed = std::getenv("LISTEN_FDNAMES")) {
        std::stringstream parts(listed);
        std::string name;
        while (std::getline(parts, name, ':'))
            names.push_back(name);
    }
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    for (int i = 0; i < descriptors; ++i) {
        const int descriptor = FirstActivatedDescriptor + i;
        const std::string name = i < static_cast<int>(names.size()) ? names[i] : "";
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            Refuse("socket " + std::to_string(descriptor) + " from the service manager: " + std::strerror(errno));
        if (address.ss_family == AF_UNIX) {
            ServeLines(hub, Local::acceptor(io, Local(), descriptor));
            Log(Level::Notice, "serving on the Unix socket from the service manager");
            continue;
        }
        const Tcp protocol = address.ss_family == AF_INET6 ? Tcp::v6() : Tcp::v4();
        Tcp::acceptor acceptor(io, protocol, descriptor);
        const auto endpoint = acceptor.local_endpoint();
        const bool web = name == "http";
        CheckExposure(endpoint, haveToken, web ? "HTTP" : "TCP");
        Log(Level::Notice, std::string("serving ") + (web ? "HTTP" : "TCP") + " on " + Describe(endpoint) +
                               " from the service manager");
        if (web)
            ServeHttp(hub, std::move(acceptor), options.webRoot);
        else
            ServeLines(hub, std::move(acceptor));
    }
    return true;
}

std::string DefaultWebRoot()
{
#ifdef KIRVANED_WEB_ROOT
    return KIRVANED_WEB_ROOT;
#else
    return "/usr/share/kirvane/web";
#endif
}

int Main(int argc, char** argv)
{
    Options options;
    options.webRoot = DefaultWebRoot();
    CLI::App app{"kirvaned: shares pan-tilt units with many clients, locally and over the network"};
    app.set_version_flag("--version", KIRVANED_VERSION);
    app.add_option("--device", options.devices, "a unit's serial device, PATH or PATH=NAME (repeatable)");
    app.add_option("--baud", options.baud, "the units' baud rate")->capture_default_str();
    app.add_flag("--simulate", options.simulate, "serve a simulated unit, named \"sim\"");
    app.add_option("--socket", options.socket, "the Unix socket to serve on")->capture_default_str();
    app.add_option("--listen", options.listen, "serve TCP on HOST:PORT (loopback unless --token-file)");
    app.add_option("--http", options.http, "serve the web panel and its WebSocket (/ws) on HOST:PORT");
    app.add_option("--web-root", options.webRoot, "the web panel's files")->capture_default_str();
    app.add_option("--token-file", options.tokenFile, "TCP and WebSocket clients must present this file's token");
    app.add_option("--state-dir", options.stateDirectory, "where presets are kept")->capture_default_str();
    app.add_option("--stall-limit", options.stallLimit, "drop a client that takes no output for this many seconds")
        ->capture_default_str()
        ->check(CLI::Range(0.5, 3600.0));
    app.add_flag("--verbose", options.verbose, "log every request");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    }
    options.socketGiven = app.count("--socket") > 0;
    SetVerbose(options.verbose);
    std::signal(SIGPIPE, SIG_IGN);

    const int rates[] = {0, 50, 75, 110, 134, 150, 200, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400};
    if (std::find(std::begin(rates), std::end(rates), options.baud) == std::end(rates))
        Refuse("--baud " + std::to_string(options.baud) +
               ": the line takes 0, 50, 75, 110, 134, 150, 200, 300, 600, 1200, 2400, 4800, 9600, 19200 or 38400");
    const std::vector<UnitConfig> units = UnitsFrom(options);
    HubSettings settings;
    settings.version = KIRVANED_VERSION;
    settings.stallLimitSeconds = options.stallLimit;
    if (!options.tokenFile.empty())
        settings.token = ReadToken(options.tokenFile);
    const bool haveToken = !settings.token.empty();
    std::vector<Tcp::endpoint> lineEndpoints;
    std::vector<Tcp::endpoint> webEndpoints;
    for (const auto& text : options.listen) {
        lineEndpoints.push_back(ParseEndpoint(text, "--listen"));
        CheckExposure(lineEndpoints.back(), haveToken, "TCP");
    }
    for (const auto& text : options.http) {
        webEndpoints.push_back(ParseEndpoint(text, "--http"));
        CheckExposure(webEndpoints.back(), haveToken, "HTTP");
    }

    const std::string unsafe = UnsafeStateDirectory(options.stateDirectory);
    if (!unsafe.empty())
        Refuse(unsafe);

    boost::asio::io_context io(1);
    // Before the hub, so it outlives it: a second signal while the units
    // halt and close is caught too, never the default end that would leave
    // a head moving.
    boost::asio::signal_set signals(io);
    for (const auto& [number, name] : StopSignals)
        signals.add(number);
    Hub hub(io, settings);
    for (const auto& unit : units)
        hub.AddUnit(unit, options.stateDirectory);
    hub.StartUnits();

    const bool activated = ServeActivated(io, hub, options, haveToken);
    if (!activated || options.socketGiven)
        ServeLines(hub, BindUnix(io, options.socket));
    for (const auto& endpoint : lineEndpoints)
        ServeLines(hub, BindTcp(io, endpoint, "TCP"));
    for (const auto& endpoint : webEndpoints)
        ServeHttp(hub, BindTcp(io, endpoint, "HTTP"), options.webRoot);

    signals.async_wait([&io](const boost::system::error_code& error, int number) {
        const char* name = "a signal";
        for (const auto& [known, text] : StopSignals)
            if (known == number)
                name = text;
        if (!error)
            Log(Level::Notice, std::string("stopping on ") + name + "; halting any moving head");
        io.stop();
    });
    Log(Level::Notice, "ready");
    io.run();
    if (!activated || options.socketGiven)
        unlink(options.socket.c_str());
    return 0;
}

}  // namespace
}  // namespace kirvaned

int main(int argc, char** argv)
{
    try {
        return kirvaned::Main(argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "kirvaned: %s\n", failure.what());
        return 1;
    }
}

// SPDX-License-Identifier: MIT
// What the simulated camera costs: frames rendered and encoded flat out, and
// the served stream at 15 frames per second with one viewer, on a head that
// never stops moving (a still head's frames cost nothing: they are kept).
//
//   kirvane_camera_bench [--quick]
#include "camera_server.hpp"
#include "simulated_camera.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double ThreadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

double Seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

kirvane_sim::CameraGeometry Geometry(const char* text)
{
    kirvane_sim::CameraGeometry geometry;
    std::string error;
    kirvane_sim::ParseCameraGeometry(text, geometry, error);
    return geometry;
}

// Flat out on this thread: frames per second, CPU per frame, JPEG size.
void Render(const char* text, double seconds)
{
    kirvane_sim::SimulatedCamera camera(Geometry(text));
    camera.Frame({0, 0});
    long frames = 0;
    double bytes = 0;
    const double cpuBefore = ThreadCpuSeconds();
    const Clock::time_point start = Clock::now();
    while (Seconds(Clock::now() - start) < seconds) {
        // A moving head: every frame new.
        bytes += camera.Frame({-60 + 0.037 * frames, -20 + 0.011 * (frames % 3000)}).size();
        ++frames;
    }
    const double wall = Seconds(Clock::now() - start);
    const double cpu = ThreadCpuSeconds() - cpuBefore;
    std::printf("%-16s %10.1f %14.2f %16.1f %12.1f\n", text, frames / wall, 1000 * cpu / frames,
                100 * cpu / frames * 15, bytes / frames / 1024);
}

// Served: the server thread's CPU over a stream at 15 Hz to one viewer.
bool Serve(const char* text, double seconds)
{
    std::atomic<double> cpuFirst{-1}, cpuLast{0};
    std::atomic<long> frames{0};
    const Clock::time_point start = Clock::now();
    kirvane_sim::CameraServerSettings settings;
    settings.rateHz = 15;
    // Called on the server's thread, once a frame: its CPU clock is the server's.
    const auto angles = [&] {
        const double cpu = ThreadCpuSeconds();
        double unset = -1;
        cpuFirst.compare_exchange_strong(unset, cpu);
        cpuLast = cpu;
        ++frames;
        const double t = Seconds(Clock::now() - start);
        return kirvane_sim::Direction{-60 + 10 * t, -10 + 2 * t};
    };
    kirvane_sim::CameraServer server(Geometry(text), angles, settings);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server.Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char request[] = "GET /stream HTTP/1.1\r\n\r\n";
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        write(fd, request, sizeof request - 1) != static_cast<ssize_t>(sizeof request - 1)) {
        std::perror("kirvane_camera_bench: the stream");
        close(fd);
        return false;
    }
    double bytes = 0;
    const Clock::time_point begin = Clock::now();
    char buffer[65536];
    while (Seconds(Clock::now() - begin) < seconds) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0)
            continue;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        bytes += got;
    }
    const double wall = Seconds(Clock::now() - begin);
    close(fd);
    const double cpu = cpuLast - cpuFirst;
    const long served = frames - 1;
    std::printf("%-16s %10.1f %14.2f %16.1f %12.1f\n", text, served / wall, 1000 * cpu / served, 100 * cpu / wall,
                bytes / 1024 / wall);
    return served > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool quick = argc == 2 && std::strcmp(argv[1], "--quick") == 0;
    if (argc > 2 || (argc == 2 && !quick)) {
        std::fprintf(stderr, "usage: kirvane_camera_bench [--quick]\n");
        return 2;
    }
    const double seconds = quick ? 0.3 : 5;
    std::printf("simulated camera, rendered and encoded flat out on one thread, the head moving\n");
    std::printf("%-16s %10s %14s %16s %12s\n", "camera", "frames/s", "CPU ms/frame", "% core at 15/s", "KiB/frame");
    for (const char* text : {"640x360:60:34", "1280x720:90:58"})
        Render(text, seconds);
    std::printf("\nserved as MJPEG at 15 frames/s to one viewer on loopback, the head moving\n");
    std::printf("%-16s %10s %14s %16s %12s\n", "camera", "frames/s", "CPU ms/frame", "% core (server)", "KiB/s");
    bool ok = true;
    for (const char* text : {"640x360:60:34", "1280x720:90:58"})
        ok = Serve(text, quick ? 1 : 10) && ok;
    return ok ? 0 : 1;
}

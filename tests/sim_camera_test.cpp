// SPDX-License-Identifier: MIT
// The simulated camera: its picture decoded and held to the documented
// geometry, and its HTTP server over real sockets, in kirvane-sim's own
// process with the head driven through the pseudo-terminal.
#include "camera_server.hpp"
#include "simulated_camera.hpp"

#include <kirvane/kirvane.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The first tests render frames in this process, decode them with libjpeg and compare pixels with
// a projection worked out here by separate formulas. The later ones speak HTTP over loopback,
// either to the simulator run as a child process or to a CameraServer built inside the test; Get
// collects a whole reply and Viewer takes a stream apart frame by frame. Equal angles give equal
// bytes, so a frame rendered here can be compared directly with one the child sent. The
// declaration below supplies the environment that posix_spawn is given.
extern char** environ;

namespace {

using kirvane_sim::CameraGeometry;
using kirvane_sim::Direction;
using kirvane_sim::SimulatedCamera;
using Clock = std::chrono::steady_clock;

constexpr double Pi = 3.14159265358979323846;
// Every wait below only bounds a hang.
constexpr auto Patience = std::chrono::seconds(20);

double Radians(double degrees)
{
    return degrees * Pi / 180.0;
}

CameraGeometry Geometry(const std::string& text)
{
    CameraGeometry geometry;
    std::string error;
    // A function that returns a value cannot use ASSERT, so a bad text is reported here and the
    // test carries on.
    EXPECT_TRUE(kirvane_sim::ParseCameraGeometry(text, geometry, error)) << error;
    return geometry;
}

struct Image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
    // Rows are stored one after another at three bytes a pixel: in a 640-wide image, pixel (2, 1)
    // starts at (640 + 2) * 3 = 1926. Nothing is range-checked, so i and j must lie inside the
    // image.
    const unsigned char* At(int i, int j) const { return &rgb[(static_cast<size_t>(j) * width + i) * 3]; }
};

struct DecodeErrors {
    // Has to stay the first member: libjpeg keeps only a pointer to the manager, and Fail casts
    // that pointer back to the whole struct.
    jpeg_error_mgr manager;
    std::jmp_buf failed;
};

// libjpeg requires that error_exit does not return, and its default ends the process. Jumping back
// into Decode turns a bad image into an ordinary false.
void Fail(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<DecodeErrors*>(info->err)->failed, 1);
}

// False when `jpeg` is not a whole JPEG image.
bool Decode(const std::string& jpeg, Image& image)
{
    jpeg_decompress_struct info;
    DecodeErrors errors;
    info.err = jpeg_std_error(&errors.manager);
    // Set after jpeg_std_error, which fills in the defaults and would overwrite it.
    errors.manager.error_exit = Fail;
    // setjmp gives 0 when first passed and 1 when Fail jumps back, so this branch runs only after
    // an error and frees what the decoder had allocated.
    if (setjmp(errors.failed)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    // The decoder reads straight from the string's bytes, so `jpeg` has to stay unchanged until
    // decoding ends.
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    jpeg_read_header(&info, TRUE);
    // Reading the header sets the default output colours, so the choice of RGB goes after it and
    // before decompression starts. The three bytes per pixel below depend on it.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    image.width = static_cast<int>(info.output_width);
    image.height = static_cast<int>(info.output_height);
    image.rgb.resize(static_cast<size_t>(image.width) * image.height * 3);
    while (info.output_scanline < info.output_height) {
        // jpeg_read_scanlines advances output_scanline, so the row address is worked out afresh on
        // each pass.
        JSAMPROW row = &image.rgb[static_cast<size_t>(info.output_scanline) * image.width * 3];
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// The sum of the three channel differences, from 0 for the same colour to 765 for black against
// white.
int Distance(const unsigned char* pixel, kirvane_sim::Rgb colour)
{
    return std::abs(pixel[0] - colour.r) + std::abs(pixel[1] - colour.g) + std::abs(pixel[2] - colour.b);
}

bool IsMarker(const unsigned char* pixel)
{
    // The wide thresholds leave room for the colour shifts of JPEG compression, while grey or
    // white fails because green and blue are too high.
    return pixel[0] > 160 && pixel[1] < 90 && pixel[2] < 90;
}

// The documented convention written out independently: the camera's axes in
// the world after the head yaws by P (positive right) and pitches by T
// (positive up), and the pinhole's u = W/2 + fx X/Z, v = H/2 - fy Y/Z.
struct Expected {
    double u, v;
    bool inFront;
};
// The target becomes a unit vector, and its dot products with the camera's right, up and forward
// axes are X, Y and Z. With a level head at pan 0 and a target at pan 21, X/Z is tan 21 = 0.384;
// at 640 pixels and 60 degrees fx is 554.3, so u is 320 + 212.8 = 532.8.
Expected Where(const CameraGeometry& geometry, Direction head, Direction target)
{
    const double P = Radians(head.pan), T = Radians(head.tilt), p = Radians(target.pan), t = Radians(target.tilt);
    const double d[3] = {std::cos(t) * std::sin(p), std::sin(t), std::cos(t) * std::cos(p)};
    const double right[3] = {std::cos(P), 0, -std::sin(P)};
    const double up[3] = {-std::sin(T) * std::sin(P), std::cos(T), -std::sin(T) * std::cos(P)};
    const double forward[3] = {std::cos(T) * std::sin(P), std::sin(T), std::cos(T) * std::cos(P)};
    const auto dot = [&d](const double* axis) { return d[0] * axis[0] + d[1] * axis[1] + d[2] * axis[2]; };
    const double fx = geometry.width / 2.0 / std::tan(Radians(geometry.horizontalFovDeg / 2));
    const double fy = geometry.height / 2.0 / std::tan(Radians(geometry.verticalFovDeg / 2));
    const double z = dot(forward);
    // The division is done whatever the sign of z, so u and v mean something only when inFront is
    // true. A point behind the camera can otherwise land inside the picture.
    return {geometry.width / 2.0 + fx * dot(right) / z, geometry.height / 2.0 - fy * dot(up) / z, z > 0};
}

// Marker n as docs/simulator.md says.
Direction Marker(int n)
{
    // Markers stand in three rings of twelve, 30 degrees apart: number 14 is the third of the
    // second ring, at pan -120 and tilt 0. n has to be between 0 and 35.
    const double tilts[] = {-10, 0, 15};
    return {-180.0 + 30.0 * (n % 12), tilts[n / 12]};
}

TEST(SimulatedCamera, ReadsItsGeometryOrSaysWhy)
{
    // Errors are matched by a fragment, which leaves the rest of the message free to change. The
    // nan case matters because a nan compares false with both ends of a range.
    const struct {
        const char* text;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"640x360:60:34", nullptr},
        {"1280x720:90.5:58.25", nullptr},
        {"640x360", "is not WIDTHxHEIGHT:HFOV:VFOV"},
        {"640x360:60:34:1", "is not WIDTHxHEIGHT:HFOV:VFOV"},
        {"8x360:60:34", "16 to 4096 pixels"},
        {"640x360:180:34", "1 to 170 degrees"},
        {"640x360:60:nan", "1 to 170 degrees"},
    };
    for (const auto& c : cases) {
        CameraGeometry geometry;
        std::string error;
        EXPECT_EQ(kirvane_sim::ParseCameraGeometry(c.text, geometry, error), c.error == nullptr) << c.text;
        if (c.error != nullptr) {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
        }
    }
}

// A click at (u, v) turns the head by atan((2u/W - 1) tan(H/2)) and
// atan((1 - 2v/H) tan(V/2)): on the picture's centre column at any tilt,
// and on its centre row with the head level, the projection is its inverse.
TEST(SimulatedCamera, ProjectionInvertsTheClickGeometryOnTheCentreLines)
{
    // Each case has either both tilts at 0 or both pans equal. Away from those lines pan and tilt
    // mix in the projection, and the two separate formulas are no longer its exact inverse.
    const struct {
        const char* geometry;
        Direction head, target;
    } cases[] = {
        {"640x360:60:34", {0, 0}, {21, 0}},       {"640x360:60:34", {40, 0}, {12, 0}},
        {"640x360:60:34", {-30, 12}, {-30, 25}},  {"640x360:60:34", {10, -20}, {10, -31}},
        {"1280x720:90:58", {150, 0}, {-170, 0}},  {"1280x720:90:58", {0, 30}, {0, 1}},
        {"320x240:40:30", {-120, -5}, {-120, 8}},
    };
    for (const auto& c : cases) {
        const CameraGeometry geometry = Geometry(c.geometry);
        const kirvane_sim::ImagePoint point = kirvane_sim::Project(geometry, c.head, c.target);
        ASSERT_TRUE(point.inFront);
        const double dPan =
            std::atan((2 * point.u / geometry.width - 1) * std::tan(Radians(geometry.horizontalFovDeg / 2)));
        const double dTilt =
            std::atan((1 - 2 * point.v / geometry.height) * std::tan(Radians(geometry.verticalFovDeg / 2)));
        // The remainder brings the difference to the short way round: from 150 to -170 is -320,
        // which becomes 40, as the picture shows it.
        EXPECT_NEAR(dPan * 180 / Pi, std::remainder(c.target.pan - c.head.pan, 360.0), 1e-9) << c.geometry;
        EXPECT_NEAR(dTilt * 180 / Pi, c.target.tilt - c.head.tilt, 1e-9) << c.geometry;
    }
}

TEST(SimulatedCamera, SameAnglesGiveTheSameBytes)
{
    const CameraGeometry geometry = Geometry("640x360:60:34");
    SimulatedCamera one(geometry), other(geometry);
    const std::string first = one.Frame({12.5, -3.25});
    // A frame at other angles in between shows that nothing drawn earlier carries over into the
    // next picture.
    one.Frame({80, 20});
    EXPECT_TRUE(one.Frame({12.5, -3.25}) == first);
    EXPECT_TRUE(other.Frame({12.5, -3.25}) == first);
    // A quarter of a degree has to change the bytes; otherwise the equalities above would prove
    // nothing.
    EXPECT_FALSE(other.Frame({12.5, -3.5}) == first);
    Image image;
    ASSERT_TRUE(Decode(first, image));
    EXPECT_EQ(image.width, 640);
    EXPECT_EQ(image.height, 360);
}

// Sky above the horizon, ground below, in every row: the horizon at
// v = H/2 + fy tan T, off the picture when the head tilts far enough.
TEST(SimulatedCamera, HorizonSplitsSkyAndGroundWhereTheProjectionSays)
{
    const CameraGeometry geometry = Geometry("640x360:60:34");
    // With tilt 8 the horizon falls at 180 + 588.7 * tan 8 = 262.7. Tilt 25 puts it below the
    // picture, leaving only sky, and tilt -30 above it, leaving only ground.
    const Direction heads[] = {{0, 0}, {13, 8}, {-47, -12.5}, {100, 25}, {-160, -30}};
    SimulatedCamera camera(geometry);
    for (const Direction head : heads) {
        Image image;
        ASSERT_TRUE(Decode(camera.Frame(head), image));
        // The head never rolls, so the horizon is level and one point of it, straight ahead, gives
        // its row for the whole width.
        const double horizon = Where(geometry, head, {head.pan, 0}).v;
        for (int j = 0; j < image.height; ++j) {
            // Rows beside the horizon can hold a blend of both colours, so those with a centre
            // within 2.5 pixels of it are left out.
            if (std::fabs(j + 0.5 - horizon) < 2.5)
                continue;
            int sky = 0, ground = 0;  // the grid, the markers and their numbers are neither
            for (int i = 0; i < image.width; ++i) {
                sky += Distance(image.At(i, j), kirvane_sim::SkyColour) < 60;
                ground += Distance(image.At(i, j), kirvane_sim::GroundColour) < 60;
            }
            const bool above = j + 0.5 < horizon;
            // At 640 pixels wide, over 320 must have the expected colour and fewer than 80 the
            // other; the gap leaves room for the grid, the markers and their numbers.
            EXPECT_GT(above ? sky : ground, image.width / 2) << "row " << j << ", tilt " << head.tilt;
            EXPECT_LT(above ? ground : sky, image.width / 8) << "row " << j << ", tilt " << head.tilt;
        }
    }
}

// Each marker in view sits where the projection puts it: the centre of its
// red patch within a pixel of the computed point, off-centre ones included.
TEST(SimulatedCamera, MarkersSitWhereTheHeadsAnglesPutThem)
{
    const struct {
        const char* geometry;
        Direction head;
        int atLeast;  // markers wholly in view
    } cases[] = {
        {"640x360:60:34", {0, 0}, 2},    {"640x360:60:34", {17.5, 6.25}, 3}, {"640x360:60:34", {-95, -8}, 3},
        {"640x360:60:34", {150, 12}, 2}, {"1280x720:90:58", {-40, 20}, 6},   {"1280x720:90:58", {170, -25}, 4},
    };
    for (const auto& c : cases) {
        const CameraGeometry geometry = Geometry(c.geometry);
        SimulatedCamera camera(geometry);
        Image image;
        ASSERT_TRUE(Decode(camera.Frame(c.head), image));
        const int side = camera.MarkerSide();
        int seen = 0;
        for (int n = 0; n < kirvane_sim::MarkerCount; ++n) {
            const Expected at = Where(geometry, c.head, Marker(n));
            // Keeps the search window below inside the image, so At is never given a pixel outside
            // it. inFront is tested first because u and v mean nothing without it.
            if (!at.inFront || at.u < 2 * side || at.u > image.width - 2 * side || at.v < 2 * side ||
                at.v > image.height - 2 * side)
                continue;
            double sumU = 0, sumV = 0;
            int count = 0;
            for (int j = static_cast<int>(at.v) - 2 * side; j < at.v + 2 * side; ++j)
                for (int i = static_cast<int>(at.u) - 2 * side; i < at.u + 2 * side; ++i)
                    if (IsMarker(image.At(i, j))) {
                        // Pixel i covers i to i + 1, so its centre is at i + 0.5. Without the
                        // half, the mean would be off by half a pixel against the projection.
                        sumU += i + 0.5;
                        sumV += j + 0.5;
                        ++count;
                    }
            // A flat marker would cover about side * side pixels. The lower bound allows for its
            // number and for blurred edges; the upper one fails if other red falls inside the
            // window. It also keeps the divisions below from dividing by zero.
            ASSERT_GT(count, side * side / 2) << "marker " << n << " at " << at.u << "," << at.v;
            EXPECT_LT(count, side * side * 3 / 2) << "marker " << n;
            EXPECT_NEAR(sumU / count, at.u, 1.0) << "marker " << n << ", head " << c.head.pan << "," << c.head.tilt;
            EXPECT_NEAR(sumV / count, at.v, 1.0) << "marker " << n << ", head " << c.head.pan << "," << c.head.tilt;
            ++seen;
        }
        // Markers near an edge are skipped silently, so this catches a run in which too few were
        // really measured.
        EXPECT_GE(seen, c.atLeast) << c.geometry << " head " << c.head.pan << "," << c.head.tilt;
    }
}

// --- Over HTTP -------------------------------------------------------------

int Connect(int port)
{
    // Close-on-exec keeps the socket out of the simulators that these tests spawn.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// Reads until `done` says so, the peer closes, or the patience runs out.
template <typename Done>
std::string ReadUntil(int fd, std::string& text, Done done)
{
    const auto deadline = Clock::now() + Patience;
    char buffer[65536];
    // `done` is asked before the first read, so text left over from an earlier call can satisfy it
    // without touching the socket.
    while (!done(text) && Clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        // The short poll brings the loop back to its deadline at least every 100 ms even when the
        // peer sends nothing.
        if (poll(&ready, 1, 100) <= 0)
            continue;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        // The end of the stream and an error both stop the reading; what had arrived stays in
        // `text` for the caller to judge.
        if (got <= 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

struct Reply {
    std::string head;  // the status line and headers
    std::string body;
};

// `halfClose`: shut down the sending side after the request, as some
// HTTP/1.0 clients do.
Reply Get(int port, const std::string& request, bool halfClose = false)
{
    const int fd = Connect(port);
    EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    if (halfClose)
        shutdown(fd, SHUT_WR);
    std::string text;
    // The condition is never true, so this reads until the server closes the connection. A reply
    // that left it open would use up the whole patience.
    ReadUntil(fd, text, [](const std::string&) { return false; });
    close(fd);
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos)
        return {text, ""};
    // The head keeps the line end of its last header, so a search for "Name: value\r\n" works for
    // that header as well.
    return {text.substr(0, end + 2), text.substr(end + 4)};
}

// A viewer of /stream, taking one frame at a time.
class Viewer {
public:
    // `halfClose`: shut down its sending side once it has asked.
    explicit Viewer(int port, int receiveBuffer = 0, bool halfClose = false)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Has to come before connect, because the receive window is negotiated from the buffer
        // size while connecting.
        if (receiveBuffer > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const std::string request = "GET /stream HTTP/1.1\r\nHost: camera\r\n\r\n";
        EXPECT_EQ(write(fd_, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        if (halfClose)
            shutdown(fd_, SHUT_WR);
    }
    ~Viewer() { close(fd_); }
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    // The response's head, once it is all there.
    std::string Head()
    {
        ReadUntil(fd_, text_, [](const std::string& text) { return text.find("\r\n\r\n") != std::string::npos; });
        const size_t end = text_.find("\r\n\r\n");
        if (end == std::string::npos)
            return text_;
        const std::string head = text_.substr(0, end + 2);
        // Bytes after the blank line already belong to the first frame and stay in text_. Frame
        // expects a boundary at the start, so Head has to be called before it.
        text_.erase(0, end + 4);
        return head;
    }

    // The next frame's JPEG; empty if none came.
    std::string Frame()
    {
        // A part is whole once its headers, the blank line, the announced bytes and the closing
        // line end are all there: with the headers ending at 60 and a length of 1000, that takes
        // 60 + 4 + 1000 + 2 = 1066 bytes. The length must be found before the blank line, so that
        // the picture's own bytes are not read as a header.
        const auto whole = [](const std::string& text) {
            const size_t end = text.find("\r\n\r\n");
            const size_t length = text.find("Content-Length: ");
            return end != std::string::npos && length != std::string::npos && length < end &&
                   text.size() >= end + 4 + std::stoul(text.substr(length + 16)) + 2;
        };
        ReadUntil(fd_, text_, whole);
        // ReadUntil also returns when the peer closes or time runs out, so the condition is
        // checked again before the text is cut up.
        if (!whole(text_))
            return "";
        EXPECT_EQ(text_.compare(0, 16, "--kirvaneframe\r\n"), 0) << text_.substr(0, 40);
        const size_t end = text_.find("\r\n\r\n");
        const size_t length = std::stoul(text_.substr(text_.find("Content-Length: ") + 16));
        const std::string frame = text_.substr(end + 4, length);
        EXPECT_EQ(text_.compare(end + 4 + length, 2, "\r\n"), 0);
        // Removes the part with its closing line end, which leaves the next boundary at the start
        // for the following call.
        text_.erase(0, end + 4 + length + 2);
        return frame;
    }

    // Whether the server has closed the stream (read to its end).
    bool Closed()
    {
        ReadUntil(fd_, text_, [](const std::string&) { return false; });
        char byte;
        // After everything has been drained, a further read gives 0 at the end of the stream or -1
        // after a reset; both count as closed.
        return read(fd_, &byte, 1) <= 0;
    }

private:
    int fd_ = -1;
    std::string text_;
};

// kirvane-sim with a camera, in its own process.
class CameraProgram {
public:
    explicit CameraProgram(std::vector<std::string> arguments)
    {
        int out[2];
        // Both ends close by themselves in the child; the copy made on descriptor 1 does not carry
        // the flag and stays open as its standard output.
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        arguments.insert(arguments.begin(), KIRVANE_SIM_PATH);
        std::vector<char*> argv;
        // The pointers lead into the strings of `arguments`, so the vector must not change between
        // here and the spawn.
        for (std::string& argument : arguments)
            argv.push_back(&argument[0]);
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&child_, KIRVANE_SIM_PATH, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // While this process held the writing end, a child that died before printing would never
        // show as the end of the pipe.
        close(out[1]);
        std::string text;
        // The program prints its terminal path on the first line and the camera's URL on the
        // second, so two line ends mean that both can be cut out below.
        ReadUntil(out[0], text,
                  [](const std::string& lines) { return std::count(lines.begin(), lines.end(), '\n') >= 2; });
        close(out[0]);
        path_ = text.substr(0, text.find('\n'));
        url_ = text.substr(path_.size() + 1, text.find('\n', path_.size() + 1) - path_.size() - 1);
        const size_t colon = url_.rfind(':');
        // The port follows the last colon, and atoi stops at the slash after it. Without a colon
        // it is 0, which the test checks for before connecting.
        port_ = colon == std::string::npos ? 0 : std::atoi(url_.c_str() + colon + 1);
    }
    ~CameraProgram()
    {
        // Stopping on SIGTERM has to be an orderly exit with status 0; ending by the signal itself
        // fails the check below. waitpid also reaps the child.
        kill(child_, SIGTERM);
        int status = -1;
        waitpid(child_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string& Path() const { return path_; }
    const std::string& Url() const { return url_; }
    int Port() const { return port_; }

private:
    pid_t child_ = -1;
    std::string path_, url_;
    int port_ = 0;
};

TEST(CameraProgram, ServesTheHeadsViewAndFollowsItWhenItMoves)
{
    const CameraGeometry geometry = Geometry("320x180:60:34");
    CameraProgram program({"--camera", "320x180:60:34", "--camera-rate", "10", "--reset-ms", "100"});
    ASSERT_GT(program.Port(), 0) << program.Url();
    EXPECT_EQ(program.Url(), "http://127.0.0.1:" + std::to_string(program.Port()) + "/");
    SimulatedCamera camera(geometry);
    // The expected picture is rendered here with the same geometry as the child's and compared
    // byte for byte with what it serves.
    const std::string atRest = camera.Frame({0, 0});

    const Reply snapshot = Get(program.Port(), "GET /snapshot HTTP/1.1\r\nHost: camera\r\n\r\n");
    EXPECT_EQ(snapshot.head.compare(0, 15, "HTTP/1.1 200 OK"), 0) << snapshot.head;
    EXPECT_NE(snapshot.head.find("Content-Type: image/jpeg\r\n"), std::string::npos) << snapshot.head;
    EXPECT_NE(snapshot.head.find("Content-Length: " + std::to_string(atRest.size()) + "\r\n"), std::string::npos);
    EXPECT_TRUE(snapshot.body == atRest);

    Viewer viewer(program.Port());
    EXPECT_NE(viewer.Head().find("Content-Type: multipart/x-mixed-replace; boundary=kirvaneframe\r\n"),
              std::string::npos);
    for (int frame = 0; frame < 3; ++frame)
        EXPECT_TRUE(viewer.Frame() == atRest) << "frame " << frame;

    // Where the unit says the head went, in its whole steps of 185.1428".
    long panSteps = 0, tiltSteps = 0;
    {
        Kirvane::Kirvane controller(program.Path().c_str(), 38400);
        ASSERT_TRUE(controller.IsOpen());
        const double step = Radians(185.1428 / 3600.0);
        ASSERT_TRUE(controller.SetPositions(static_cast<float>(Radians(13)), static_cast<float>(Radians(-5)), true));
        // A step is about 0.0514 degrees, so 13 degrees is some 252.8 steps and the head cannot
        // stop exactly there. Dividing the reported position by the step and rounding gives the
        // whole count it did stop at.
        panSteps = std::lround(controller.GetPosition('p') / step);
        tiltSteps = std::lround(controller.GetPosition('t') / step);
    }
    const std::string moved = camera.Frame({panSteps * 185.1428 / 3600.0, tiltSteps * 185.1428 / 3600.0});
    // If the head had not moved, the stream would match at once and the test would show nothing.
    ASSERT_FALSE(moved == atRest);
    std::string frame;
    // Frames from before the move or on the way can come first, so up to 200 are taken while
    // looking for the final view.
    for (int count = 0; count < 200 && frame != moved; ++count)
        frame = viewer.Frame();
    EXPECT_TRUE(frame == moved) << "the stream shows the head's new view";
    EXPECT_TRUE(Get(program.Port(), "GET /snapshot HTTP/1.1\r\n\r\n").body == moved);
}

TEST(CameraProgram, RefusesBadCameraOptionsOrSaysWhyItCannotListen)
{
    // Options that are refused end with status 2, and a valid address that cannot be listened on
    // ends with 1.
    const struct {
        std::vector<std::string> arguments;
        int status;
        const char* words;
    } cases[] = {
        {{"--camera", "640x360"}, 2, "is not WIDTHxHEIGHT:HFOV:VFOV"},
        {{"--camera-listen", "127.0.0.1:0"}, 2, "requires --camera"},
        {{"--camera", "640x360:60:34", "--camera-listen", "localhost"}, 2, "is not HOST:PORT"},
        {{"--camera", "640x360:60:34", "--camera-rate", "0"}, 2, "--camera-rate"},
        // An address of no interface here (TEST-NET-1).
        {{"--camera", "640x360:60:34", "--camera-listen", "192.0.2.1:0"},
         1,
         "kirvane-sim: camera: cannot listen on 192.0.2.1:0: "},
    };
    for (const auto& c : cases) {
        int err[2];
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only standard error is collected, because that is where the reasons are expected;
        // standard output is thrown away.
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.begin(), KIRVANE_SIM_PATH);
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(&argument[0]);
        argv.push_back(nullptr);
        pid_t child = -1;
        ASSERT_EQ(posix_spawn(&child, KIRVANE_SIM_PATH, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The read below ends when the last writer is gone, so this copy has to be closed or it
        // would wait out the patience.
        close(err[1]);
        std::string text;
        ReadUntil(err[0], text, [](const std::string&) { return false; });
        close(err[0]);
        int status = -1;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.words;
        EXPECT_NE(text.find(c.words), std::string::npos) << text;
    }
}

// The server's bounds, on a camera whose head never stops moving.
class CameraServerTest : public ::testing::Test {
protected:
    CameraServerTest()
    {
        kirvane_sim::CameraServerSettings settings;
        // Small limits keep the test short: the third stream is already one too many, and a viewer
        // that takes nothing is dropped after a fraction of a second.
        settings.maxViewers = 2;
        settings.stallLimitMs = 300;
        settings.rateHz = 30;
        server_ = std::make_unique<kirvane_sim::CameraServer>(
            Geometry("640x360:60:34"),
            [this] {
                // Each call turns the head another 0.01 degree, so one frame's angles are never
                // those of the frame before.
                return Direction{0.01 * ++calls_, 0};
            },
            settings);
    }
    int Port() const { return server_->Port(); }
    std::unique_ptr<kirvane_sim::CameraServer> server_;
    int calls_ = 0;  // the server's thread alone
};

TEST_F(CameraServerTest, AnswersWhatItDoesNotServeInWords)
{
    // A query after the path is ignored, and a client that has shut down its sending side still
    // gets its picture. The 9000 bytes of padding take the last request over the header limit.
    const struct {
        std::string request;
        const char* status;
        const char* words;
        bool halfClose = false;
    } cases[] = {
        {"GET /snapshot?at=1 HTTP/1.1\r\n\r\n", "200 OK", ""},
        {"GET /snapshot HTTP/1.0\r\n\r\n", "200 OK", "", true},
        {"GET / HTTP/1.1\r\n\r\n", "404 Not Found", "/snapshot and /stream"},
        {"POST /snapshot HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "405 Method Not Allowed", "only GET"},
        {"GET /snapshot HTTP/1.1\r\nX-Padding: " + std::string(9000, 'x') + "\r\n\r\n",
         "431 Request Header Fields Too Large", "too long"},
    };
    for (const auto& c : cases) {
        const Reply reply = Get(Port(), c.request, c.halfClose);
        // The 9 covers "HTTP/1.1 ", so for "200 OK" the first 15 characters are compared and the
        // rest of the head is left open.
        EXPECT_EQ(reply.head.compare(0, 9 + std::strlen(c.status), std::string("HTTP/1.1 ") + c.status), 0)
            << reply.head;
        // Empty words are found in any body, so the picture replies are really checked by decoding
        // them below.
        EXPECT_NE(reply.body.find(c.words), std::string::npos) << reply.body;
        if (std::strcmp(c.status, "200 OK") == 0) {
            Image image;
            EXPECT_TRUE(Decode(reply.body, image)) << c.request;
        }
    }
}

TEST_F(CameraServerTest, BoundsItsViewersAndDropsOneThatTakesNothing)
{
    // This viewer shuts down its sending side after asking, which the server must not take for its
    // departure.
    Viewer reading(Port(), 0, true);
    EXPECT_EQ(reading.Head().compare(0, 15, "HTTP/1.1 200 OK"), 0);
    Image image;
    EXPECT_TRUE(Decode(reading.Frame(), image));
    {
        // The small receive buffer fills soon once nobody reads, and the server's writes to this
        // viewer then stop making progress.
        Viewer stuck(Port(), 4096);
        EXPECT_EQ(stuck.Head().compare(0, 15, "HTTP/1.1 200 OK"), 0);
        const Reply third = Get(Port(), "GET /stream HTTP/1.1\r\n\r\n");
        EXPECT_EQ(third.head.compare(0, 32, "HTTP/1.1 503 Service Unavailable"), 0) << third.head;
        EXPECT_NE(third.body.find("too many viewers (2)"), std::string::npos) << third.body;

        // The stuck one stops reading; the other goes on receiving meanwhile.
        const auto deadline = Clock::now() + Patience;
        // Taking frames here keeps the first viewer from stalling as well, and decoding them shows
        // that the stuck one does not hold it up.
        while (server_->StalledViewers() == 0 && Clock::now() < deadline)
            EXPECT_TRUE(Decode(reading.Frame(), image));
        // Exactly one: the viewer that kept reading must not be counted.
        EXPECT_EQ(server_->StalledViewers(), 1);
        EXPECT_TRUE(stuck.Closed());
    }
    // Its place is free again.
    Viewer next(Port());
    EXPECT_EQ(next.Head().compare(0, 15, "HTTP/1.1 200 OK"), 0);
    EXPECT_TRUE(Decode(next.Frame(), image));
    // The first viewer is still being served after the other was dropped and a new one came in.
    EXPECT_TRUE(Decode(reading.Frame(), image));
}

}  // namespace

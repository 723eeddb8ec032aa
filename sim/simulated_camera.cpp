// SPDX-License-Identifier: MIT
#include "simulated_camera.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace kirvane_sim {
namespace {

// Draws the scene into an RGB buffer and compresses it with libjpeg. The constructor works out the
// ray of each column and row once and sets up an encoder that later pictures reuse. Frame calls
// Render, which paints background, parallels, meridians and markers in that order, and then
// Encode, which turns the buffer into jpeg_. Lines, markers and digits go through Fill, which
// clips them to the picture.
constexpr double Pi = 3.14159265358979323846;
constexpr Rgb LabelColour{255, 255, 255};
constexpr Rgb LabelBackground{24, 24, 24};

// Digits 0 to 9, 3 x 5, one row of three bits per entry, the top row first.
const unsigned char Font[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

double Radians(double degrees)
{
    return degrees * Pi / 180.0;
}

// The first pixel of a run `width` pixels wide centred on `at`.
int RunStart(double at, int width)
{
    // Positions count from the left edge of pixel 0, so a pixel's centre is at its index plus 0.5:
    // at 10.5, a width of 1 gives 10 and a width of 3 gives 9, for pixels 9 to 11.
    return static_cast<int>(std::lround(at - width / 2.0));
}

}  // namespace

// libjpeg's state, with the callbacks that let it write into a std::string. The callbacks get only
// libjpeg's own struct, so client_data leads back to this object. Before a libjpeg call that can
// fail, `failed` must be set by setjmp in a function that is still running.
struct SimulatedCamera::Encoder {
    jpeg_compress_struct compress{};
    jpeg_error_mgr errors{};
    jpeg_destination_mgr destination{};
    std::jmp_buf failed;
    char message[JMSG_LENGTH_MAX] = "";
    std::string* out = nullptr;
    // The picture's length, known once Finish has run; until then `out` is longer than what is
    // written.
    size_t used = 0;

    static Encoder& Of(j_common_ptr info) { return *static_cast<Encoder*>(info->client_data); }
    static void Fail(j_common_ptr info)
    {
        (*info->err->format_message)(info, Of(info).message);
        // libjpeg does not expect error_exit to return. The jump leads back to the C++ caller,
        // which throws there, so that no exception has to cross libjpeg's C code.
        std::longjmp(Of(info).failed, 1);
    }
    static void Start(j_compress_ptr info)
    {
        Encoder& encoder = Of(reinterpret_cast<j_common_ptr>(info));
        // Frames are alike in size: start from the room the last one had.
        encoder.out->resize(std::max<size_t>(encoder.out->capacity(), 65536));
        info->dest->next_output_byte = reinterpret_cast<JOCTET*>(&(*encoder.out)[0]);
        info->dest->free_in_buffer = encoder.out->size();
    }
    static boolean Grow(j_compress_ptr info)
    {
        Encoder& encoder = Of(reinterpret_cast<j_common_ptr>(info));
        const size_t full = encoder.out->size();
        // The whole buffer is full when libjpeg calls this. Doubling keeps what is written and
        // offers the new half: 65536 bytes become 131072, and writing goes on at offset 65536. The
        // pointer must be set anew because resize may move the string.
        encoder.out->resize(full * 2);
        info->dest->next_output_byte = reinterpret_cast<JOCTET*>(&(*encoder.out)[full]);
        info->dest->free_in_buffer = full;
        return TRUE;
    }
    static void Finish(j_compress_ptr info)
    {
        Encoder& encoder = Of(reinterpret_cast<j_common_ptr>(info));
        // Size less what is still free: 131072 with 31072 left is a picture of 100000 bytes.
        encoder.used = encoder.out->size() - info->dest->free_in_buffer;
    }
};

// Line, marker and digit sizes grow with the width: 640 pixels give lines of 1, markers of 13 and
// a font scale of 2; 1920 give 3, 40 and 6. fontScale_ is worked out from markerSide_, so it must
// stay declared after it.
SimulatedCamera::SimulatedCamera(const CameraGeometry& geometry, int quality)
    : geometry_(geometry), focalX_(geometry.FocalX()), focalY_(geometry.FocalY()), lineWidth_(1 + geometry.width / 960),
      markerSide_(std::max(6, geometry.width / 48)), fontScale_(std::max(1, markerSide_ / 6)), columnX_(geometry.width),
      rowY_(geometry.height), pixels_(static_cast<size_t>(geometry.width) * geometry.height * 3),
      encoder_(std::make_unique<Encoder>())
{
    // The 0.5 takes each pixel's centre: at a width of 640, column 0 lies 319.5 pixels left of the
    // axis and column 639 as far right. Rows count downwards but y points up, hence the swapped
    // order below.
    for (int i = 0; i < geometry.width; ++i)
        columnX_[i] = (i + 0.5 - geometry.width / 2.0) / focalX_;
    for (int j = 0; j < geometry.height; ++j)
        rowY_[j] = (geometry.height / 2.0 - (j + 0.5)) / focalY_;

    jpeg_compress_struct& info = encoder_->compress;
    info.err = jpeg_std_error(&encoder_->errors);
    encoder_->errors.error_exit = Encoder::Fail;
    // Set before jpeg_create_compress, which can already fail and keeps err and client_data when
    // it clears the rest.
    info.client_data = encoder_.get();
    if (setjmp(encoder_->failed)) {
        // The destructor does not run for a constructor that throws, so the compressor is released
        // here.
        jpeg_destroy_compress(&info);
        throw std::runtime_error(std::string("cannot set up the JPEG encoder: ") + encoder_->message);
    }
    jpeg_create_compress(&info);
    encoder_->destination.init_destination = Encoder::Start;
    encoder_->destination.empty_output_buffer = Encoder::Grow;
    encoder_->destination.term_destination = Encoder::Finish;
    info.dest = &encoder_->destination;
    info.image_width = static_cast<JDIMENSION>(geometry.width);
    info.image_height = static_cast<JDIMENSION>(geometry.height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // Needs the input colour space, and resets the other parameters, so quality and DCT method
    // must follow it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    info.dct_method = JDCT_ISLOW;
}

SimulatedCamera::~SimulatedCamera()
{
    jpeg_destroy_compress(&encoder_->compress);
}

const std::string& SimulatedCamera::Frame(Direction head)
{
    if (rendered_ && head.pan == last_.pan && head.tilt == last_.tilt)
        return jpeg_;
    // Should Encode throw, jpeg_ may be half written; the next call then draws again, even for the
    // same angles.
    rendered_ = false;
    Render(head);
    Encode();
    last_ = head;
    rendered_ = true;
    return jpeg_;
}

void SimulatedCamera::Render(Direction head)
{
    const double sinT = std::sin(Radians(head.tilt));
    const double cosT = std::cos(Radians(head.tilt));
    const int width = geometry_.width;
    // A row's ray rises above the horizon where y cos T + sin T > 0, the
    // same for every column: the camera does not roll.
    for (int j = 0; j < geometry_.height; ++j) {
        const Rgb colour = rowY_[j] * cosT + sinT > 0 ? SkyColour : GroundColour;
        unsigned char* pixel = &pixels_[static_cast<size_t>(j) * width * 3];
        for (int i = 0; i < width; ++i, pixel += 3) {
            pixel[0] = colour.r;
            pixel[1] = colour.g;
            pixel[2] = colour.b;
        }
    }
    // Parallels come first, so that they do not cut the pan 0 line's colour where they cross it.
    DrawParallels(sinT, cosT);
    DrawMeridians(sinT, cosT, head.pan);
    DrawMarkers(head);
}

// Lines of constant pan every 10 degrees, found row by row: the ray through
// (x, y, 1) points at pan P + atan2(x, cos T - y sin T).
void SimulatedCamera::DrawMeridians(double sinT, double cosT, double headPan)
{
    for (int k = -18; k < 18; ++k) {
        // Takes the difference the short way round: with the head at 175, the line at -180 is -355
        // degrees away, which becomes 5 to the right.
        const double offset = Radians(std::remainder(10.0 * k - headPan, 360.0));
        const double tanOffset = std::tan(offset);
        const double cosOffset = std::cos(offset);
        const Rgb colour = k == 0 ? PanZeroColour : GridColour;
        for (int j = 0; j < geometry_.height; ++j) {
            const double forward = cosT - rowY_[j] * sinT;
            // A tangent is the same for a pan and its opposite, so the sign decides which of the
            // two this row sees. A line behind the head shows only in rows whose ray has passed
            // straight up or down.
            if (forward * cosOffset <= 0)
                continue;
            const double u = geometry_.width / 2.0 + focalX_ * forward * tanOffset;
            // Near 90 degrees the tangent makes u enormous; this test also keeps such values from
            // the conversion to int.
            if (u < -lineWidth_ || u > geometry_.width + lineWidth_)
                continue;
            const int i = RunStart(u, lineWidth_);
            Fill(i, j, i + lineWidth_, j + 1, colour);
        }
    }
}

// Lines of constant tilt every 10 degrees, found column by column: the ray
// through (x, y, 1) has tilt t where (y cos T + sin T)^2 = tan^2 t (x^2 +
// (cos T - y sin T)^2), a quadratic in y, with y cos T + sin T of t's sign.
void SimulatedCamera::DrawParallels(double sinT, double cosT)
{
    // Tilt 0 is a straight line at y = -tan T, so it needs no quadratic: tilting the head up moves
    // it down the picture.
    const double horizon = geometry_.height / 2.0 + focalY_ * sinT / cosT;
    if (horizon > -lineWidth_ && horizon < geometry_.height + lineWidth_) {
        const int j = RunStart(horizon, lineWidth_);
        Fill(0, j, geometry_.width, j + lineWidth_, GridColour);
    }
    for (int k = -8; k <= 8; ++k) {
        if (k == 0)
            continue;
        const double slope = std::tan(Radians(10.0 * k));
        const double slope2 = slope * slope;
        // The terms of a y^2 + b y + c = 0. With a level head a is 1, b is 0 and c is -slope2 (x^2
        // + 1), so y is slope times sqrt(x^2 + 1) either way, and the lines bend away from the
        // horizon.
        const double a = cosT * cosT - slope2 * sinT * sinT;
        const double b = 2 * cosT * sinT * (1 + slope2);
        for (int i = 0; i < geometry_.width; ++i) {
            const double x = columnX_[i];
            const double c = sinT * sinT - slope2 * (x * x + cosT * cosT);
            double roots[2];
            int count = 0;
            // Happens when the head's tilt and the line's add up to 90 degrees, as 50 and 40 do.
            // The equation is then linear, and dividing by 2a would fail.
            if (std::fabs(a) < 1e-12) {
                roots[count++] = -c / b;
            } else {
                const double discriminant = b * b - 4 * a * c;
                if (discriminant < 0)
                    continue;
                const double root = std::sqrt(discriminant);
                roots[count++] = (-b + root) / (2 * a);
                roots[count++] = (-b - root) / (2 * a);
            }
            for (int r = 0; r < count; ++r) {
                // Squaring gives t and -t the same roots; each keeps those on its own side of the
                // horizon.
                if ((roots[r] * cosT + sinT) * slope <= 0)
                    continue;
                const double v = geometry_.height / 2.0 - focalY_ * roots[r];
                if (v < -lineWidth_ || v > geometry_.height + lineWidth_)
                    continue;
                const int j = RunStart(v, lineWidth_);
                Fill(i, j, i + 1, j + lineWidth_, GridColour);
            }
        }
    }
}

// Each marker a square patch centred on its projection, its number below.
void SimulatedCamera::DrawMarkers(Direction head)
{
    const int side = markerSide_;
    for (int n = 0; n < MarkerCount; ++n) {
        const ImagePoint point = Project(geometry_, head, MarkerDirection(n));
        // The margin of four sides lets a number still show when its patch has left the picture at
        // the top, and keeps far-off points from the conversion to int.
        if (!point.inFront || point.u < -4.0 * side || point.u > geometry_.width + 4.0 * side ||
            point.v < -4.0 * side || point.v > geometry_.height + 4.0 * side)
            continue;
        const int left = RunStart(point.u, side);
        const int top = RunStart(point.v, side);
        Fill(left, top, left + side, top + side, MarkerColour);
        DrawNumber(n, static_cast<int>(std::lround(point.u)), top + side + fontScale_);
    }
}

void SimulatedCamera::DrawNumber(int number, int centreX, int top)
{
    const std::string digits = std::to_string(number);
    const int f = fontScale_;
    const int count = static_cast<int>(digits.size());
    // A digit takes four cells, three for itself and one as a gap, and one more cell goes before
    // the first. At scale 2, \"12\" gets a box 18 pixels wide and 14 high. The number must not be
    // negative, as its characters index Font.
    const int boxWidth = count * 4 * f + f;
    const int left = centreX - boxWidth / 2;
    Fill(left, top, left + boxWidth, top + 7 * f, LabelBackground);
    for (int d = 0; d < count; ++d) {
        // Bit 4 is the left column: a row of 6 lights the first two of three.
        const unsigned char* glyph = Font[digits[d] - '0'];
        const int x0 = left + f + d * 4 * f;
        for (int row = 0; row < 5; ++row)
            for (int column = 0; column < 3; ++column)
                if (glyph[row] & (4 >> column))
                    Fill(x0 + column * f, top + f + row * f, x0 + column * f + f, top + f + row * f + f, LabelColour);
    }
}

void SimulatedCamera::Fill(int x0, int y0, int x1, int y1, Rgb colour)
{
    // x1 and y1 are not filled themselves: x from -3 to 2 paints columns 0 and 1. A rectangle
    // wholly outside leaves the loops nothing to do.
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, geometry_.width);
    y1 = std::min(y1, geometry_.height);
    for (int j = y0; j < y1; ++j) {
        unsigned char* pixel = &pixels_[(static_cast<size_t>(j) * geometry_.width + x0) * 3];
        for (int i = x0; i < x1; ++i, pixel += 3) {
            pixel[0] = colour.r;
            pixel[1] = colour.g;
            pixel[2] = colour.b;
        }
    }
}

void SimulatedCamera::Encode()
{
    jpeg_compress_struct& info = encoder_->compress;
    encoder_->out = &jpeg_;
    // longjmp runs no destructors, so the code from here to the end holds only plain values.
    if (setjmp(encoder_->failed)) {
        // Makes the compressor ready for another picture without setting it up again.
        jpeg_abort_compress(&info);
        throw std::runtime_error(std::string("cannot encode the picture: ") + encoder_->message);
    }
    jpeg_start_compress(&info, TRUE);
    const size_t stride = static_cast<size_t>(geometry_.width) * 3;
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = &pixels_[info.next_scanline * stride];
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    // Start and Grow left the string longer than the picture; only now is it the JPEG alone.
    jpeg_.resize(encoder_->used);
}

}  // namespace kirvane_sim

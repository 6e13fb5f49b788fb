// SPDX-License-Identifier: BSD-2-Clause
// The settings a refusal names must work: each producer, asked for a frame
// the tool refuses, is refused with its own setting named; run again with
// that setting, it writes a frame the tool decodes. A producer that is not
// installed skips its rows.
#include <gtest/gtest.h>

#include "support/tool_fixtures.h"

namespace {

using namespace toolfixtures;

// A 64 x 48 picture with colour everywhere, for every encoder to start from.
bytes ppm_picture() {
    // The header must agree with the loops below: 64 x 48 pixels of three bytes each, 9216 bytes
    // after the 13 of the header. The same size is checked again on the decoded output, so a
    // change here has to be made there and in the commands that ask for 64 x 48 themselves.
    const std::string head = "P6\n64 48\n255\n";
    bytes p(head.begin(), head.end());
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
            // The factors keep each sample inside a byte without wrapping: x * 4 reaches 252, y *
            // 5 reaches 235, and x ^ y stays below 64 because both operands do, so the third
            // sample reaches 252 as well.
            p.push_back(static_cast<uint8_t>(x * 4));
            p.push_back(static_cast<uint8_t>(y * 5));
            p.push_back(static_cast<uint8_t>((x ^ y) * 4));
        }
    }
    return p;
}

// An interpreter with Pillow (Debian's python3-pil), or empty.
std::string pillow_python() {
    // The interpreter found through PATH is tried first, then the system one, since a python3
    // earlier in PATH may lack a package installed for the system. The exit status of the import
    // decides.
    for (const char* py : {"python3", "/usr/bin/python3"}) {
        if (run_shell(std::string(py) + " -c 'import PIL' 2>/dev/null").status == 0) return py;
    }
    // The caller takes an empty result as a reason to skip the Pillow rows.
    return {};
}

// Both commands of a row run in the same directory, refused first, so the fixed one may start from
// src.ppm or from the bad.jpg just written.
struct producer_case {
    const char* name;
    const char* program;  // what must be installed; "pillow" for Pillow
    // The text up to the first space is also looked up as a program, so the command has to begin
    // with the program's name or with {py}.
    const char* refused;  // writes bad.jpg (from src.ppm)
    // Matched as an exact substring of what the tool prints, so rewording the tool's advice means
    // changing it here too.
    const char* hint;     // in the refusal's words
    const char* fixed;    // writes good.jpg with the named setting
};

// {py}: the interpreter with Pillow.
const producer_case cases[] = {
    {"cjpeg progressive", "cjpeg", "cjpeg -progressive src.ppm > bad.jpg",
     "cjpeg without -progressive", "cjpeg src.ppm > good.jpg"},
    {"jpegtran progressive", "jpegtran", "cjpeg -progressive src.ppm > bad.jpg",
     "or jpegtran (re-codes without loss)", "jpegtran bad.jpg > good.jpg"},
    {"cjpeg arithmetic", "cjpeg", "cjpeg -arithmetic src.ppm > bad.jpg",
     "cjpeg without -arithmetic", "cjpeg src.ppm > good.jpg"},
    {"jpegtran arithmetic", "jpegtran", "cjpeg -arithmetic src.ppm > bad.jpg",
     "or jpegtran (re-codes without loss)", "jpegtran bad.jpg > good.jpg"},
    {"cjpeg 4:1:1", "cjpeg", "cjpeg -sample 4x1 src.ppm > bad.jpg", "cjpeg -sample 2x2",
     "cjpeg -sample 2x2 src.ppm > good.jpg"},
    {"cjpeg RGB", "cjpeg", "cjpeg -rgb src.ppm > bad.jpg", "cjpeg without -rgb",
     "cjpeg src.ppm > good.jpg"},
    {"jpegenc RGB", "gst-launch-1.0",
     "gst-launch-1.0 -q videotestsrc num-buffers=1 ! video/x-raw,format=RGB,width=64,height=48 ! "
     "jpegenc ! filesink location=bad.jpg",
     "GStreamer video/x-raw,format=I420 before jpegenc",
     "gst-launch-1.0 -q videotestsrc num-buffers=1 ! video/x-raw,format=RGB,width=64,height=48 ! "
     "videoconvert ! video/x-raw,format=I420 ! jpegenc ! filesink location=good.jpg"},
    {"cjpeg 16-bit tables", "cjpeg", "cjpeg -quality 5 src.ppm > bad.jpg 2>/dev/null",
     "cjpeg -baseline", "cjpeg -quality 5 -baseline src.ppm > good.jpg 2>/dev/null"},
    // ImageMagick keeps a JPEG's sampling, interlace and colour space when
    // it writes one again: the setting is what changes them.
    {"ImageMagick 4:1:1", "convert-im6.q16", "convert-im6.q16 src.ppm -sampling-factor 4:1:1 bad.jpg",
     "ImageMagick -sampling-factor 4:2:0", "convert-im6.q16 bad.jpg -sampling-factor 4:2:0 good.jpg"},
    {"ImageMagick progressive", "convert-im6.q16",
     "convert-im6.q16 src.ppm -interlace JPEG bad.jpg", "ImageMagick -interlace none",
     "convert-im6.q16 bad.jpg -interlace none good.jpg"},
    {"ImageMagick CMYK", "convert-im6.q16", "convert-im6.q16 src.ppm -colorspace CMYK bad.jpg",
     "ImageMagick -colorspace sRGB", "convert-im6.q16 bad.jpg -colorspace sRGB good.jpg"},
    {"FFmpeg 4:4:0", "ffmpeg", "cjpeg -sample 1x2 src.ppm > bad.jpg", "FFmpeg -pix_fmt yuvj420p",
     "ffmpeg -nostdin -loglevel error -y -i bad.jpg -pix_fmt yuvj420p good.jpg"},
    {"FFmpeg CMYK", "ffmpeg", "convert-im6.q16 src.ppm -colorspace CMYK bad.jpg",
     "FFmpeg -pix_fmt yuvj420p",
     "ffmpeg -nostdin -loglevel error -y -i bad.jpg -pix_fmt yuvj420p good.jpg"},
    {"FFmpeg lossless", "ffmpeg", "ffmpeg -nostdin -loglevel error -y -i src.ppm -c:v ljpeg bad.jpg",
     "FFmpeg -c:v mjpeg (not ljpeg)",
     "ffmpeg -nostdin -loglevel error -y -i src.ppm -c:v mjpeg good.jpg"},
    {"jpegenc 4:1:1", "gst-launch-1.0",
     "gst-launch-1.0 -q videotestsrc num-buffers=1 ! video/x-raw,format=Y41B,width=64,height=48 ! "
     "jpegenc ! filesink location=bad.jpg",
     "GStreamer video/x-raw,format=I420 before jpegenc",
     "gst-launch-1.0 -q videotestsrc num-buffers=1 ! video/x-raw,format=Y41B,width=64,height=48 ! "
     "videoconvert ! video/x-raw,format=I420 ! jpegenc ! filesink location=good.jpg"},
    {"Pillow progressive", "pillow",
     "{py} -c \"from PIL import Image; Image.open('src.ppm').save('bad.jpg', progressive=True)\"",
     "Pillow without progressive=True",
     "{py} -c \"from PIL import Image; Image.open('src.ppm').save('good.jpg')\""},
    {"Pillow CMYK", "pillow",
     "{py} -c \"from PIL import Image; Image.open('src.ppm').convert('CMYK').save('bad.jpg')\"",
     "Pillow convert(\"RGB\")",
     "{py} -c \"from PIL import Image; Image.open('bad.jpg').convert('RGB').save('good.jpg')\""},
};

// Replaces each {py}; a command without one comes back unchanged. The search restarts at the
// beginning after every replacement, so py must not itself contain {py}, or the loop would not
// end.
std::string with_python(std::string command, const std::string& py) {
    for (size_t at; (at = command.find("{py}")) != std::string::npos;) command.replace(at, 4, py);
    return command;
}

TEST(ProducerSettings, EachNamedSettingWritesAFrameTheToolDecodes) {
    REQUIRE_TOOL();
    const std::string py = pillow_python();
    int tried = 0;
    for (const producer_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program = c.program;
        // Pillow is a module and not a program, so its rows depend on the interpreter found above.
        if (program == "pillow" ? py.empty() : !have_program(program)) continue;
        // A row whose refused frame comes from another producer needs it too.
        const std::string first = std::string(c.refused).substr(0, std::string(c.refused).find(' '));
        // For example, "FFmpeg CMYK" needs ffmpeg for the fix but convert-im6.q16 for the refused
        // frame. Rows starting with {py} were settled by the check before.
        if (first != "{py}" && !have_program(first)) continue;
        ++tried;
        // A fresh directory for each row, so that a bad.jpg or good.jpg left by an earlier
        // producer cannot stand in for one this row failed to write.
        temp_dir t;
        write_file(t.path("src.ppm"), ppm_picture());
        const std::string in_dir = "cd " + quote(t.dir) + " && ";
        // A producer that is installed but fails ends the whole test here, later rows included,
        // whereas the EXPECT checks below let the loop go on.
        ASSERT_EQ(run_shell(in_dir + with_python(c.refused, py)).status, 0);
        const run_result refused = run_shell(quote(tool_path) + " info " + quote(t.path("bad.jpg")));
        // Both streams are joined, so the checks hold whichever one carries the refusal.
        const std::string said = refused.out + refused.err;
        EXPECT_NE(said.find("refused, DEC_ERR_"), std::string::npos) << said;
        EXPECT_NE(said.find(c.hint), std::string::npos) << said;

        ASSERT_EQ(run_shell(in_dir + with_python(c.fixed, py)).status, 0);
        const run_result decoded = run_shell(quote(tool_path) + " decode -q " +
                                             quote(t.path("good.jpg")) + " -o " +
                                             quote(t.path("good.y4m")));
        EXPECT_EQ(decoded.status, 0) << decoded.err;
        const y4m_file y = parse_y4m(read_file(t.path("good.y4m")));
        // One frame of 64 x 48 is expected from every row: the picture has that size, and the
        // GStreamer rows request it with num-buffers=1.
        EXPECT_TRUE(y.ok && y.width == 64 && y.height == 48 && y.frames.size() == 1);
    }
    // Counted only after both program checks, so the test is reported as skipped when no row could
    // run, and a single usable row is enough for a real result.
    if (tried == 0) GTEST_SKIP() << "none of cjpeg, ImageMagick, FFmpeg, GStreamer, Pillow is installed";
}

}  // namespace

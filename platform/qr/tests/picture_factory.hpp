// Pictures made at test time: QR codes from the qrencode program, composed
// and written back as PNG, JPEG or TIFF with the same libraries the reader
// uses, and bare PNG headers for size rules.
#pragma once

#include <png.h>
#include <stdio.h>
#include <jpeglib.h>
#include <tiffio.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zavo/qr/image_reader.hpp"

namespace zavo::qr::testing {

using Bytes = std::vector<std::uint8_t>;

// A file that can't be opened gives an empty result, the same as an empty file.
inline Bytes readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void writeAll(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A scratch directory removed at the end of the test.
struct ScratchDirectory {
    // Members of a fixture are destroyed after each test, so files placed here don't carry over to
    // the next one.
    std::filesystem::path path;
    ScratchDirectory() {
        char pattern[] = "/tmp/zavo-qr-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~ScratchDirectory() { std::filesystem::remove_all(path); }
};

// qrencode's PNG of `text` (module size 6, margin 4). Empty when qrencode fails.
inline Bytes qrencodePNG(const std::string& text, const std::filesystem::path& scratch) {
    // The text goes through a file and not the command line, so quotes and line breaks in it need
    // no escaping.
    const auto input = scratch / "payload.txt";
    const auto output = scratch / "code.png";
    {
        // The inner block closes the stream, which writes the text out before qrencode reads the
        // file.
        std::ofstream out(input, std::ios::binary);
        out << text;
    }
    // Level L is the lowest error correction, and -8 encodes the text as bytes. Only the scratch
    // paths end up between the quotes.
    const std::string command = "qrencode -r '" + input.string() + "' -s 6 -m 4 -l L -8 -o '" + output.string() + "'";
    // A missing program also gives a non-zero status through the shell, so it ends here too.
    if (std::system(command.c_str()) != 0) return {};
    return readAll(output);
}

// 255 is white, which gives codes pasted on top the light surround that detection needs.
inline LuminanceImage blank(int width, int height) {
    return LuminanceImage{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height, 255)};
}

// Copies without clipping, so the caller must make the canvas large enough: a picture 100 wide at
// x0 = 10 needs at least 110 columns. Both images are row by row, each with its own width as the
// row step.
inline void paste(LuminanceImage& canvas, const LuminanceImage& picture, int x0, int y0) {
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            canvas.pixels[static_cast<std::size_t>(y0 + y) * canvas.width + x0 + x] =
                picture.pixels[static_cast<std::size_t>(y) * picture.width + x];
}

// libpng's write callback. The target vector is the pointer given to png_set_write_fn.
inline void appendToVector(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

inline Bytes encodePNG(const LuminanceImage& image) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handler of its own, libpng's default one jumps back here, and the half-written
    // picture is given up as an empty result.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, appendToVector, nullptr);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < image.height; ++y)
        png_write_row(png, const_cast<png_bytep>(image.pixels.data() + static_cast<std::size_t>(y) * image.width));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Compresses to a grey JPEG in memory. Errors use libjpeg's standard handler, which ends the
// process; that differs from the reader's handler.
inline Bytes encodeJPEG(const LuminanceImage& image) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    // A null buffer with size 0 tells libjpeg to allocate the output itself, and the caller then
    // has to free it.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(image.width);
    info.image_height = static_cast<JDIMENSION>(image.height);
    info.input_components = 1;
    // Must be set before jpeg_set_defaults, which chooses its parameters from the input colour
    // space.
    info.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    // JPEG is lossy; a quality this high keeps the edges of the code's modules sharp.
    jpeg_set_quality(&info, 95, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + static_cast<std::size_t>(info.next_scanline) * image.width);
        jpeg_write_scanlines(&info, &row, 1);
    }
    // The buffer pointer and size are final only after this call, so the copy has to come later.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// Goes through a file in the scratch directory, and each call overwrites the one before. An empty
// result means the file couldn't be created.
inline Bytes encodeTIFF(const LuminanceImage& image, const std::filesystem::path& scratch) {
    const auto path = scratch / "picture.tiff";
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff) return {};
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.height));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Puts the whole picture in a single strip.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(image.height));
    for (int y = 0; y < image.height; ++y)
        TIFFWriteScanline(tiff, const_cast<std::uint8_t*>(image.pixels.data() + static_cast<std::size_t>(y) * image.width),
                          static_cast<uint32_t>(y), 0);
    // Closing writes out the remaining data and the TIFF directory, so the file must not be read
    // back before this.
    TIFFClose(tiff);
    return readAll(path);
}

// A PNG whose header claims width × height; its pixel data is a stub, so
// only a header read succeeds.
inline Bytes pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
    Bytes out{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    // Appends one chunk: length, type, data, checksum. The length counts the data alone, while the
    // checksum covers type and data.
    auto chunk = [&](const char* type, const Bytes& data) {
        // Writes the highest byte first, as PNG requires: 8192 is 0x2000 and becomes 0, 0, 32, 0.
        auto be32 = [&](std::uint32_t v) {
            for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
        };
        be32(static_cast<std::uint32_t>(data.size()));
        Bytes typed(type, type + 4);
        typed.insert(typed.end(), data.begin(), data.end());
        out.insert(out.end(), typed.begin(), typed.end());
        be32(static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
    };
    Bytes ihdr;
    for (std::uint32_t v : {width, height})
        for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
    // Completes the 13 bytes of IHDR after the two sizes: 8 bits per sample, greyscale, then zero
    // for compression, filter and interlace.
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
    chunk("IHDR", ihdr);
    // Eight bytes of data whatever size was claimed. The chunk's own length and checksum are
    // right, so only decoding the pixels can fail.
    chunk("IDAT", Bytes{0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    chunk("IEND", {});
    return out;
}

}  // namespace zavo::qr::testing

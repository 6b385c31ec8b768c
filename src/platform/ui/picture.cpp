// Decoders of the picture files that the banner may be: JPEG through libjpeg's IJG API,
// and uncompressed Windows bitmaps read by hand. Both check every size against the bytes
// that are there and throw Exception on damaged data.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "platform/exception.h"
#include "platform/ui/components.h"

namespace kel::ui {

namespace {

// Larger pictures are refused rather than allocated: a banner is a few hundred pixels wide.
constexpr int kMaxSide = 16384;
constexpr int64_t kMaxPixels = 32 * 1024 * 1024;

bool SizeAcceptable(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide && width * height <= kMaxPixels;
}

// ---- JPEG ----

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back
// into DecodeJpegInto, which then throws. Warnings about corrupt data (a truncated file
// among them) count as errors too, so that no half-grey picture is shown as good.
struct JpegErrors {
  jpeg_error_mgr manager;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void JpegErrorExit(j_common_ptr info) {
  JpegErrors* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  longjmp(errors->jump, 1);
}

void JpegEmitMessage(j_common_ptr info, int level) {
  if (level < 0) JpegErrorExit(info);
}

// Holds no object with a destructor between setjmp and the calls that may jump back.
// Returns false with errors.message set on failure.
bool DecodeJpegInto(jpeg_decompress_struct& info, JpegErrors& errors, const uint8_t* data, size_t size,
                    TPicture& picture) {
  if (setjmp(errors.jump)) return false;
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, const_cast<unsigned char*>(data), static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  if (!SizeAcceptable(info.image_width, info.image_height)) {
    std::snprintf(errors.message, sizeof errors.message, "picture of %u x %u pixels is too large",
                  static_cast<unsigned>(info.image_width), static_cast<unsigned>(info.image_height));
    return false;
  }
  jpeg_start_decompress(&info);
  if (info.output_components != 3) {
    std::snprintf(errors.message, sizeof errors.message, "unexpected colour components");
    return false;
  }
  picture.Width = static_cast<int>(info.output_width);
  picture.Height = static_cast<int>(info.output_height);
  picture.Rgb.resize(static_cast<size_t>(picture.Width) * picture.Height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = picture.Rgb.data() + static_cast<size_t>(info.output_scanline) * picture.Width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  return true;
}

// ---- BMP ----

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Has(uint64_t offset, uint64_t count) const { return offset <= size_ && count <= size_ - offset; }
  uint32_t U32(size_t offset) const {
    return data_[offset] | data_[offset + 1] << 8 | data_[offset + 2] << 16 | static_cast<uint32_t>(data_[offset + 3]) << 24;
  }
  uint16_t U16(size_t offset) const { return static_cast<uint16_t>(data_[offset] | data_[offset + 1] << 8); }
  const uint8_t* At(size_t offset) const { return data_ + offset; }

 private:
  const uint8_t* data_;
  size_t size_;
};

[[noreturn]] void InvalidBitmap() { throw Exception("Bitmap image is not valid"); }

constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;

}  // namespace

TPicture DecodeJpeg(const uint8_t* data, size_t size) {
  if (data == nullptr || size == 0) throw Exception("JPEG picture is not valid (no data)");
  jpeg_decompress_struct info;
  JpegErrors errors;
  std::memset(&info, 0, sizeof info);
  std::memset(&errors, 0, sizeof errors);
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = JpegErrorExit;
  errors.manager.emit_message = JpegEmitMessage;
  TPicture picture;
  bool ok = DecodeJpegInto(info, errors, data, size, picture);
  jpeg_destroy_decompress(&info);
  if (!ok) throw Exception(std::string("JPEG picture is not valid (") + errors.message + ")");
  return picture;
}

// Reads uncompressed bitmaps of 8 bits with a palette, 24 and 32 bits per pixel, stored
// bottom-up (positive height) or top-down (negative height).
TPicture DecodeBmp(const uint8_t* data, size_t size) {
  if (data == nullptr) InvalidBitmap();
  ByteReader in(data, size);
  if (!in.Has(0, 18) || data[0] != 'B' || data[1] != 'M') InvalidBitmap();
  const uint32_t pixel_offset = in.U32(10);
  const uint32_t header_size = in.U32(14);
  if (header_size < 40 || !in.Has(14, header_size)) InvalidBitmap();
  const int64_t width = static_cast<int32_t>(in.U32(18));
  const int64_t raw_height = static_cast<int32_t>(in.U32(22));
  const bool top_down = raw_height < 0;
  const int64_t height = top_down ? -raw_height : raw_height;
  const int bits = in.U16(28);
  const uint32_t compression = in.U32(30);
  uint32_t colours_used = in.U32(46);
  if (in.U16(26) != 1 || !SizeAcceptable(width, height)) InvalidBitmap();
  if (bits != 8 && bits != 24 && bits != 32) InvalidBitmap();

  if (compression == kBiBitfields && bits == 32) {
    // Only the usual layout, blue in the lowest byte. The masks follow a 40-byte header
    // and stand at the same place inside the longer ones.
    const size_t masks = 14 + 40;
    if (!in.Has(masks, 12) || in.U32(masks) != 0xFF0000 || in.U32(masks + 4) != 0xFF00 || in.U32(masks + 8) != 0xFF)
      InvalidBitmap();
  } else if (compression != kBiRgb) {
    InvalidBitmap();
  }

  const uint8_t* palette = nullptr;
  if (bits == 8) {
    if (colours_used == 0) colours_used = 256;
    if (colours_used > 256 || !in.Has(14 + uint64_t{header_size}, uint64_t{colours_used} * 4)) InvalidBitmap();
    palette = in.At(14 + header_size);
  }

  const uint64_t stride = (static_cast<uint64_t>(width) * bits + 31) / 32 * 4;
  if (!in.Has(pixel_offset, stride * height)) InvalidBitmap();

  TPicture picture;
  picture.Width = static_cast<int>(width);
  picture.Height = static_cast<int>(height);
  picture.Rgb.resize(static_cast<size_t>(width * height * 3));
  for (int64_t y = 0; y < height; ++y) {
    const int64_t stored_row = top_down ? y : height - 1 - y;
    const uint8_t* src = in.At(pixel_offset + static_cast<size_t>(stored_row * stride));
    uint8_t* dst = picture.Rgb.data() + y * width * 3;
    for (int64_t x = 0; x < width; ++x, dst += 3) {
      if (bits == 8) {
        const uint8_t index = src[x];
        if (index >= colours_used) InvalidBitmap();
        const uint8_t* entry = palette + index * 4;
        dst[0] = entry[2], dst[1] = entry[1], dst[2] = entry[0];
      } else {
        const uint8_t* pixel = src + x * (bits / 8);
        dst[0] = pixel[2], dst[1] = pixel[1], dst[2] = pixel[0];
      }
    }
  }
  return picture;
}

}  // namespace kel::ui

/*
 * Picks Brotli or gzip from an Accept-Encoding header and compresses with it, either a whole body
 * in one call or a stream piece by piece. Both ways use the fastest settings of the two libraries
 * and throw InvalidOperationException when a library call fails. A StreamCompressor keeps one
 * encoder across its process calls, and the call with last set writes the end of the stream.
 */
#include "server/web/compression.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <charconv>

#include "native/errors.hpp"
#include "server/web/http_message.hpp"

namespace Halyard::Web {

namespace {

// The q-value of one coding in Accept-Encoding (0 when absent or refused); "*" stands for others.
double qualityOf(std::string_view header, std::string_view coding) {
  double star = 0;
  bool sawStar = false;
  while (!header.empty()) {
    const auto comma = header.find(',');
    auto item = header.substr(0, comma);
    // The rest is cut off before the item is parsed; after the last item it becomes empty, which
    // ends the loop.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const auto semi = item.find(';');
    auto name = item.substr(0, semi);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    double q = 1;
    if (semi != std::string_view::npos) {
      auto params = item.substr(semi + 1);
      while (!params.empty() && params.front() == ' ') params.remove_prefix(1);
      if (params.starts_with("q=")) {
        params.remove_prefix(2);
        double v = 0;
        const auto [end, ec] = std::from_chars(params.data(), params.data() + params.size(), v);
        // An unreadable q counts as 0, so the coding is treated as refused.
        q = ec == std::errc() ? v : 0;
      }
    }
    // A coding named outright beats "*" wherever it stands: with "*;q=0.5, br;q=0", br gets 0 and
    // gzip gets 0.5.
    if (equalsIgnoreCase(name, coding)) return q;
    if (name == "*") {
      star = q;
      sawStar = true;
    }
  }
  return sawStar ? star : 0;
}

}  // namespace

std::optional<ContentCoding> chooseCoding(std::string_view acceptEncoding) {
  const double br = qualityOf(acceptEncoding, "br");
  const double gz = qualityOf(acceptEncoding, "gzip");
  if (br <= 0 && gz <= 0) return std::nullopt;
  // A tie goes to Brotli: "gzip, br" gives 1 and 1, so Brotli, while "gzip, br;q=0.5" gives gzip.
  return br >= gz ? ContentCoding::Brotli : ContentCoding::Gzip;
}

std::string_view codingName(ContentCoding coding) noexcept { return coding == ContentCoding::Brotli ? "br" : "gzip"; }

std::string compressBody(std::string_view body, ContentCoding coding) {
  std::string out;
  if (coding == ContentCoding::Brotli) {
    std::size_t size = BrotliEncoderMaxCompressedSize(body.size());
    // Brotli returns 0 when the bound does not fit in size_t.
    if (size == 0) size = body.size() + 1024;
    out.resize(size);
    // size goes in as the room available and comes back as the bytes written, which the resize
    // below relies on.
    if (!BrotliEncoderCompress(0, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                               reinterpret_cast<const std::uint8_t*>(body.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
      throw InvalidOperationException("Brotli compression failed");
    }
    out.resize(size);
    return out;
  }
  z_stream stream{};
  // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of its own format.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw InvalidOperationException("gzip compression failed");
  }
  // The bound leaves room for a single deflate call with Z_FINISH to complete; anything but
  // Z_STREAM_END is therefore a failure.
  out.resize(deflateBound(&stream, static_cast<uLong>(body.size())) + 32);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  const auto written = stream.total_out;
  // Released before the result is checked, so the throw below does not leak the encoder.
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw InvalidOperationException("gzip compression failed");
  out.resize(written);
  return out;
}

struct StreamCompressor::State {
  ContentCoding coding;
  BrotliEncoderState* brotli = nullptr;
  // Zeroed so that deflateInit2 finds null allocator fields and uses its defaults. zlib's internal
  // state points back to this struct, so it must keep its address, which the heap-held State
  // ensures.
  z_stream zlib{};
  bool finished = false;
};

StreamCompressor::StreamCompressor(ContentCoding coding) : state_(std::make_unique<State>()) {
  state_->coding = coding;
  if (coding == ContentCoding::Brotli) {
    state_->brotli = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state_->brotli || !BrotliEncoderSetParameter(state_->brotli, BROTLI_PARAM_QUALITY, 0)) {
      // The destructor does not run when a constructor throws, so the instance is freed here.
      if (state_->brotli) BrotliEncoderDestroyInstance(state_->brotli);
      throw InvalidOperationException("Brotli compression failed");
    }
  } else if (deflateInit2(&state_->zlib, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw InvalidOperationException("gzip compression failed");
  }
}

StreamCompressor::~StreamCompressor() {
  if (state_->coding == ContentCoding::Brotli) {
    BrotliEncoderDestroyInstance(state_->brotli);
  } else {
    deflateEnd(&state_->zlib);
  }
}

// Appends to out and leaves what is already there. Without last, the encoder may hold input back,
// so a call can add nothing.
void StreamCompressor::process(std::string_view input, bool last, std::string& out) {
  if (state_->finished) return;
  constexpr std::size_t kStep = 16 * 1024;
  if (state_->coding == ContentCoding::Brotli) {
    auto* next = reinterpret_cast<const std::uint8_t*>(input.data());
    std::size_t available = input.size();
    const auto op = last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
    while (true) {
      const auto before = out.size();
      out.resize(before + kStep);
      std::size_t room = kStep;
      auto* to = reinterpret_cast<std::uint8_t*>(out.data() + before);
      if (!BrotliEncoderCompressStream(state_->brotli, op, &available, &next, &room, &to, nullptr)) {
        throw InvalidOperationException("Brotli compression failed");
      }
      // Trims the unused part of the step: if 100 bytes were written, room is 16284 and out grows
      // by 100.
      out.resize(before + kStep - room);
      if (last ? BrotliEncoderIsFinished(state_->brotli) != 0
               : available == 0 && !BrotliEncoderHasMoreOutput(state_->brotli)) {
        break;
      }
    }
  } else {
    auto& z = state_->zlib;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    while (true) {
      const auto before = out.size();
      out.resize(before + kStep);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + before);
      z.avail_out = static_cast<uInt>(kStep);
      const int rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.resize(before + kStep - z.avail_out);
      if (rc == Z_STREAM_END) break;
      // Z_BUF_ERROR only means no progress was possible, as when the previous round took all input
      // and exactly filled its step.
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw InvalidOperationException("gzip compression failed");
      // A full step may hide pending output, so the loop ends only once input is used up and room
      // is left over.
      if (!last && z.avail_in == 0 && z.avail_out != 0) break;
    }
  }
  // After the last piece, further calls return at once and add nothing.
  state_->finished = last;
}

}  // namespace Halyard::Web

#include "http/chunked_body.h"

#include <algorithm>

#include "http/ascii.h"

namespace tovrin {

namespace {

// Bytes allowed in an extension or a trailer value: tab, visible ASCII,
// blank and 0x80 to 0xFF. A stray CR or other control byte is refused.
bool isLineText(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

constexpr uint64_t kMaxSize = UINT64_C(0x7FFFFFFFFFFFFFFF);

}  // namespace

// Line ends of size and trailer lines are LF with an optional CR before it,
// as in the header block. The end of chunk data is exactly CRLF: its position
// is fixed by the size, and anything else there means the framing is not what
// the client thinks it is.
ChunkedBodyDecoder::Status ChunkedBodyDecoder::feed(std::string_view data, size_t& consumed, uint64_t& dataBytes) {
  if (state_ == State::Done) return Status::Done;
  if (state_ == State::Error) return Status::Error;
  if (state_ == State::TooLarge) return Status::TooLarge;

  // Never more than the wire limit allows: the byte that reaches it is the
  // last one looked at.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), maxWire_ - wire_));
  size_t i = 0;
  // Ends this call having consumed i bytes, with `st` unless a limit was
  // reached on the way.
  auto stop = [&](Status st) {
    consumed += i;
    wire_ += i;
    if (st != Status::Error && (wire_ >= maxWire_ || data_ >= maxData_)) st = Status::TooLarge;
    if (st == Status::Done) state_ = State::Done;
    else if (st == Status::Error)
      state_ = State::Error;
    else if (st == Status::TooLarge)
      state_ = State::TooLarge;
    return st;
  };
  auto fail = [&] { return stop(Status::Error); };

  while (i < n) {
    if (state_ == State::Data) {
      uint64_t take = std::min<uint64_t>({remaining_, n - i, maxData_ - data_});
      i += static_cast<size_t>(take);
      remaining_ -= take;
      data_ += take;
      dataBytes += take;
      if (data_ >= maxData_) return stop(Status::TooLarge);
      if (remaining_ == 0) state_ = State::DataCr;
      continue;
    }

    unsigned char c = static_cast<unsigned char>(data[i]);
    bool inSizeLine = state_ == State::SizeStart || state_ == State::Size || state_ == State::SizeBlank ||
                      state_ == State::Extension || state_ == State::SizeLf;
    bool inTrailer = state_ == State::TrailerStart || state_ == State::TrailerName || state_ == State::TrailerValue ||
                     state_ == State::TrailerLf || state_ == State::FinalLf;
    if (inSizeLine || inTrailer) {
      if (++lineBytes_ > kMaxLineBytes) return fail();
    }
    if (inTrailer && ++trailerBytes_ > kMaxTrailerBytes) return fail();

    bool lineEnd = false;  // this byte ends a size line
    switch (state_) {
      case State::SizeStart:
      case State::Size: {
        int d = hexDigitValue(c);
        if (d >= 0) {
          if (size_ > (kMaxSize - static_cast<uint64_t>(d)) / 16) return fail();
          size_ = size_ * 16 + static_cast<uint64_t>(d);
          state_ = State::Size;
        } else if (state_ == State::SizeStart) {
          return fail();
        } else if (isOws(c)) {
          state_ = State::SizeBlank;
        } else if (c == ';') {
          state_ = State::Extension;
        } else if (c == '\r') {
          state_ = State::SizeLf;
        } else if (c == '\n') {
          lineEnd = true;
        } else {
          return fail();
        }
        break;
      }
      case State::SizeBlank:
        if (c == ';') state_ = State::Extension;
        else if (c == '\r')
          state_ = State::SizeLf;
        else if (c == '\n')
          lineEnd = true;
        else if (c != ' ' && c != '\t')
          return fail();
        break;
      case State::Extension:
        if (c == '\r') state_ = State::SizeLf;
        else if (c == '\n')
          lineEnd = true;
        else if (!isLineText(c))
          return fail();
        break;
      case State::SizeLf:
        if (c != '\n') return fail();
        lineEnd = true;
        break;
      case State::DataCr:
        if (c != '\r') return fail();
        state_ = State::DataLf;
        break;
      case State::DataLf:
        if (c != '\n') return fail();
        state_ = State::SizeStart;
        break;
      case State::TrailerStart:
        if (c == '\r') {
          state_ = State::FinalLf;
        } else if (c == '\n') {
          ++i;
          return stop(Status::Done);
        } else if (isTokenChar(c)) {
          state_ = State::TrailerName;
        } else {
          // Includes a leading blank: folded trailer lines are not accepted.
          return fail();
        }
        break;
      case State::TrailerName:
        if (c == ':') state_ = State::TrailerValue;
        else if (!isTokenChar(c))
          return fail();
        break;
      case State::TrailerValue:
        if (c == '\r') {
          state_ = State::TrailerLf;
        } else if (c == '\n') {
          state_ = State::TrailerStart;
          lineBytes_ = 0;
        } else if (!isLineText(c)) {
          return fail();
        }
        break;
      case State::TrailerLf:
        if (c != '\n') return fail();
        state_ = State::TrailerStart;
        lineBytes_ = 0;
        break;
      case State::FinalLf:
        if (c != '\n') return fail();
        ++i;
        return stop(Status::Done);
      case State::Data:
      case State::Done:
      case State::Error:
      case State::TooLarge: break;  // handled above
    }
    ++i;

    if (lineEnd) {
      lineBytes_ = 0;
      if (size_ == 0) {
        state_ = State::TrailerStart;
      } else {
        remaining_ = size_;
        size_ = 0;
        state_ = State::Data;
      }
    }
  }
  return stop(Status::NeedMore);
}

}  // namespace tovrin

#pragma once
// A layer under the WebSocket stream that holds the peer's close frame to RFC
// 6455 section 7.4. Beast echoes every close code from 3000 up (5000 and 65535
// too) and answers a close reason that is not UTF-8 with 1002; the answer must
// be 1002 for a code that is not allowed on the wire and 1007 for such a
// reason. Reads pass through and are only watched; the one close frame that
// answers the peer's goes out with that code. Included only by
// websocket_impl.hpp.

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/detail/utf8_checker.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace vasmid::net::detail {

// Close codes a peer may send: 1000-1003 and 1007-1011 as RFC 6455 defines
// them, 1012 and 1013 as registered since, 3000-4999 for registered and
// private use. Never 0-999, 1004-1006, 1014-2999 or 5000 and up.
inline bool close_code_allowed(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

// Follows the frames that a client sends, byte by byte as they arrive, up to
// its close frame, and judges that frame. Frames Beast fails anyway (unmasked,
// a close frame that is not final, has a reserved bit set or is over 125
// bytes) end the watch.
class CloseFrameWatch {
 public:
  void feed(const unsigned char* p, std::size_t n) {
    while (n > 0 && state_ != State::done) {
      if (state_ == State::head) {
        const std::size_t take = std::min(n, need_ - have_);
        std::memcpy(head_.data() + have_, p, take);
        have_ += take;
        p += take;
        n -= take;
        if (have_ == 2 && need_ == 2) {
          if ((head_[1] & 0x80) == 0) {
            state_ = State::done;
            return;
          }
          const unsigned len7 = head_[1] & 0x7F;
          need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
        }
        if (have_ == need_) start_payload();
      } else {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
        if (is_close_) {
          for (std::size_t i = 0; i < take; ++i)
            close_payload_ += static_cast<char>(p[i] ^ mask_[close_payload_.size() % 4]);
        }
        p += take;
        n -= take;
        remaining_ -= take;
        if (remaining_ == 0) end_frame();
      }
    }
  }

  // The code that must answer the peer's close frame, or 0 while there is
  // none or it needs no other answer than Beast's.
  std::uint16_t answer() const { return answer_; }

 private:
  enum class State { head, payload, done };

  void start_payload() {
    std::uint64_t length = head_[1] & 0x7F;
    std::size_t at = 2;
    if (length >= 126) {
      const std::size_t bytes = length == 126 ? 2 : 8;
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | head_[at + i];
      at += bytes;
    }
    std::memcpy(mask_.data(), head_.data() + at, 4);
    is_close_ = (head_[0] & 0x0F) == 0x8;
    // Not final, a reserved bit set or over 125 bytes: Beast fails the frame
    // itself with 1002, which stands whatever the payload holds.
    if (is_close_ && (head_[0] != 0x88 || length > 125)) {
      state_ = State::done;
      return;
    }
    remaining_ = length;
    have_ = 0;
    need_ = 2;
    state_ = State::payload;
    if (remaining_ == 0) end_frame();
  }

  void end_frame() {
    if (!is_close_) {
      state_ = State::head;
      return;
    }
    state_ = State::done;  // nothing after a close frame counts
    if (close_payload_.empty()) return;
    if (close_payload_.size() == 1) {
      answer_ = 1002;
      return;
    }
    const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(close_payload_[0]) << 8) |
                                                 static_cast<unsigned char>(close_payload_[1]));
    if (!close_code_allowed(code)) {
      answer_ = 1002;
    } else if (!boost::beast::websocket::detail::check_utf8(close_payload_.data() + 2, close_payload_.size() - 2)) {
      // Beast's own UTF-8 rule, the one it holds text frames to.
      answer_ = 1007;
    }
  }

  State state_ = State::head;
  std::array<unsigned char, 14> head_{};
  std::size_t have_ = 0;
  std::size_t need_ = 2;
  std::array<unsigned char, 4> mask_{};
  bool is_close_ = false;
  std::uint64_t remaining_ = 0;
  std::string close_payload_;
  std::uint16_t answer_ = 0;
};

// The layer: websocket::stream<CloseCheck<Next>>, directly under the stream.
// Lives on the loop thread inside the stream, which never moves it while an
// operation runs.
template <class Next>
class CloseCheck {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  // The stream's arguments go to the next layer.
  template <class... Args>
  explicit CloseCheck(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
        ReadOp<Buffers>{this, buffers}, token, next_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
        WriteOp<Buffers>{this, buffers}, token, next_);
  }

 private:
  template <class Buffers>
  struct ReadOp {
    CloseCheck* layer;
    Buffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        layer->next_.async_read_some(buffers, std::move(self));
        return;
      }
      std::size_t left = n;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); left > 0 && it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        const boost::asio::mutable_buffer b(*it);
        const std::size_t k = std::min(left, b.size());
        layer->watch_.feed(static_cast<const unsigned char*>(b.data()), k);
        left -= k;
      }
      self.complete(ec, n);
    }
  };

  template <class Buffers>
  struct WriteOp {
    CloseCheck* layer;
    Buffers buffers;
    bool started = false;
    std::size_t replaced = 0;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        replaced = layer->replace_close(buffers);
        if (replaced != 0) {
          boost::asio::async_write(layer->next_, boost::asio::buffer(layer->answer_frame_), std::move(self));
        } else {
          layer->next_.async_write_some(buffers, std::move(self));
        }
        return;
      }
      self.complete(ec, replaced != 0 && !ec ? replaced : n);
    }
  };

  // When the buffers hold exactly one close frame of this side and the peer's
  // close needs another answer: puts the frame that goes out instead into
  // answer_frame_ and returns the size of the one it stands for; else 0.
  template <class Buffers>
  std::size_t replace_close(const Buffers& buffers) {
    const std::uint16_t code = watch_.answer();
    if (code == 0) return 0;
    unsigned char head[2];
    if (boost::asio::buffer_copy(boost::asio::buffer(head), buffers) < 2) return 0;
    const std::size_t size = boost::asio::buffer_size(buffers);
    if (head[0] != 0x88 || (head[1] & 0x80) != 0 || size != 2u + (head[1] & 0x7Fu)) return 0;
    answer_frame_ = {0x88, 0x02, static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code & 0xFF)};
    return size;
  }

  Next next_;
  CloseFrameWatch watch_;
  std::array<unsigned char, 4> answer_frame_{};
};

// The closing handshake's end: the next layer's teardown.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, CloseCheck<Next>& layer, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, layer.next_layer(), std::forward<Handler>(handler));
}

}  // namespace vasmid::net::detail

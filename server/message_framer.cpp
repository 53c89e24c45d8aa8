#include "message_framer.h"

namespace kq6082::scpid {

void MessageFramer::Feed(std::string_view bytes, std::vector<FramedMessage> &out) {
    for (const char c : bytes) Step(c, out);
}

void MessageFramer::Keep(char c) {
    if (overrun_) return;
    if (current_.size() >= limit_) return Overrun();
    current_ += c;
}

// The message is dropped, but its structure is still followed: a block's declared bytes are
// skipped as block bytes, so none of them can end the message or start another.
void MessageFramer::Overrun() {
    overrun_ = true;
    current_.clear();
    current_.shrink_to_fit();
}

void MessageFramer::EndMessage(std::vector<FramedMessage> &out) {
    FramedMessage message;
    message.overrun = overrun_;
    if (!overrun_) {
        // A CR before the LF ends the line too, unless it is a block's last byte.
        if (current_.size() > block_end_ && current_.back() == '\r') current_.pop_back();
        message.text = std::move(current_);
    }
    out.push_back(std::move(message));
    current_.clear();
    overrun_ = false;
    state_ = State::kText;
    after_hash_ = false;
    block_end_ = 0;
}

void MessageFramer::Step(char c, std::vector<FramedMessage> &out) {
    switch (state_) {
        case State::kText:
            if (c == '\n') return EndMessage(out);
            Keep(c);
            if (c == '"' || c == '\'') {
                state_ = State::kQuoted;
                quote_ = c;
            } else if (after_hash_ && c >= '1' && c <= '9') {
                state_ = State::kBlockLength;
                digits_left_ = static_cast<std::size_t>(c - '0');
                block_left_ = 0;
            }
            after_hash_ = c == '#';
            return;
        case State::kQuoted:
            // A doubled quote closes and reopens: same state in the end.
            if (c == '\n') return EndMessage(out);  // an unterminated string is the parser's error
            Keep(c);
            if (c == quote_) state_ = State::kText;
            return;
        case State::kBlockLength:
            if (c < '0' || c > '9') {
                // Not a block after all: the parser reports it.
                state_ = State::kText;
                return Step(c, out);
            }
            Keep(c);
            block_left_ = block_left_ * 10 + static_cast<std::size_t>(c - '0');
            // Longer than any message may be: dropped now, its bytes skipped as they come.
            if (block_left_ > limit_ && !overrun_) Overrun();
            if (--digits_left_ == 0) state_ = block_left_ ? State::kBlockData : State::kText;
            return;
        case State::kBlockData:
            Keep(c);
            if (--block_left_ == 0) {
                state_ = State::kText;
                block_end_ = current_.size();
            }
            return;
    }
}

}  // namespace kq6082::scpid

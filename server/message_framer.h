// Cuts the bytes a client sends into program messages. A message ends with
// a newline, except inside a definite-length block (#<n><length><bytes>),
// whose bytes may be anything, newlines included. A '#' inside a quoted
// string starts no block; a newline ends even a string, so an unbalanced
// quote cannot swallow the lines after it.
// Memory stays bounded: a message longer than the limit is dropped up to its
// newline and reported once as overrun. A dropped message's blocks are still
// skipped by their declared length, so no byte inside a block ever ends a
// message or runs as a command.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kq6082::scpid {

struct FramedMessage {
    std::string text;      // without the newline (and without a carriage return before it)
    bool overrun = false;  // the message was too long and was dropped; text is empty
};

class MessageFramer {
  public:
    explicit MessageFramer(std::size_t limit) : limit_(limit) {}

    // Appends the complete messages found in `bytes` to `out`; the rest is
    // kept for the next call.
    void Feed(std::string_view bytes, std::vector<FramedMessage> &out);

    std::size_t pending() const { return current_.size(); }
    // Bytes of a message that has not ended yet have come (a dropped one's included).
    bool in_message() const { return !current_.empty() || overrun_ || state_ != State::kText; }
    // The bytes so far end inside a block (at the end of a connection: a block shorter
    // than its header announces).
    bool inside_block() const {
        return state_ == State::kBlockData || state_ == State::kBlockLength;
    }

  private:
    enum class State { kText, kQuoted, kBlockLength, kBlockData };

    void Step(char c, std::vector<FramedMessage> &out);
    void Keep(char c);
    void Overrun();
    void EndMessage(std::vector<FramedMessage> &out);

    std::size_t limit_;
    std::string current_;
    bool overrun_ = false;
    State state_ = State::kText;
    char quote_ = 0;
    bool after_hash_ = false;  // the previous text byte was '#'
    std::size_t digits_left_ = 0;
    std::size_t block_left_ = 0;
    std::size_t block_end_ = 0;  // bytes of the message up to the end of its last block
};

}  // namespace kq6082::scpid

/*
 * Runs commands through the register model and queues their replies, bending chosen transactions
 * to injected faults. Each submit() first draws the fault planned for its number. A fault on the
 * OUT side returns before the model runs, while the others let the command take effect and change
 * only what is queued. take_reply() then hands replies out in the order of submission.
 */
#include "command_queue.h"

#include <algorithm>
#include <utility>

namespace kq6082::sim {

CommandQueue::Planned CommandQueue::fault_for_next() {
    // Numbers start at 1, and a transaction counts even when its fault keeps the command from the
    // model.
    const std::size_t number = ++transactions_;
    auto once = one_shots_.find(number);
    if (once != one_shots_.end()) {
        Planned planned = once->second;
        one_shots_.erase(once);
        return planned;
    }
    return number >= lasting_from_ ? lasting_ : Planned{};
}

CommandQueue::Accepted CommandQueue::submit(const std::vector<uint8_t> &command) {
    const Planned planned = fault_for_next();
    switch (planned.fault) {
        case Fault::kUnplugBefore:
            return Accepted::kUnplugged;
        case Fault::kStallOut:
            return Accepted::kStall;
        default:
            break;
    }
    std::vector<uint8_t> reply = model.execute(command);
    switch (planned.fault) {
        case Fault::kNoReply:
            break;
        case Fault::kStallIn:
            replies_.push_back(Reply{Reply::kStall, {}});
            break;
        case Fault::kUnplugDuring:
            replies_.push_back(Reply{Reply::kUnplug, {}});
            break;
        case Fault::kShortReply:
            reply.resize(std::min(reply.size(), planned.short_length));
            replies_.push_back(Reply{Reply::kData, std::move(reply)});
            break;
        default:
            replies_.push_back(Reply{Reply::kData, std::move(reply)});
            break;
    }
    return Accepted::kYes;
}

CommandQueue::Reply CommandQueue::take_reply() {
    // Call only while has_reply() is true: front() of an empty deque is undefined.
    Reply reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
}

void CommandQueue::inject(Fault fault, std::size_t after, std::size_t short_length) {
    lasting_ = Planned{fault, short_length};
    // With 5 transactions done and after = 2, numbers 6 and 7 escape this fault and it holds from
    // 8 on.
    lasting_from_ = transactions_ + after + 1;
}

void CommandQueue::inject_once(Fault fault, std::size_t after, std::size_t short_length) {
    one_shots_[transactions_ + after + 1] = Planned{fault, short_length};
}

void CommandQueue::clear_faults() {
    lasting_ = Planned{};
    one_shots_.clear();
}

}  // namespace kq6082::sim

// The instrument behind its bulk endpoints: every OUT transfer is a command for
// the RegisterModel, every reply waits in order for an IN transfer, and the
// injected faults decide what happens to each transaction.
// Not thread-safe; the Device serialises access.
#ifndef KQ6082_SIM_COMMAND_QUEUE_H
#define KQ6082_SIM_COMMAND_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "kq6082/sim.h"
#include "register_model.h"

namespace kq6082::sim {

class CommandQueue {
  public:
    struct Reply {
        enum Kind { kData, kStall, kUnplug } kind = kData;
        std::vector<uint8_t> data;
    };
    // What the OUT transfer of a command sees.
    enum class Accepted { kYes, kStall, kUnplugged };

    Accepted submit(const std::vector<uint8_t> &command);
    bool has_reply() const { return !replies_.empty(); }
    Reply take_reply();
    void drop_replies() { replies_.clear(); }  // a reset or unplug loses unread replies

    // The fault for every transaction after the next `after` ones.
    void inject(Fault fault, std::size_t after, std::size_t short_length);
    // The fault for the one transaction after the next `after` ones; it wins over inject()'s.
    void inject_once(Fault fault, std::size_t after, std::size_t short_length);
    void clear_faults();

    std::size_t transactions() const { return transactions_; }
    RegisterModel model;

  private:
    struct Planned {
        Fault fault = Fault::kNone;
        std::size_t short_length = 0;
    };
    Planned fault_for_next();

    std::deque<Reply> replies_;
    std::size_t transactions_ = 0;
    Planned lasting_;
    std::size_t lasting_from_ = 0;              // transaction number the lasting fault starts at
    std::map<std::size_t, Planned> one_shots_;  // by transaction number
};

}  // namespace kq6082::sim

#endif

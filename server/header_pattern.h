// Command headers as written in the command table: "[SOURce:]FREQuency[:CW]".
// Upper-case letters are the short form, the whole keyword the long form; a
// sent keyword matches either, in any case. Bracketed keywords may be left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kq6082::scpid {

class HeaderPattern {
  public:
    explicit HeaderPattern(std::string_view pattern);

    bool Matches(const std::vector<std::string> &keywords) const;

  private:
    struct Node {
        std::string short_form;
        std::string long_form;
        bool optional;
    };
    bool MatchFrom(std::size_t node, const std::vector<std::string> &keywords,
                   std::size_t keyword) const;

    std::vector<Node> nodes_;
};

}  // namespace kq6082::scpid

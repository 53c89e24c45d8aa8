/*
 * Splits a header pattern into keyword nodes once, then matches sent keywords against them by
 * recursion that can leave optional nodes out.
 */
#include "header_pattern.h"

#include <cctype>

#include "text.h"

namespace kq6082::scpid {

using tools::EqualsIgnoringCase;

HeaderPattern::HeaderPattern(std::string_view pattern) {
    bool optional = false;
    std::string keyword;
    auto flush = [&] {
        if (keyword.empty()) return;
        std::string short_form;
        for (const char c : keyword) {
            if (!std::islower(static_cast<unsigned char>(c))) short_form += c;
        }
        nodes_.push_back({short_form, keyword, optional});
        keyword.clear();
    };
    for (const char c : pattern) {
        if (c == '[' || c == ']' || c == ':') {
            // The flush comes before `optional` changes, because the keyword just ended belongs to
            // the old setting: in "[SOURce:]FREQuency[:CW]", FREQuency is stored as required
            // before the second '[' sets the flag.
            flush();
            if (c != ':') optional = c == '[';
        } else {
            keyword += c;
        }
    }
    flush();
}

bool HeaderPattern::Matches(const std::vector<std::string> &keywords) const {
    return MatchFrom(0, keywords, 0);
}

bool HeaderPattern::MatchFrom(std::size_t node, const std::vector<std::string> &keywords,
                              std::size_t keyword) const {
    if (node == nodes_.size()) return keyword == keywords.size();
    const Node &n = nodes_[node];
    if (keyword < keywords.size() && (EqualsIgnoringCase(keywords[keyword], n.short_form) ||
                                      EqualsIgnoringCase(keywords[keyword], n.long_form))) {
        // When the rest does not fit, control falls through to leaving this node out, so "[A:]A"
        // still matches the single keyword A.
        if (MatchFrom(node + 1, keywords, keyword + 1)) return true;
    }
    return n.optional && MatchFrom(node + 1, keywords, keyword);
}

}  // namespace kq6082::scpid

// Cutting a client's byte stream into messages: newlines end messages except
// inside strings and blocks; memory stays bounded by the limit.
#include "message_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kq6082::scpid {
namespace {

std::vector<FramedMessage> FeedAll(MessageFramer &framer, const std::string &bytes,
                                   std::size_t chunk) {
    std::vector<FramedMessage> out;
    for (std::size_t i = 0; i < bytes.size(); i += chunk) {
        framer.Feed(std::string_view(bytes).substr(i, chunk), out);
    }
    return out;
}

TEST(MessageFramer, CutsAtNewlinesOutsideStringsAndBlocks) {
    struct Case {
        std::string bytes;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"A\nB\r\n", {"A", "B"}},
        {"\n\n", {"", ""}},
        {"X #13a\nb\nY\n", {"X #13a\nb", "Y"}},
        {"X #210\n\n\n\n\n\n\n\n\n\n;Z\n", {"X #210\n\n\n\n\n\n\n\n\n\n;Z"}},
        // A newline ends even a string (an unbalanced quote cannot swallow the next
        // lines), and a '#' in a string starts no block.
        {"X \"a\nb\"\nY\n", {"X \"a", "b\"", "Y"}},
        {"X \"#2\"\nY\n", {"X \"#2\"", "Y"}},
        {"X 'it''s'\n", {"X 'it''s'"}},
        {"X #10\nY\n", {"X #10", "Y"}},
        {"X #Habc\n", {"X #Habc"}},
        {"X #3a\n", {"X #3a"}},
        {"no end", {}},
    };
    for (const Case &c : cases) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, c.bytes.size()}) {
            SCOPED_TRACE(c.bytes + " in chunks of " + std::to_string(chunk));
            MessageFramer framer(1024);
            std::vector<std::string> texts;
            for (const FramedMessage &m : FeedAll(framer, c.bytes, chunk)) {
                EXPECT_FALSE(m.overrun);
                texts.push_back(m.text);
            }
            EXPECT_EQ(texts, c.messages);
        }
    }
}

TEST(MessageFramer, OverlongMessageIsDroppedOnceAndTheNextOneServed) {
    MessageFramer framer(16);
    std::vector<FramedMessage> out;
    framer.Feed(std::string(1000, 'x'), out);
    EXPECT_TRUE(out.empty());
    EXPECT_LE(framer.pending(), 16u);
    framer.Feed("\n*IDN?\n", out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].overrun);
    EXPECT_EQ(out[1].text, "*IDN?");
    EXPECT_FALSE(out[1].overrun);
}

TEST(MessageFramer, BlockLongerThanTheLimitEndsAtTheNextNewline) {
    // The declared length alone overruns: its bytes are not waited for.
    MessageFramer framer(16);
    std::vector<FramedMessage> out;
    framer.Feed("MEM:USER:DATA 0,#9999999999\n*IDN?\n", out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].overrun);
    EXPECT_EQ(out[1].text, "*IDN?");
}

TEST(MessageFramer, MessageOfExactlyTheLimitPasses) {
    MessageFramer framer(8);
    std::vector<FramedMessage> out;
    framer.Feed("12345678\n123456789\n", out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].text, "12345678");
    EXPECT_TRUE(out[1].overrun);
}

}  // namespace
}  // namespace kq6082::scpid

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
        // A CR that ends a block is data; one after it ends the line.
        {"X #14abc\r\n", {"X #14abc\r"}},
        {"X #14abc\r\r\n", {"X #14abc\r"}},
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

TEST(MessageFramer, BlockLongerThanTheLimitIsSkippedByItsDeclaredLength) {
    // A block too long to keep is dropped with its message, but its bytes are skipped as
    // block bytes: a newline and a command inside it never run, and the next message does.
    struct Case {
        std::string bytes;
        std::size_t overruns;
        std::vector<std::string> messages;  // the ones that run
    };
    const std::string inner = "junk\n*ESE 7\n";
    const std::string filler(40 - inner.size(), 'x');
    const Case cases[] = {
        {"DIAG:EXCH? #240" + inner + filler + "\n*ESE 1\n", 1, {"*ESE 1"}},
        // the rest of the message after the block goes with it
        {"DIAG:EXCH? #240" + inner + filler + ";*ESE 2\n*ESE 1\n", 1, {"*ESE 1"}},
        // a block that fits by its header but makes the message too long
        {"X #214" + inner + "xx\n*ESE 1\n", 1, {"*ESE 1"}},
        // a block that fits is kept whole
        {"X #13a\nb\n*ESE 1\n", 0, {"X #13a\nb", "*ESE 1"}},
    };
    for (const Case &c : cases) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, c.bytes.size()}) {
            SCOPED_TRACE(c.bytes + " in chunks of " + std::to_string(chunk));
            MessageFramer framer(16);
            std::size_t overruns = 0;
            std::vector<std::string> texts;
            for (const FramedMessage &m : FeedAll(framer, c.bytes, chunk)) {
                if (m.overrun) {
                    ++overruns;
                } else {
                    texts.push_back(m.text);
                }
            }
            EXPECT_EQ(overruns, c.overruns);
            EXPECT_EQ(texts, c.messages);
            EXPECT_LE(framer.pending(), 16u);
            EXPECT_FALSE(framer.inside_block());
        }
    }
}

TEST(MessageFramer, EndInsideABlockIsKnown) {
    MessageFramer framer(1024);
    std::vector<FramedMessage> out;
    framer.Feed("MEM:USER:DATA 0,#15ab", out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(framer.inside_block());
    framer.Feed("cde\n", out);
    EXPECT_FALSE(framer.inside_block());
    ASSERT_EQ(out.size(), 1u);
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

// Status names and texts: every code the header defines has its own entry,
// and any other number gets the generic text. The codes are read from the
// installed header itself, so a code added there without a text fails here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kq6082.h"

namespace kq6082::test {
namespace {

struct DefinedCode {
    std::string name;
    int32_t value;
};

std::vector<DefinedCode> CodesInHeader() {
    std::ifstream header(KQ6082_HEADER_PATH);
    std::stringstream text;
    text << header.rdbuf();
    const std::string source = text.str();
    const std::regex define(R"(#define\s+(KQ6082_(?:OK|ERR_[A-Z_]+))\s+\(?(-?\d+)\)?)");
    std::vector<DefinedCode> codes;
    for (auto it = std::sregex_iterator(source.begin(), source.end(), define);
         it != std::sregex_iterator(); ++it)
        codes.push_back({(*it)[1], std::stoi((*it)[2])});
    return codes;
}

TEST(StatusText, EveryDefinedCodeHasItsNameAndASentence) {
    const std::vector<DefinedCode> codes = CodesInHeader();
    ASSERT_GE(codes.size(), 7u) << "the header's status codes were not found";
    std::set<std::string> texts;
    for (const DefinedCode &code : codes) {
        SCOPED_TRACE(code.name);
        EXPECT_EQ(kq6082_StatusName(code.value), code.name);
        const std::string text = kq6082_StatusText(code.value);
        EXPECT_THAT(text, testing::Not(testing::HasSubstr("unknown status")));
        EXPECT_THAT(text, testing::EndsWith("."));
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), codes.size()) << "two codes share a text";
}

TEST(StatusText, OtherNumbersGetTheGenericText) {
    for (const int32_t unknown : {1, -3, -4, -7, -9, -10, -15, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(unknown);
        ASSERT_NE(kq6082_StatusName(unknown), nullptr);
        ASSERT_NE(kq6082_StatusText(unknown), nullptr);
        EXPECT_THAT(kq6082_StatusName(unknown), testing::HasSubstr("unknown status"));
        EXPECT_THAT(kq6082_StatusText(unknown), testing::HasSubstr("unknown status"));
    }
}

TEST(LibraryVersion, IsTheProjectVersion) {
    EXPECT_STREQ(kq6082_LibraryVersion(), KQ6082_PROJECT_VERSION);
}

}  // namespace
}  // namespace kq6082::test

// One of two shared objects built with -fvisibility=hidden, each handing out
// an error code made with its own inline copy of the header.
#include <system_error>

#include "kq6082.hpp"

#define KQ6082_TEST_JOIN2(a, b) a##b
#define KQ6082_TEST_JOIN(a, b) KQ6082_TEST_JOIN2(a, b)

__attribute__((visibility("default"))) std::error_code KQ6082_TEST_JOIN(transfer_code_from_,
                                                                        KQ6082_TEST_SIDE)() {
    return kq6082::errc::transfer;
}

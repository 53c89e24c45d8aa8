// std::error_code compares categories by address: kq6082::errc::transfer made
// in one shared object must equal the same code made in another and in the
// program, also when both objects hide their symbols.
#include <cstdio>
#include <system_error>

#include "kq6082.hpp"

std::error_code transfer_code_from_a();
std::error_code transfer_code_from_b();

int main() {
    const std::error_code a = transfer_code_from_a();
    const std::error_code b = transfer_code_from_b();
    const bool same = a == b && a == kq6082::errc::transfer && &b.category() == &kq6082::category();
    if (!same) {
        std::printf("error codes differ across shared objects: categories %p, %p, %p\n",
                    static_cast<const void *>(&a.category()),
                    static_cast<const void *>(&b.category()),
                    static_cast<const void *>(&kq6082::category()));
        return 1;
    }
    return 0;
}

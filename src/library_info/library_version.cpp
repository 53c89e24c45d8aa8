// The version the library was built as; the build passes the project's
// version, the same that kq6082.pc and the CMake package carry.
#include "kq6082.h"

#ifndef KQ6082_VERSION
#error "the build defines KQ6082_VERSION"
#endif

extern "C" KQ6082_API const char *kq6082_LibraryVersion(void) noexcept {
    return KQ6082_VERSION;
}

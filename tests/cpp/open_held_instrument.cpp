// Opens the instrument named on the command line through kq6082.hpp and
// says what happened: "busy" (and the message) when another program holds
// its lock, "opened" when the open went through.
#include <cstdio>

#include "kq6082.hpp"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: open_held_instrument SERIAL\n");
        return 2;
    }
    try {
        const kq6082::Instrument instrument = kq6082::Instrument::open(argv[1]);
        std::printf("opened\n");
    } catch (const kq6082::Error &error) {
        std::printf("%s\n%s\n", error.code() == kq6082::errc::busy ? "busy" : "failed",
                    error.what());
    }
    return 0;
}

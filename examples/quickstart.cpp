// quickstart (C++): find the attached KQ6082 instruments, open the first,
// tune it and read it back, with kq6082.hpp. Run it against a simulated
// instrument with
//     kq6082-sim --serial 10000001 -- ./quickstart_cpp
#include <cstdio>
#include <iostream>
#include <kq6082.hpp>
#include <string>
#include <vector>

int main() try {
    const std::vector<std::string> serials = kq6082::list_instruments();
    std::cout << "Instruments found: " << serials.size() << "\n";
    for (const std::string &serial : serials) std::cout << "  serial " << serial << "\n";
    if (serials.empty()) {
        std::cerr << "No KQ6082 is attached.\n";
        return 1;
    }

    kq6082::Instrument instrument = kq6082::Instrument::open(serials.front());
    std::cout << "Opened instrument " << instrument.serial() << ".\n";
    if (instrument.set_frequency(2400000000u) == kq6082::FrequencyRange::above_rated)
        std::cout << "(above the rated range)\n";
    std::cout << "Set frequency to 2.4 GHz: ok\n";
    instrument.set_rf_gain(12.5f);
    std::cout << "Set RF gain to 12.5: ok\n";

    const kq6082::DeviceStatus flags = instrument.status();
    std::printf("Status flags (bit 3..0): %u %u %u %u\n", flags.status_bit3, flags.status_bit2,
                flags.status_bit1, flags.status_bit0);
    std::printf("Temperature: %.2f degrees C\n", instrument.temperature());
    const kq6082::DeviceInfo info = instrument.device_info();
    std::printf("Calibration words: 0x%08X 0x%08X 0x%08X 0x%08X; values %g %g\n", info.cal_word4,
                info.cal_word8, info.cal_word12, info.cal_word16, info.cal_real36, info.cal_real40);

    instrument.close();  // the destructor would too; close() reports a failure
    std::cout << "Closed: ok\n";
    return 0;
} catch (const kq6082::Error &error) {
    std::cerr << "quickstart: " << error.what() << "\n";
    return 1;
}

// Opening the board's I2C bus 0 for one device, as the I2C probe tools do it.
#pragma once

#include <string>

// The board path of the bus, resolved under KVX_ROOT.
std::string i2c_bus_path();

// Opens the bus (prints "Error open file <path>"), selects address (prints "Error using <what> at
// 0x<address>"), prints "Agent address 0x<address>" when announce is set, and queries the
// adapter's functions (prints "Error getting functionality"). The descriptor, or -1 after the
// message.
int i2c_open_device(int address, const char *what, bool announce);

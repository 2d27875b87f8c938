// The 64 x 64 blue-noise mask made by void and cluster in fixed point
// (bluenoise.cpp): ranks 0 to 4095, row by row, the same on every machine.
#pragma once

#include <vector>

std::vector<int> blue_noise_make();

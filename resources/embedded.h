#pragma once
// Bounds of the data that the build embeds (see embed.cpp.in).
#include <cstdint>

extern "C" {
extern const uint8_t qx_res_font16_begin[];
extern const uint8_t qx_res_font16_end[];
extern const uint8_t qx_res_font8_begin[];
extern const uint8_t qx_res_font8_end[];
}

// The nearest palette entry under a perceptual metric (pic_metric in pic.h):
// OKLab's Euclidean distance or CIEDE2000, exact over every entry, the
// lowest index on ties, as the squared RGB distance's search is. A table
// holds the entries in the metric's space; it is immutable once made and
// may be searched from any number of threads. Private to the library: the
// ditherer (and so every mapping with options) searches through it when
// its options ask for a metric other than PIC_METRIC_RGB.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pic.h"

struct pic_metric_table;

// Over `count` (1 to 256) entries; null with the reason recorded for an
// unknown metric or when out of memory.
pic_metric_table *pic_metric_table_new(int metric, const pic_rgb_t *palette, int count);
void pic_metric_table_free(pic_metric_table *t);
// The nearest entry of each of n colours (red, green, blue bytes) to out.
void pic_metric_table_find(const pic_metric_table *t, const uint8_t *rgb, size_t n, uint8_t *out);
uint8_t pic_metric_table_find1(const pic_metric_table *t, const uint8_t *rgb);

// OKLab of an 8-bit sRGB colour as the search holds it: L, a and b in
// units of 2^-20 (L from 0 to 2^20), rounded.
void pic_oklab_fixed(const uint8_t *rgb, int32_t lab[3]);

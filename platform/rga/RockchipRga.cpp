// First cut: descriptions only; the conversions follow.
#include "RockchipRga.h"

#include <cerrno>

struct RockchipRga::Impl {};
RockchipRga::RockchipRga() {}
RockchipRga::~RockchipRga() { RkRgaDeInit(); }
int RockchipRga::RkRgaInit() { impl_ = new Impl; return 0; }
int RockchipRga::RkRgaDeInit() { delete impl_; impl_ = nullptr; return 0; }
int RockchipRga::RkRgaBlit(RgaSurface*, RgaSurface*, RgaSurface*) { errno = ENOTSUP; return -1; }
bool rgaFormatPairSupported(int, int) { return false; }
size_t rgaPictureBytes(int, int, int) { return 0; }

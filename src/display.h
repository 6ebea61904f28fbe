// The framebuffer display: three pages, drawing into a back page and
// panning onto it.
#pragma once

namespace lumograb {} // namespace lumograb

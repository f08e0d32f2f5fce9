// The PSD library's own headers include this first: they are its inside (byte layouts,
// decoders, renderers), reachable only by its sources, its unit tests and its fuzz
// targets, which the build marks with LAYOVA_PSD_PRIVATE. Everyone else uses psd/psd.h.
#pragma once

#ifndef LAYOVA_PSD_PRIVATE
#error "a private header of the PSD library: include psd/psd.h (its public header) instead"
#endif

// Dual-ISO frames: the sensor was read with two amplifications that alternate
// every two rows. The preview merges the two exposures in one pass on the
// 16-bit frame; the full reconstruction interpolates each exposure over the
// whole frame, blends them in EV on a 20-bit scale and writes the result back
// as 16-bit samples. Both leave the frame as read when it does not look like
// a dual-ISO frame, and both scale the view's levels by 4 when they rewrite
// it; the caller stores them, so that the DNG header built afterwards states
// the new levels. Both share their rows out over the pool's workers (none:
// all on the caller); the result does not depend on their number.
#pragma once

#include "base/frame_view.h"
#include "base/worker_pool.h"
#include "corrections/focus_pixels.h"
#include "dualiso/ev_tables.h"

// Whether the frame was read at two gains in alternating row pairs: the row
// classes of each parity sit a clear step apart in EV. A frame read at one
// gain is not, whatever its scene (the reconstruction's own first test is
// looser and leaves the rejection of such frames to its later steps). The
// corrections that run before the dual-ISO step use it to compare rows of
// the same exposure only.
[[nodiscard]] bool dual_iso_interlaced(const frame_view& frame);

// Quick merge in place. Returns true when the frame was rewritten: its
// samples are then on the 16-bit scale and the view's black and white levels
// are the recorded ones (low 16 bits) × 4, for the caller to store. False
// when it was left unchanged. The focus pixels of `where` are repaired, as for
// a dual-ISO frame, once the merge is certain, before it rewrites the frame.
[[nodiscard]] bool dual_iso_preview(focus_map_cache& maps, frame_view& frame,
                                    const frame_on_sensor& where, worker_pool* pool);

// Full reconstruction of the frame in place, with the shared tables of
// `tables`. hdr_interpolation_method: 0 edge-directed, otherwise mean23;
// fullres: build the full-resolution candidate; alias_map: build the alias
// map; chroma_smooth: 0 off, 2, 3 or 5. Returns true when the frame was
// replaced: the view's levels are then the recorded ones × 4 (limited to the
// 32-bit range), for the caller to store. False when it was left as read,
// apart from the focus-pixel repair (as for a dual-ISO frame) once the frame
// passed the interlace test.
[[nodiscard]] bool dual_iso_reconstruct(dual_iso_tables& tables, focus_map_cache& maps,
                                        frame_view& frame, const frame_on_sensor& where,
                                        int hdr_interpolation_method, bool fullres,
                                        bool alias_map, int chroma_smooth, worker_pool* pool);

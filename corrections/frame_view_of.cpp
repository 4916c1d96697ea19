/*
 * Copies fields between a frame's headers and the structs the image code takes, so a level changed
 * in a view reaches the headers only through store_levels.
 */
#include "corrections/frame_view_of.h"

frame_view frame_view_of(const frame_headers& fh, uint16_t* samples)
{
    frame_view view;
    // Borrowed, not copied: the buffer must outlive the view.
    view.samples = samples;
    view.width = fh.rawi.x_res;
    view.height = fh.rawi.y_res;
    view.pitch = fh.rawi.x_res;
    view.black_level = fh.rawi.raw_info.black_level;
    view.white_level = fh.rawi.raw_info.white_level;
    view.bits_per_pixel = fh.rawi.raw_info.bits_per_pixel;
    return view;
}

frame_on_sensor frame_on_sensor_of(const frame_headers& fh)
{
    // Keyed by the full sensor size, not the cropped x_res × y_res.
    frame_on_sensor where;
    where.camera_model = fh.idnt.camera_model;
    where.raw_width = static_cast<uint32_t>(fh.rawi.raw_info.raw_width);
    where.raw_height = static_cast<uint32_t>(fh.rawi.raw_info.raw_height);
    where.pan_x = fh.vidf.pan_x;
    where.pan_y = fh.vidf.pan_y;
    return where;
}

void store_levels(frame_headers& fh, const frame_view& view)
{
    fh.rawi.raw_info.black_level = view.black_level;
    fh.rawi.raw_info.white_level = view.white_level;
}

void store_exposure_bias(frame_headers& fh, int32_t bias)
{
    // A bias of -5000 gives -5000 / 10000, minus half a stop.
    fh.rawi.raw_info.exposure_bias_num = bias;
    fh.rawi.raw_info.exposure_bias_den = 10000;
}

/*
 * Decides whether a recording's time codes start from the camera clock of its first frame, and
 * warns once per recording path when that clock is asked for but gives no usable reading.
 */
#include "render/time_code_origin.h"

#include "base/messages.h"
#include "base/sys_lock.h"
#include "dng/dng_time.h"

bool time_codes_from_clock(time_code_notices& notices, const recording& rec, const settings_values& settings)
{
    if (settings.timecode != 1)
        return false;
    // Any positive rate does to tell whether the clock reading is usable.
    if (rec.has_frame0 && first_frame_time_code(rec.frame0, 25, 1))
        return true;
    bool first;
    {
        // The lock covers just the set. Of several threads inserting one path, a single one sees
        // it as new, so the message appears once and is written outside the lock.
        sys_lock_guard guard(notices.lock);
        first = notices.told.insert(rec.path).second;
    }
    if (first)
        msg_error("RVFFS: %s: the recording has no camera clock; its time codes count the frames from "
                  "00:00:00:00\n", rec.path.c_str());
    return false;
}

const frame_headers* time_code_origin(time_code_notices& notices, const recording& rec,
                                      const settings_values& settings)
{
    return time_codes_from_clock(notices, rec, settings) ? &rec.frame0 : nullptr;
}

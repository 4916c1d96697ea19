// A set costs about 1.8 million log/pow evaluations, so it is kept for its
// black level; a fault or an allocation failure while building leaves it
// marked as not built, so the next frame builds it again. Every entry is
// computed on its own, so the entries go to the workers in bands.
#include "dualiso/ev_tables.h"

#include <cmath>
#include <numbers>

namespace {

constexpr int64_t band_entries = 32768;

int32_t nearest(double x)
{
    return static_cast<int32_t>(std::lround(x));
}

// log2 of a value rounded to single precision first.
double log2_single(double x)
{
    return std::log2(static_cast<double>(static_cast<float>(x)));
}

} // namespace

void build_ev_tables(ev_table_set& set, int32_t black, worker_pool* pool)
{
    set.built = false;
    set.raw2ev20.resize(RAW20_ENTRIES);
    set.ev2raw20.resize(EV20_ENTRIES);

    const double b = black / 64.0;
    run_bands(pool, RAW20_ENTRIES, band_entries, [&](int64_t begin, int64_t end) {
        for (int32_t i = static_cast<int32_t>(begin); i < end; i++) {
            const double s = i / 64.0 - b;
            int32_t ev;
            if (s <= -1023)
                ev = EV20_MIN;
            else if (s > 0)
                ev = nearest(32768 * log2_single(1 + s));
            else
                ev = -nearest(32768 * log2_single(1 - s));
            set.raw2ev20[i] = ev;
        }
    });
    int32_t* ev2raw = set.ev2raw20.data() - EV20_MIN;
    run_bands(pool, EV20_ENTRIES, band_entries, [&](int64_t begin, int64_t end) {
        for (int32_t e = static_cast<int32_t>(EV20_MIN + begin); e < EV20_MIN + end; e++) {
            if (e < 0)
                ev2raw[e] = std::clamp(black + 64 - nearest(64 * std::exp2(-e / 32768.0)), 0, black);
            else
                ev2raw[e] = std::clamp(nearest(64 * std::exp2(e / 32768.0)) + black - 64, black, RAW20_MAX);
        }
    });
    ev2raw[set.raw2ev20[0]] = 0;
    set.black = black;
    set.built = true;
}

ev_tables_hold::ev_tables_hold(dual_iso_tables& tables, ev_table_set_id id, int32_t black,
                               int32_t white, worker_pool* pool)
    : guard(tables.sets[id].lock)
{
    ev_table_set& set = tables.sets[id];
    if (!set.built || set.black != black)
        build_ev_tables(set, black, pool);
    lut.raw2ev = set.raw2ev20.data();
    lut.ev2raw = set.ev2raw20.data() - EV20_MIN;
    lut.white = white;
    lut.white_ev = lut_ev(lut, white);
}

std::shared_ptr<const fullres_curve> get_fullres_curve(dual_iso_tables& tables, int32_t black,
                                                       worker_pool* pool)
{
    sys_lock_guard hold(tables.curve_lock);
    if (tables.curve && tables.curve->black == black)
        return tables.curve;
    auto curve = std::make_shared<fullres_curve>();
    curve->black = black;
    curve->weight.resize(RAW20_ENTRIES);
    const double b = black / 64.0;
    run_bands(pool, RAW20_ENTRIES, band_entries, [&](int64_t begin, int64_t end) {
        for (int32_t i = static_cast<int32_t>(begin); i < end; i++) {
            const double x = std::max(i / 64.0 - b, 1.0);
            const double stops = std::clamp(log2_single(x) - 4, 0.0, 4.0);
            curve->weight[i] = (1 - std::cos(std::numbers::pi / 4 * stops)) / 2;
        }
    });
    tables.curve = curve;
    return tables.curve;
}

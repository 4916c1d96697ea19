#include "dualiso/ev_tables.h"

#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace {

constexpr int32_t black20 = 2048 * 64;

TEST(EvTables, KnownEntries)
{
    dual_iso_tables tables;
    ev_table_set set;
    build_ev_tables(set, black20, nullptr);
    const int32_t* ev = set.raw2ev20.data();
    const int32_t* raw = set.ev2raw20.data() - EV20_MIN;
    EXPECT_EQ(ev[black20], 0);
    EXPECT_EQ(ev[black20 + 64], 32768);             // one 14-bit unit above black: log2(2)
    EXPECT_EQ(ev[black20 + 3 * 64], 65536);         // log2(4)
    EXPECT_EQ(ev[black20 - 64], -32768);
    EXPECT_EQ(ev[0], EV20_MIN);                     // 2048 units below black: at or past −1023
    EXPECT_EQ(raw[0], black20);
    EXPECT_EQ(raw[32768], black20 + 64);
    EXPECT_EQ(raw[-32768], black20 - 64);
    EXPECT_EQ(raw[ev[0]], 0);
    EXPECT_EQ(raw[EV20_MAX], RAW20_MAX);
    // A round trip through both tables is exact to one 20-bit unit above black.
    for (int32_t v = black20; v < RAW20_ENTRIES; v += 997)
        EXPECT_NEAR(raw[ev[v]], v, std::max(1.0, (v - black20) * 2e-5)) << v;
}

TEST(EvTables, WhiteLevelRaiseIsPerFrameAndMatchesAFreshBuild)
{
    dual_iso_tables tables;
    // What a set built for (black, white) holds: the entries from white's EV
    // index on raised to at least white.
    auto fresh = [](int32_t black, int32_t white, int32_t e) {
        ev_table_set set;
        build_ev_tables(set, black, nullptr);
        const int32_t* raw = set.ev2raw20.data() - EV20_MIN;
        const int32_t white_ev = set.raw2ev20[white];
        return e >= white_ev ? std::max(raw[e], white) : raw[e];
    };
    // A white level at which the plain inverse table lies below it, so that
    // the raise changes what a frame sees.
    ev_table_set plain;
    build_ev_tables(plain, black20, nullptr);
    const int32_t* plain_raw = plain.ev2raw20.data() - EV20_MIN;
    int32_t white_b = 12000 * 64;
    while (plain_raw[plain.raw2ev20[white_b]] >= white_b)
        white_b++;
    ASSERT_LT(white_b, 12001 * 64);
    const int32_t white_a = 15000 * 64;
    std::vector<int32_t> probes;
    {
        ev_tables_hold a(tables, EV_SET_FINAL, black20, white_a, nullptr);
        probes = {lut_ev(a.lut, white_b) - 1, lut_ev(a.lut, white_b), lut_ev(a.lut, white_b) + 1,
                  lut_ev(a.lut, white_a), 0, EV20_MAX};
        for (int32_t e : probes)
            EXPECT_EQ(lut_raw(a.lut, int64_t{e}), fresh(black20, white_a, e)) << e;
    }
    ev_tables_hold b(tables, EV_SET_FINAL, black20, white_b, nullptr);
    for (int32_t e : probes)
        EXPECT_EQ(lut_raw(b.lut, int64_t{e}), fresh(black20, white_b, e)) << e;
    EXPECT_GE(lut_raw(b.lut, int64_t{lut_ev(b.lut, white_b)}), white_b);
}

TEST(EvTables, LookupsStayInsideTheTables)
{
    dual_iso_tables tables;
    ev_tables_hold t(tables, EV_SET_MEAN23, black20, 15000 * 64, nullptr);
    EXPECT_EQ(lut_ev(t.lut, -5), lut_ev(t.lut, 0));
    EXPECT_EQ(lut_ev(t.lut, int64_t{1} << 40), lut_ev(t.lut, RAW20_MAX));
    EXPECT_EQ(lut_raw(t.lut, int64_t{EV20_MAX} + 100000), lut_raw(t.lut, int64_t{EV20_MAX}));
    EXPECT_EQ(lut_raw(t.lut, 1e300), lut_raw(t.lut, int64_t{EV20_MAX}));
    EXPECT_EQ(lut_raw(t.lut, -1e300), lut_raw(t.lut, int64_t{EV20_MIN}));
    EXPECT_EQ(lut_raw(t.lut, 32768.9), lut_raw(t.lut, int64_t{32768}));
}

// The tables and the curve built with workers hold the entries built on the
// calling thread alone, for black levels that put black at, inside and past
// the bands of entries.
TEST(EvTables, SameEntriesForEveryWorkerCount)
{
    for (int32_t black : {0, 2048 * 64, 32767 * 64 / 2, RAW20_MAX - 64}) {
        ev_table_set reference;
        build_ev_tables(reference, black, nullptr);
        dual_iso_tables alone;
        const std::vector<double> curve = get_fullres_curve(alone, black, nullptr)->weight;
        for (unsigned workers : {1u, 2u, 3u, 8u}) {
            worker_pool pool;
            ASSERT_EQ(worker_pool_start(pool, workers), workers);
            ev_table_set set;
            build_ev_tables(set, black, &pool);
            EXPECT_TRUE(set.raw2ev20 == reference.raw2ev20) << black << ", " << workers << " workers";
            EXPECT_TRUE(set.ev2raw20 == reference.ev2raw20) << black << ", " << workers << " workers";
            dual_iso_tables shared;
            EXPECT_TRUE(get_fullres_curve(shared, black, &pool)->weight == curve) << black << ", " << workers;
        }
    }
}

TEST(FullresCurve, HalfCosineFromFourToEightStops)
{
    dual_iso_tables tables;
    const auto curve = get_fullres_curve(tables, black20, nullptr);
    EXPECT_EQ(curve->at(black20), 0.0);
    EXPECT_EQ(curve->at(black20 + 16 * 64), 0.0);
    EXPECT_NEAR(curve->at(black20 + 64 * 64), 0.5, 1e-9);
    EXPECT_NEAR(curve->at(black20 + 256 * 64), 1.0, 1e-12);
    EXPECT_EQ(curve->at(RAW20_MAX + 10), curve->at(RAW20_MAX));
}

TEST(FullresCurve, ACurveInUseSurvivesANewBlackLevel)
{
    dual_iso_tables tables;
    const auto first = get_fullres_curve(tables, black20, nullptr);
    const double before = first->at(black20 + 64 * 64);
    std::thread other([&tables] { get_fullres_curve(tables, 1024 * 64, nullptr); });
    other.join();
    EXPECT_EQ(first->black, black20);
    EXPECT_EQ(first->at(black20 + 64 * 64), before);
    const auto second = get_fullres_curve(tables, 1024 * 64, nullptr);
    EXPECT_NEAR(second->at(1024 * 64 + 64 * 64), 0.5, 1e-9);
}

} // namespace

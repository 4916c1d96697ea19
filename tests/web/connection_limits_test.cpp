// Which connection makes room for a new one, and when a request has taken
// too long to arrive.
#include "web/connection_limits.h"

#include <gtest/gtest.h>

#include <iterator>
#include <list>
#include <string>

namespace {

using clock_type = std::chrono::steady_clock;

enum class kind { fresh, requesting, served, answering, closing };

struct connection_spec {
    const char* address;
    kind state;
    int age_ms;
};

struct table {
    std::list<connection_record> connections;
    clock_type::time_point now = clock_type::now();

    connection_record& add(const connection_spec& c)
    {
        connection_record& r = connections.emplace_back();
        r.address = c.address;
        r.since = now - std::chrono::milliseconds(c.age_ms);
        r.requesting = c.state == kind::requesting;
        r.served = c.state == kind::served;
        r.answering = c.state == kind::answering;
        r.closing = c.state == kind::closing;
        return r;
    }

    void add(const connection_spec& c, int count)
    {
        for (int i = 0; i < count; i++)
            add({c.address, c.state, c.age_ms + i});
    }

    // The index of the connection to close after `fresh` opened, -1 for none.
    int closed_after(const connection_spec& fresh)
    {
        connection_record& r = add(fresh);
        connection_record* victim = connection_to_close(connections, r);
        if (!victim)
            return -1;
        int i = 0;
        for (const connection_record& c : connections) {
            if (&c == victim)
                return i;
            i++;
        }
        return -2;
    }
};

TEST(ConnectionLimits, WithinTheLimitsNothingIsClosed)
{
    table t;
    t.add({"a", kind::fresh, 100}, 7);
    t.add({"b", kind::requesting, 100}, 50);
    EXPECT_EQ(t.closed_after({"a", kind::fresh, 0}), -1);
}

TEST(ConnectionLimits, AnAddressPastItsLimitGivesUpItsSlowestRequestFirst)
{
    table t;
    t.add({"a", kind::fresh, 900});          // 0: sent nothing yet, oldest
    t.add({"a", kind::served, 800});         // 1: idle after an answer
    t.add({"a", kind::requesting, 100});     // 2: a request arriving for 100 ms
    t.add({"a", kind::requesting, 300});     // 3: ... for 300 ms
    t.add({"a", kind::fresh, 50}, 4);        // 4-7
    EXPECT_EQ(t.closed_after({"a", kind::fresh, 0}), 3);
}

TEST(ConnectionLimits, ThenAnIdleConnectionAfterAnAnswerThenTheOldestNew)
{
    table served;
    served.add({"a", kind::fresh, 900}, 6);  // 0-5
    served.add({"a", kind::served, 10});     // 6
    served.add({"a", kind::served, 20});     // 7
    EXPECT_EQ(served.closed_after({"a", kind::fresh, 0}), 7);

    table fresh;
    fresh.add({"a", kind::fresh, 10});       // 0
    fresh.add({"a", kind::fresh, 30});       // 1
    fresh.add({"a", kind::fresh, 20}, 6);    // 2-7
    EXPECT_EQ(fresh.closed_after({"a", kind::fresh, 0}), 1);
}

TEST(ConnectionLimits, ConnectionsBeingAnsweredAreNeverClosedNorCountedForTheirAddress)
{
    // Eight answers under way and a ninth request on its way: nothing to do.
    table t;
    t.add({"a", kind::answering, 5}, 8);
    t.add({"a", kind::closing, 5}, 4);
    EXPECT_EQ(t.closed_after({"a", kind::fresh, 0}), -1);

    // Past the limit with nothing else idle, the new connection goes.
    table full;
    full.add({"a", kind::answering, 5}, 3);
    full.add({"b", kind::answering, 5}, connection_limit - 3);
    EXPECT_EQ(full.closed_after({"c", kind::fresh, 0}), static_cast<int>(connection_limit));
}

TEST(ConnectionLimits, TheServerPastItsLimitClosesAnotherAddresssSlowRequest)
{
    // A flood of slow requests from many addresses fills the server; the
    // owner's new connection makes room by closing the slowest of them.
    table t;
    for (int k = 0; k < 32; k++) {
        std::string address = "flood" + std::to_string(k);
        t.add({address.c_str(), kind::requesting, 1000 + k * 10});
        t.add({address.c_str(), kind::requesting, 500 + k * 10});
    }
    int slowest = 2 * 31;
    EXPECT_EQ(t.closed_after({"owner", kind::fresh, 0}), slowest);

    // Even when the owner's connection, which has not sent its request yet,
    // is older than every slow request of the flood, it is not the one closed.
    table quiet;
    quiet.add({"owner", kind::fresh, 3});
    for (int k = 0; k < 64; k++) {
        std::string address = "flood" + std::to_string(k);
        quiet.add({address.c_str(), kind::requesting, 1});
    }
    EXPECT_NE(quiet.closed_after({"flood0", kind::fresh, 0}), 0);
}

TEST(ConnectionLimits, ARequestHasTenSecondsToArrive)
{
    struct overdue_case {
        kind state;
        int age_ms;
        bool overdue;
    };
    for (const overdue_case& c : {overdue_case{kind::fresh, 9999, false}, overdue_case{kind::fresh, 10000, true},
                                  overdue_case{kind::requesting, 10500, true}, overdue_case{kind::served, 12000, true},
                                  overdue_case{kind::answering, 60000, false},
                                  overdue_case{kind::closing, 60000, false}}) {
        table t;
        connection_record& r = t.add({"a", c.state, c.age_ms});
        EXPECT_EQ(connection_overdue(r, t.now), c.overdue) << static_cast<int>(c.state) << " " << c.age_ms;
    }
}

}  // namespace

/*
 * Chooses a connection to close when one address or the whole server has too many, and tells when
 * an idle one has waited too long. Connections being answered are never chosen, and those already
 * closing are not counted; the caller does the closing.
 */
#include "web/connection_limits.h"

namespace {

bool idle(const connection_record& r)
{
    return !r.answering && !r.closing;
}

// Which of two idle connections goes first: a slow request, then one idle
// after an answer, then one that has sent nothing yet; the older first.
int eviction_rank(const connection_record& r)
{
    return r.requesting ? 0 : r.served ? 1 : 2;
}

bool goes_before(const connection_record& a, const connection_record& b)
{
    if (eviction_rank(a) != eviction_rank(b))
        return eviction_rank(a) < eviction_rank(b);
    return a.since < b.since;
}

}  // namespace

connection_record* connection_to_close(std::list<connection_record>& connections, connection_record& fresh)
{
    size_t open = 0, same = 0;
    connection_record *first = nullptr, *first_same = nullptr;
    // The new connection is the last resort, returned only when no other idle one qualifies.
    connection_record* fresh_record = fresh.closing ? nullptr : &fresh;
    for (connection_record& r : connections) {
        if (r.closing)
            continue;
        open++;
        if (!idle(r))
            continue;
        bool ours = r.address == fresh.address;
        // Only idle connections count towards the address limit, while open also includes those
        // being answered.
        same += ours ? 1 : 0;
        if (&r == &fresh)
            continue;
        if (!first || goes_before(r, *first))
            first = &r;
        if (ours && (!first_same || goes_before(r, *first_same)))
            first_same = &r;
    }
    // The address limit goes first, so a crowded address gives up its own connection, not
    // another's.
    if (same > connections_per_address)
        return first_same ? first_same : fresh_record;
    if (open > connection_limit)
        return first ? first : fresh_record;
    return nullptr;
}

bool connection_overdue(const connection_record& r, std::chrono::steady_clock::time_point now)
{
    return idle(r) && now - r.since >= std::chrono::seconds(request_seconds);
}

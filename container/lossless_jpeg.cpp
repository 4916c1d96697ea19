// Lossless JPEG decoder (ITU-T T.81 process 14: Huffman coding, SOF3) for the
// streams that hold compressed frames. It handles what the camera writes: one
// Huffman table shared by every component, one plane of X × Y samples and any
// of the predictors 0 to 7.
//
// Every byte is read through a byte_view of the stream. The bit reader keeps
// ahead of the samples and may run past the end of the stream before the stop
// rule ends the scan; bytes there read as zero, so no stream, however
// damaged, makes the decoder touch memory outside its buffer. Sample
// arithmetic wraps modulo 2^16.
#include "container/lossless_jpeg.h"

#include "base/byte_view.h"
#include "container/jpeg_markers.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

struct ljpeg_state {
    byte_view stream;
    size_t pos = 0;                 // read position while parsing the header
    size_t scan_pos = 0;            // start of the scan header (after the SOS marker)
    bool has_scan = false;
    size_t dht_pos = 0;             // the last DHT segment seen; it serves every component
    bool has_dht = false;
    int width = 0;                  // X, samples per row
    int height = 0;                 // Y, rows
    int precision = 0;              // P, bits per sample
    // 2^M entries of (difference category << 8) | code length, M the longest
    // code length in use; 0 marks an entry that no code covers.
    std::vector<uint16_t> table;
    int table_bits = 0;
};

namespace {

constexpr int MAX_CATEGORY = 16;

uint32_t read_be16(const byte_view& v, size_t at)
{
    return (uint32_t(v.at_or(at, 0)) << 8) | v.at_or(at + 1, 0);
}

// Moves to the first 0xFF at or after the position (looking no further than
// the second-to-last byte) and returns the marker code after it; the position
// ends just past the code, which must lie inside the stream.
int next_marker(ljpeg_state& s, int* code)
{
    const byte_view& v = s.stream;
    if (v.size < 2 || s.pos >= v.size - 2)
        return LJPEG_CORRUPT;
    size_t p = s.pos;
    while (p < v.size - 2 && v.at_or(p, 0) != JPEG_MARKER_PREFIX)
        ++p;
    *code = v.at_or(p + 1, 0);
    s.pos = p + 2;
    return s.pos < v.size ? LJPEG_OK : LJPEG_CORRUPT;
}

// Skips a segment by its big-endian length, which counts the length bytes.
int skip_segment(ljpeg_state& s)
{
    if (!s.stream.has(s.pos, 2))
        return LJPEG_CORRUPT;
    size_t length = read_be16(s.stream, s.pos);
    if (length > s.stream.size - s.pos)
        return LJPEG_CORRUPT;
    s.pos += length;
    return LJPEG_OK;
}

int read_frame_header(ljpeg_state& s)
{
    const byte_view& v = s.stream;
    if (s.pos + 6 >= v.size)
        return LJPEG_CORRUPT;
    s.precision = v.at_or(s.pos + 2, 0);
    s.height = int(read_be16(v, s.pos + 3));
    s.width = int(read_be16(v, s.pos + 5));
    if (s.precision < 1 || s.precision > 16)
        return LJPEG_CORRUPT;
    return skip_segment(s);
}

// Checks a DHT segment at the position (length, class and identifier, 16 code
// counts, category values) and remembers it; the table itself is built once
// the header is parsed, from the last DHT, since a later one replaces an
// earlier one. The position stays: the next marker search passes over it.
int check_huffman_segment(ljpeg_state& s)
{
    const byte_view& v = s.stream;
    size_t length = read_be16(v, s.pos);
    if (length >= v.size - s.pos || length < 19)
        return LJPEG_CORRUPT;
    size_t values = 0;
    for (int l = 1; l <= 16; ++l)
        values += v.at_or(s.pos + 2 + l, 0);
    if (19 + values > length)
        return LJPEG_CORRUPT;
    for (size_t i = 0; i < values; ++i)
        if (v.at_or(s.pos + 19 + i, 0) > MAX_CATEGORY)
            return LJPEG_CORRUPT;
    s.dht_pos = s.pos;
    s.has_dht = true;
    return LJPEG_OK;
}

// Fills the 2^M-entry lookup table in canonical order: for code lengths 1 to
// M, each code of length l, taking the category values in stored order, covers
// the next 2^(M - l) entries, i.e. every M-bit index that begins with it.
void build_huffman_table(ljpeg_state& s)
{
    const byte_view& v = s.stream;
    size_t at = s.dht_pos;
    int counts[17] = {};
    int m = 0;
    for (int l = 1; l <= 16; ++l) {
        counts[l] = v.at_or(at + 2 + l, 0);
        if (counts[l])
            m = l;
    }
    s.table_bits = m;
    s.table.assign(size_t(1) << m, 0);
    size_t filled = 0;
    size_t value = at + 19;
    for (int l = 1; l <= m && filled < s.table.size(); ++l) {
        size_t span = size_t(1) << (m - l);
        for (int i = 0; i < counts[l] && filled < s.table.size(); ++i) {
            uint16_t entry = uint16_t((v.at_or(value++, 0) << 8) | l);
            for (size_t k = 0; k < span; ++k)
                s.table[filled++] = entry;
        }
    }
}

int parse_header(ljpeg_state& s)
{
    int code = 0;
    if (next_marker(s, &code) != LJPEG_OK || code != JPEG_SOI)
        return LJPEG_CORRUPT;
    for (;;) {
        int rc = next_marker(s, &code);
        if (rc != LJPEG_OK)
            return rc;
        if (code == JPEG_SOS) {
            s.scan_pos = s.pos;
            s.has_scan = true;
            break;
        }
        if (code == JPEG_EOI)
            break;
        if (code == JPEG_SOF3)
            rc = read_frame_header(s);
        else if (code == JPEG_DHT)
            rc = check_huffman_segment(s);
        else
            rc = skip_segment(s);
        if (rc != LJPEG_OK)
            return rc;
    }
    if (s.width <= 0)
        return LJPEG_CORRUPT;
    if (s.has_dht)
        build_huffman_table(s);
    return LJPEG_OK;
}

// The entropy-coded bits: the scan's bytes, of which the one after every
// 0xFF is dropped (the stuffed zero after a 0xFF data byte). Bytes past the
// end of the stream read as zero. The bits are held left-aligned in a 64-bit
// word; a refill before every sample brings the count to 56 or more, which
// covers the sample's code (at most 16 bits) and extra bits (at most 15).
struct bit_reader {
    byte_view stream;
    size_t pos;             // next byte not wholly in `bits`
    uint64_t bits;          // the top `count` bits are held
    int count;
    uint64_t consumed;      // bits used since the start of the scan
};

inline bool has_ff_byte(uint64_t word)
{
    uint64_t inverted = ~word;
    return ((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) != 0;
}

// Eight bytes without a 0xFF among them go in at once, as many whole bytes
// as fit; the bits of the next byte that also land below `count` are the
// ones a later refill puts there again. Otherwise byte by byte.
inline void refill(bit_reader& r)
{
    uint64_t word = 0;
    if (r.stream.copy(r.pos, &word, sizeof word)) {
        word = __builtin_bswap64(word);
        if (!has_ff_byte(word)) {
            r.bits |= word >> r.count;
            r.pos += size_t(63 - r.count) >> 3;
            r.count |= 56;
            return;
        }
    }
    while (r.count <= 55) {
        uint64_t byte = r.stream.at_or(r.pos, 0);
        r.pos += byte == JPEG_MARKER_PREFIX ? 2 : 1;
        r.bits |= byte << (56 - r.count);
        r.count += 8;
    }
}

// The stop rule is stated for a reader that fetches two bytes whenever it
// holds fewer bits than it needs: it stops once that reader's position is 2
// or more bytes past the end, i.e. once it had to fetch a pair starting
// beyond the last byte. Such a reader fetches exactly up to the first pair
// boundary at or after the furthest bit asked for, so the rule holds once a
// sample asks for a bit beyond the pairs that start inside the stream. This
// returns their bit count. A pair is two bytes, the byte after a 0xFF
// dropped; a pair whose first byte is 0xFF gives only those 8 bits.
uint64_t bits_before_stop(const byte_view& v, size_t p)
{
    uint64_t bits = 0;
    while (p < v.size) {
        const void* ff = std::memchr(v.data + p, JPEG_MARKER_PREFIX, v.size - p);
        size_t next_ff = ff ? size_t(static_cast<const uint8_t*>(ff) - v.data) : v.size;
        size_t pairs = (next_ff - p) / 2;
        bits += 16 * uint64_t(pairs);
        p += 2 * pairs;
        if (p >= v.size)
            break;
        if (p == next_ff) {             // 0xFF first: 8 bits, its stuffed byte skipped
            bits += 8;
            p += 2;
        } else {                        // a pair ending in 0xFF, or the last byte and a zero
            bits += 16;
            p += next_ff < v.size ? 3 : 2;
        }
    }
    return bits;
}

// One difference: look up the next M bits, consume the code, then take the
// category's t extra bits v; v below 2^(t - 1) stands for v - 2^t + 1.
// Category 16 carries no extra bits and means 32768 (the only difference of
// that size once differences are taken modulo 2^16). False when the bits
// reach a table entry that no code covers.
inline bool decode_difference(bit_reader& r, const uint16_t* table, int m, int* difference)
{
    refill(r);
    uint32_t entry = table[r.bits >> (64 - m)];  // m >= 1, checked before decoding
    int length = int(entry & 0xFF);
    if (length == 0)
        return false;
    r.bits <<= length;
    r.count -= length;
    r.consumed += uint64_t(length);
    int t = int(entry >> 8);
    if (t == MAX_CATEGORY) {
        *difference = 32768;
        return true;
    }
    uint32_t v = uint32_t((r.bits >> 1) >> (63 - t));  // the top t bits, 0 when t is 0
    r.bits <<= t;
    r.count -= t;
    r.consumed += uint64_t(t);
    uint32_t negative = v < ((1u << t) >> 1) ? (1u << t) - 1 : 0;
    *difference = int(v) - int(negative);
    return true;
}

// The prediction from a (left), b (above) and c (above left).
template <int Predictor>
inline int predict(int a, int b, int c)
{
    if constexpr (Predictor == 0)
        return 0;
    else if constexpr (Predictor == 1)
        return a;
    else if constexpr (Predictor == 2)
        return b;
    else if constexpr (Predictor == 3)
        return c;
    else if constexpr (Predictor == 4)
        return a + b - c;
    else if constexpr (Predictor == 5)
        return a + ((b - c) >> 1);
    else if constexpr (Predictor == 6)
        return b + ((a - c) >> 1);
    else
        return (a + b) >> 1;
}

// Decodes the scan row after row into `out`, which also serves as the row
// above. The first row predicts from the left (its first sample from
// 2^(P - 1)), the first sample of every later row from above. Decoding stops
// after a sample that asked for bits beyond `limit` (see bits_before_stop):
// a failure unless it was the last sample. The check follows every sample,
// for predictor 6 too, so that a stream cut anywhere is caught and a
// complete one never is.
template <int Predictor>
int decode_samples(const ljpeg_state& s, bit_reader& r, uint64_t limit, uint16_t* out)
{
    const size_t width = size_t(s.width);
    const size_t height = size_t(s.height);
    const size_t total = width * height;
    const uint16_t* table = s.table.data();
    const int m = s.table_bits;
    int difference = 0;

    // A sample asks for M bits to look up its code, then for its code and
    // extra bits: the furthest bit it asks for is the larger of the two ends.
    auto past_limit = [&](uint64_t start) { return std::max(r.consumed, start + uint64_t(m)) > limit; };

    if (m == 0 && total)                // a table without codes decodes nothing
        return LJPEG_CORRUPT;
    size_t i = 0;
    for (int px = 1 << (s.precision - 1); i < width && i < total; ++i) {
        uint64_t start = r.consumed;
        if (!decode_difference(r, table, m, &difference))
            return LJPEG_CORRUPT;
        out[i] = uint16_t(px + difference);
        px = out[i];
        if (past_limit(start))
            return i + 1 == total ? LJPEG_OK : LJPEG_CORRUPT;
    }
    for (size_t y = 1; y < height; ++y) {
        uint16_t* row = out + y * width;
        const uint16_t* above = row - width;
        const bool last_row = y + 1 == height;
        uint64_t start = r.consumed;
        if (!decode_difference(r, table, m, &difference))
            return LJPEG_CORRUPT;
        uint16_t a = uint16_t(above[0] + difference);  // the left neighbour, kept in a register
        row[0] = a;
        if (past_limit(start))
            return last_row && width == 1 ? LJPEG_OK : LJPEG_CORRUPT;
        for (size_t x = 1; x < width; ++x) {
            int px = predict<Predictor>(a, above[x], above[x - 1]);
            start = r.consumed;
            if (!decode_difference(r, table, m, &difference))
                return LJPEG_CORRUPT;
            a = uint16_t(px + difference);
            row[x] = a;
            if (past_limit(start))
                return last_row && x + 1 == width ? LJPEG_OK : LJPEG_CORRUPT;
        }
    }
    return LJPEG_OK;
}

}  // namespace

int ljpeg_open(const uint8_t* stream, size_t length, ljpeg_state** state, int* width, int* height,
               int* precision)
{
    *state = nullptr;
    *width = *height = *precision = 0;
    try {
        auto s = std::make_unique<ljpeg_state>();
        s->stream = {stream, stream ? length : 0};
        int rc = parse_header(*s);
        if (rc != LJPEG_OK)
            return rc;
        *width = s->width;
        *height = s->height;
        *precision = s->precision;
        *state = s.release();
        return LJPEG_OK;
    } catch (const std::bad_alloc&) {
        return LJPEG_NO_MEMORY;
    }
}

int ljpeg_decode(ljpeg_state* state, uint16_t* out, size_t out_count)
{
    if (!state || !out || !state->has_scan || state->table.empty())
        return LJPEG_CORRUPT;
    const ljpeg_state& s = *state;
    if (out_count / size_t(s.width) < size_t(s.height))
        return LJPEG_CORRUPT;

    // Scan header: length, Ns, Ns component selectors with their table
    // selectors, then Ss (the predictor); Se, Ah/Al (the point transform) and
    // the table selectors are not used.
    const byte_view& v = s.stream;
    size_t ns = v.at_or(s.scan_pos + 2, 0);
    size_t predictor_at = s.scan_pos + 3 + 2 * ns;
    size_t length = read_be16(v, s.scan_pos);
    if (!v.has(s.scan_pos, 3) || predictor_at >= v.size || length > v.size - s.scan_pos)
        return LJPEG_CORRUPT;
    int predictor = v.at_or(predictor_at, 0);

    size_t start = s.scan_pos + length;
    uint64_t limit = bits_before_stop(v, start);
    bit_reader r{v, start, 0, 0, 0};
    switch (predictor) {
    case 0: return decode_samples<0>(s, r, limit, out);
    case 1: return decode_samples<1>(s, r, limit, out);
    case 2: return decode_samples<2>(s, r, limit, out);
    case 3: return decode_samples<3>(s, r, limit, out);
    case 4: return decode_samples<4>(s, r, limit, out);
    case 5: return decode_samples<5>(s, r, limit, out);
    case 6: return decode_samples<6>(s, r, limit, out);
    case 7: return decode_samples<7>(s, r, limit, out);
    default: return LJPEG_CORRUPT;
    }
}

void ljpeg_release(ljpeg_state* state)
{
    delete state;
}

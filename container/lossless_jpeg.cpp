// Lossless JPEG decoder (ITU-T T.81 process 14: Huffman coding, SOF3) for the
// streams that hold compressed frames. It handles what the camera writes: one
// Huffman table shared by every component, one plane of X × Y samples and any
// of the predictors 0 to 7.
//
// Every byte is read through a byte_view of the stream. The bit reader may
// run up to a few bytes past the end before the stop rule ends the scan; those
// bytes read as zero, so no stream, however damaged, makes the decoder touch
// memory outside its buffer. Sample arithmetic wraps modulo 2^16.
#include "container/lossless_jpeg.h"

#include "container/byte_view.h"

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
    while (p < v.size - 2 && v.at_or(p, 0) != 0xFF)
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
    if (next_marker(s, &code) != LJPEG_OK || code != 0xD8)
        return LJPEG_CORRUPT;
    for (;;) {
        int rc = next_marker(s, &code);
        if (rc != LJPEG_OK)
            return rc;
        if (code == 0xDA) {
            s.scan_pos = s.pos;
            s.has_scan = true;
            break;
        }
        if (code == 0xD9)
            break;
        if (code == 0xC3)
            rc = read_frame_header(s);
        else if (code == 0xC4)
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

// Two bytes per refill, appended below the bits held. 0xFF is always followed
// by a stuffed zero: when the first byte is 0xFF the second one is the stuffed
// byte and only 8 bits count; when the second is 0xFF the byte after it is
// skipped. At most 31 bits are held, since a refill only happens below 16.
struct bit_reader {
    byte_view stream;
    size_t pos;
    uint32_t bits;
    int count;
};

inline void refill(bit_reader& r)
{
    uint32_t a = r.stream.at_or(r.pos, 0);
    uint32_t b = r.stream.at_or(r.pos + 1, 0);
    r.pos += 2;
    if (a == 0xFF) {
        r.bits = (r.bits << 8) | a;
        r.count += 8;
    } else {
        r.bits = (r.bits << 16) | (a << 8) | b;
        r.count += 16;
        if (b == 0xFF)
            r.pos += 1;
    }
}

// One difference: look up the next M bits, consume the code, then read the
// category's t extra bits v; v below 2^(t - 1) stands for v - 2^t + 1.
// Category 16 carries no extra bits and means 32768 (the only difference of
// that size once differences are taken modulo 2^16). False when the bits
// reach a table entry that no code covers.
inline bool decode_difference(bit_reader& r, const uint16_t* table, int m, int* difference)
{
    while (r.count < m)
        refill(r);
    uint32_t entry = table[(r.bits >> (r.count - m)) & ((1u << m) - 1)];
    int length = int(entry & 0xFF);
    if (length == 0)
        return false;
    r.count -= length;
    int t = int(entry >> 8);
    if (t == MAX_CATEGORY) {
        *difference = 32768;
        return true;
    }
    while (r.count < t)
        refill(r);
    int v = int((r.bits >> (r.count - t)) & ((1u << t) - 1));
    r.count -= t;
    if (v < ((1 << t) >> 1))
        v -= (1 << t) - 1;
    *difference = v;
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
// after a sample once the reader is two or more bytes past the end of the
// stream, that is once it has used bits the stream does not hold; that is a
// failure unless it was the last sample. The check follows every sample, for
// predictor 6 too, so that a stream cut anywhere is caught and a complete one
// never is.
template <int Predictor>
int decode_samples(const ljpeg_state& s, bit_reader& r, uint16_t* out)
{
    const size_t width = size_t(s.width);
    const size_t height = size_t(s.height);
    const size_t total = width * height;
    const uint16_t* table = s.table.data();
    const int m = s.table_bits;
    const size_t stop = s.stream.size + 2;
    int difference = 0;

    size_t i = 0;
    for (int px = 1 << (s.precision - 1); i < width && i < total; ++i) {
        if (!decode_difference(r, table, m, &difference))
            return LJPEG_CORRUPT;
        out[i] = uint16_t(px + difference);
        px = out[i];
        if (r.pos >= stop)
            return i + 1 == total ? LJPEG_OK : LJPEG_CORRUPT;
    }
    for (size_t y = 1; y < height; ++y) {
        uint16_t* row = out + y * width;
        const uint16_t* above = row - width;
        const bool last_row = y + 1 == height;
        if (!decode_difference(r, table, m, &difference))
            return LJPEG_CORRUPT;
        row[0] = uint16_t(above[0] + difference);
        if (r.pos >= stop)
            return last_row && width == 1 ? LJPEG_OK : LJPEG_CORRUPT;
        for (size_t x = 1; x < width; ++x) {
            int px = predict<Predictor>(row[x - 1], above[x], above[x - 1]);
            if (!decode_difference(r, table, m, &difference))
                return LJPEG_CORRUPT;
            row[x] = uint16_t(px + difference);
            if (r.pos >= stop)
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

    bit_reader r{v, s.scan_pos + length, 0, 0};
    switch (predictor) {
    case 0: return decode_samples<0>(s, r, out);
    case 1: return decode_samples<1>(s, r, out);
    case 2: return decode_samples<2>(s, r, out);
    case 3: return decode_samples<3>(s, r, out);
    case 4: return decode_samples<4>(s, r, out);
    case 5: return decode_samples<5>(s, r, out);
    case 6: return decode_samples<6>(s, r, out);
    case 7: return decode_samples<7>(s, r, out);
    default: return LJPEG_CORRUPT;
    }
}

void ljpeg_release(ljpeg_state* state)
{
    delete state;
}
